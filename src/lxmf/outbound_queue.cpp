/*
 * Keeps retry times per message and path request times per destination, both as plain seconds that
 * the caller passes in.
 */
#include "lxmf/outbound_queue.h"

#include <iterator>

#include "lxmf/constants.h"

namespace meshlark::lxmf {

void OutboundQueue::schedule_attempt(Outbound& m, double now, bool path_request) {
  if (path_request) {
    m.next_attempt = now + PATH_REQUEST_WAIT;
    m.awaiting_path = true;
  } else {
    m.next_attempt = now + DELIVERY_RETRY_WAIT;
  }
}

bool OutboundQueue::claim_path_request(const Bytes& destination, double now) {
  auto it = path_requests_.find(destination);
  // A refused claim leaves the noted time alone, so asking again and again does not lengthen the
  // wait.
  if (it != path_requests_.end() && now - it->second < PATH_REQUEST_WAIT) return false;
  for (auto old = path_requests_.begin(); old != path_requests_.end();) {
    old = now - old->second >= PATH_REQUEST_WAIT ? path_requests_.erase(old) : std::next(old);
  }
  path_requests_[destination] = now;
  return true;
}

}  // namespace meshlark::lxmf
