// The download of the messages waiting for us at the propagation node, as a
// state machine: the state the app sees, the path wait, the limit asked
// for, the result, and the reading of the node's answers. The router owns
// one and drives it from job rounds and request callbacks; the link to the
// node and the delivery of what arrives stay with the router.
//
// Locking: guarded by the router's mutex; every method is called with it
// held. It neither locks nor calls out.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "lxmf/constants.h"
#include "lxmf/id_cache.h"
#include "rns/bytes.h"

namespace meshlark::lxmf {

class PropagationSync {
 public:
  SyncState state() const { return state_; }
  void set_state(SyncState state) { state_ = state; }
  // Messages and duplicates of the last completed download.
  std::pair<std::size_t, std::size_t> result() const { return result_; }
  std::size_t max() const { return max_; }

  // False while a download is under way.
  bool can_begin() const;
  // Begins a download of at most `max` messages (0: all); a path to the
  // node must turn up by `path_deadline`.
  void begin(std::size_t max, double path_deadline);
  bool path_wait_over(double now) const { return now > path_deadline_; }
  // The link to the node closed: a download that was opening it or using it fails.
  void link_closed();
  // A response resource started to arrive.
  void receiving();

  // [nil, nil]: what is waiting.
  static rns::Bytes list_request();
  // [wants, haves, limit]: the messages wanted, those already held, the size limit in KB.
  static rns::Bytes get_request(const std::vector<rns::Bytes>& wants, const std::vector<rns::Bytes>& haves,
                                std::size_t limit_kb);
  // [nil, received]: the node may delete these.
  static rns::Bytes ack_request(const std::vector<rns::Bytes>& received);

  // The node's answer to the list request. `proceed`: ask for `wants`
  // (telling the node of `haves`, already delivered); otherwise the download
  // ended here (`close_link`: the link is of no more use). `problem` is a
  // line for the log.
  struct ListAnswer {
    bool proceed = false;
    bool close_link = false;
    std::vector<rns::Bytes> wants;
    std::vector<rns::Bytes> haves;
    std::string problem;
  };
  ListAnswer read_list(const rns::Bytes& response, const IdCache& delivered, bool link_open);

  // The node's answer to the get request: the entries (each without its
  // propagation stamp) and how many the answer held; nothing when it was an
  // error or malformed, which ends the download.
  struct MessagesAnswer {
    bool ok = false;
    std::vector<rns::Bytes> entries;
    std::size_t count = 0;
    std::string problem;
  };
  MessagesAnswer read_messages(const rns::Bytes& response);
  void completed(std::size_t messages, std::size_t duplicates);

 private:
  SyncState state_ = SyncState::idle;
  std::size_t max_ = 0;
  double path_deadline_ = 0;
  std::pair<std::size_t, std::size_t> result_{0, 0};
};

}  // namespace meshlark::lxmf
