// The router's outbound queue: the messages being delivered (stamped and
// packed; those still waiting for stamps are StampJobs'), the retry
// schedule each follows, and the path requests made for them, at most one
// per destination within the path request wait. Each job round the router
// walks a snapshot of the queue and sends what is due (router_outbound.cpp).
//
// Locking: guarded by the router's mutex; every method is called with it
// held. It neither locks nor calls out.
#pragma once

#include <cstddef>
#include <list>
#include <map>

#include "lxmf/outbound_message.h"

namespace meshlark::lxmf {

class OutboundQueue {
 public:
  void push(OutboundRef m) { pending_.push_back(std::move(m)); }
  void remove(const OutboundRef& m) { pending_.remove(m); }
  std::size_t size() const { return pending_.size(); }
  const std::list<OutboundRef>& pending() const { return pending_; }
  // A copy to walk while the walk adds and removes.
  std::list<OutboundRef> snapshot() const { return pending_; }

  // Whether `m` is due for its next attempt: when none is scheduled, when
  // its time has passed, or when it waits for a path that has turned up
  // (`path_known()`, asked only then).
  template <typename PathKnown>
  static bool attempt_due(const Outbound& m, double now, PathKnown path_known) {
    if (!m.next_attempt || now > *m.next_attempt) return true;
    return m.awaiting_path && path_known();
  }
  // The next attempt: after the path request wait (waiting for a path), or
  // after the retry wait.
  static void schedule_attempt(Outbound& m, double now, bool path_request);

  // True, and noted, when a path request for `destination` may go out now
  // (none went out within the path request wait); requests older than that
  // are forgotten.
  bool claim_path_request(const Bytes& destination, double now);

 private:
  std::list<OutboundRef> pending_;
  std::map<Bytes, double> path_requests_;  // the last request per destination
};

}  // namespace meshlark::lxmf
