// Links kept open to nodes, so that a later request to the same node skips
// the round trip and proof a new link costs (seconds each over a slow mesh).
//
// The pool keeps at most one link per node, response size limit and identity
// (a link takes responses up to the size it was opened with, so pages, images
// and files to one node each keep their own; a link that identified to the
// node is never used for an anonymous request). A fetch acquires a lease: either
// the link kept for its key (open, or still being opened by another fetch),
// which it waits on and sends over, or a fresh entry, which it opens itself.
// Several fetches may send over one link at once.
//
// After its answer a fetch releases the lease; the link stays for the next
// request and is closed once it has stood unused for the idle time (by
// close_idle, which the program's idle loop calls, and by every acquire). A
// fetch whose link broke, timed out or was cancelled discards the lease:
// the link is torn down and dropped, and the next acquire opens a new one.
//
// The pool's lock guards its map and the use counts only; it is never held
// while calling into the mesh (teardowns happen after it is let go).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json_file.h"
#include "mesh/reticulum.h"

namespace meshlark::browse {

// The setting that lets plain page visits reuse links too (requests made
// from the page shown always do); false unless set.
inline constexpr const char* kReuseLinksSetting = "reuse_links";
inline constexpr const char* kReuseLinksError = "reuse_links must be true or false";
// true and false, and nothing else.
std::optional<bool> parse_reuse_links(const base::Json& value);
// The setting as stored; false when missing or not a boolean.
bool reuse_links_setting(const base::Json& settings);

// One link in the pool, shared by the fetches that use it and the stack's
// callbacks. It is opening until the stack reports it established, then
// open, and closed for good once the stack reports it closed or it is
// discarded.
class PooledLink {
 public:
  struct Watcher {
    std::function<void(const mesh::LinkPtr&)> established;  // now, when already open
    std::function<void()> closed;                           // now, when already closed
  };

  // The stack's callbacks for the link opened into this entry.
  void on_established(const mesh::LinkPtr& link);
  void on_closed();
  // The link open_link returned; torn down at once when the entry was
  // discarded meanwhile.
  void set_link(mesh::LinkPtr link);
  // Marks the entry closed, tells the watchers, and tears the link down.
  // Once closed, the entry no longer holds the link.
  void close();
  // Drops the link without tearing it down (the pool is going away, and the
  // stack with it): the link's callbacks hold this entry, so an entry that
  // kept its link would keep both alive.
  void let_go();

  // Calls `watcher` at the next change (or at once for the state now) and
  // returns a number for unwatch.
  std::uint64_t watch(Watcher watcher);
  void unwatch(std::uint64_t id);

  bool is_open() const;
  bool is_closed() const;

 private:
  enum class State { opening, open, closed };

  mutable std::mutex lock_;  // guards the four fields below
  State state_ = State::opening;
  mesh::LinkPtr link_;
  std::map<std::uint64_t, Watcher> watchers_;
  std::uint64_t next_watcher_ = 1;
};

class LinkPool {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kDefaultIdleTime{60};

  struct Key {
    mesh::Bytes node;                              // the node's destination hash
    std::optional<std::size_t> max_response_size;  // as the link was opened with
    // Whether the link identified to the node: a node keeps the identity for
    // the life of the link, so anonymous requests never share it.
    bool identified = false;

    bool operator<(const Key& other) const {
      return std::tie(node, max_response_size, identified) <
             std::tie(other.node, other.max_response_size, other.identified);
    }
  };

  struct Lease {
    Key key;
    std::shared_ptr<PooledLink> link;
    bool fresh = false;  // a new entry: the holder opens its link
  };

  // `clock` empty: std::chrono::steady_clock::now.
  explicit LinkPool(std::chrono::milliseconds idle_time = kDefaultIdleTime, Clock clock = {});
  // Lets every kept link go (PooledLink::let_go); the stack closes them.
  ~LinkPool();
  LinkPool(const LinkPool&) = delete;
  LinkPool& operator=(const LinkPool&) = delete;

  // The link kept for `key`, or a fresh entry put in its place. Closes idle
  // links first.
  Lease acquire(const Key& key);
  // The fetch is done with the link, which stays for the next request.
  void release(const Lease& lease);
  // The link is no good (broken, timed out, cancelled, never opened): torn
  // down and dropped.
  void discard(const Lease& lease);

  // Closes the links unused for the idle time; how many it closed.
  std::size_t close_idle();
  // Closes the unused links to every node but `node` (the user moved on).
  std::size_t close_others(const mesh::Bytes& node);
  // How many links the pool holds (opening, open or unused).
  std::size_t size() const;

 private:
  struct Slot {
    std::shared_ptr<PooledLink> link;
    int users = 0;
    std::chrono::steady_clock::time_point idle_since;
  };
  std::chrono::steady_clock::time_point now() const;
  // Takes out of the map, under the lock, the entries `expired` names or
  // that are closed; their links are closed by the caller after unlocking.
  template <class Expired>
  std::vector<std::shared_ptr<PooledLink>> take_out_locked(Expired&& expired);
  static std::size_t close_all(const std::vector<std::shared_ptr<PooledLink>>& links);

  const std::chrono::milliseconds idle_time_;
  const Clock clock_;

  mutable std::mutex lock_;  // guards slots_ (the map and each slot's users and idle_since)
  std::map<Key, Slot> slots_;
};

}  // namespace meshlark::browse
