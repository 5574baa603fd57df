/*
 * Keeps links in a map by key and hands them to fetches as leases, counting users so that an
 * unused link can be told from a busy one. acquire finds or makes an entry, the holder of a fresh
 * one opens its link, and release or discard ends the lease. Locks nest in one order, pool then
 * entry: take_out_locked asks is_closed under the pool's lock, so an entry's code must not call
 * the pool while holding its own.
 */
#include "browse/link_pool.h"

namespace meshlark::browse {

std::optional<bool> parse_reuse_links(const base::Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

bool reuse_links_setting(const base::Json& settings) {
  if (!settings.is_object()) return false;
  const auto found = settings.find(kReuseLinksSetting);
  if (found == settings.end()) return false;
  return parse_reuse_links(*found).value_or(false);
}

// ---- PooledLink ----

void PooledLink::on_established(const mesh::LinkPtr& link) {
  std::vector<Watcher> told;
  mesh::LinkPtr opened;
  {
    std::lock_guard guard(lock_);
    // An establishment reported after the entry closed is ignored, so a closed entry does not open
    // again.
    if (state_ != State::opening) return;
    state_ = State::open;
    // The stack may report the link before set_link has stored it, so whichever comes first fills
    // link_ and the other leaves it alone.
    if (!link_) link_ = link;
    opened = link_;
    for (const auto& [id, watcher] : watchers_) told.push_back(watcher);
  }
  // Watchers are copied and called without the lock, which is not recursive: a callback may call
  // watch, unwatch or is_open on this entry.
  for (const Watcher& watcher : told) {
    if (watcher.established) watcher.established(opened);
  }
}

void PooledLink::on_closed() {
  std::vector<Watcher> told;
  mesh::LinkPtr released;  // let go outside the lock
  {
    std::lock_guard guard(lock_);
    if (state_ == State::closed) return;
    state_ = State::closed;
    // The link's callbacks hold this entry: holding the link past its close
    // would keep both alive for good.
    released = std::move(link_);
    for (const auto& [id, watcher] : watchers_) told.push_back(watcher);
    watchers_.clear();
  }
  for (const Watcher& watcher : told) {
    if (watcher.closed) watcher.closed();
  }
}

void PooledLink::set_link(mesh::LinkPtr link) {
  bool tear_down = false;
  {
    std::lock_guard guard(lock_);
    // close() may have run while the link was being opened and found nothing to tear down, so that
    // falls to this call.
    tear_down = state_ == State::closed;
    if (!link_ && !tear_down) link_ = link;
  }
  if (tear_down && link) link->teardown();
}

void PooledLink::close() {
  mesh::LinkPtr link;
  {
    std::lock_guard guard(lock_);
    if (state_ == State::closed) return;  // the stack closed it already
    link = std::move(link_);
  }
  on_closed();
  // Outside the lock: the stack may run the closed-callback on this thread,
  // which then finds the entry closed already.
  if (link) link->teardown();
}

std::uint64_t PooledLink::watch(Watcher watcher) {
  State now;
  mesh::LinkPtr link;
  std::uint64_t id = 0;
  {
    std::lock_guard guard(lock_);
    now = state_;
    link = link_;
    if (state_ != State::closed) {
      // Numbers start at 1, so the 0 returned for a closed entry matches no watcher and unwatch(0)
      // does nothing.
      id = next_watcher_++;
      watchers_[id] = watcher;
    }
  }
  if (now == State::open && watcher.established) watcher.established(link);
  if (now == State::closed && watcher.closed) watcher.closed();
  return id;
}

void PooledLink::let_go() {
  // Declared before the guard and so destroyed after it: this reference to the link is dropped
  // once the lock is free.
  mesh::LinkPtr released;
  std::lock_guard guard(lock_);
  released = std::move(link_);
  watchers_.clear();
}

void PooledLink::unwatch(std::uint64_t id) {
  std::lock_guard guard(lock_);
  // A change being reported on another thread works from its own copies, so a callback may still
  // run after this returns.
  watchers_.erase(id);
}

bool PooledLink::is_open() const {
  std::lock_guard guard(lock_);
  return state_ == State::open;
}

bool PooledLink::is_closed() const {
  std::lock_guard guard(lock_);
  return state_ == State::closed;
}

// ---- LinkPool ----

LinkPool::LinkPool(std::chrono::milliseconds idle_time, Clock clock)
    : idle_time_(idle_time), clock_(std::move(clock)) {}

LinkPool::~LinkPool() {
  std::map<Key, Slot> slots;
  {
    std::lock_guard guard(lock_);
    slots.swap(slots_);
  }
  for (auto& [key, slot] : slots) slot.link->let_go();
}

std::chrono::steady_clock::time_point LinkPool::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

template <class Expired>
std::vector<std::shared_ptr<PooledLink>> LinkPool::take_out_locked(Expired&& expired) {
  std::vector<std::shared_ptr<PooledLink>> taken;
  for (auto slot = slots_.begin(); slot != slots_.end();) {
    // Closed entries leave even while fetches use them; their leases share ownership of the entry,
    // and a later release finds no match and does nothing.
    if (slot->second.link->is_closed() || (slot->second.users == 0 && expired(slot->first, slot->second))) {
      taken.push_back(slot->second.link);
      slot = slots_.erase(slot);
    } else {
      ++slot;
    }
  }
  return taken;
}

std::size_t LinkPool::close_all(const std::vector<std::shared_ptr<PooledLink>>& links) {
  std::size_t closed = 0;
  for (const auto& link : links) {
    // Entries that were closed already are left out of the count.
    if (!link->is_closed()) ++closed;
    link->close();
  }
  return closed;
}

LinkPool::Lease LinkPool::acquire(const Key& key) {
  const auto at = now();
  std::vector<std::shared_ptr<PooledLink>> idle;
  Lease lease{key, nullptr, false};
  {
    std::lock_guard guard(lock_);
    // With 60 seconds of idle time, a link released at 100 s is still reused at 159 s but taken
    // out at 160 s, even when its own key is the one asked for.
    idle = take_out_locked([&](const Key&, const Slot& slot) { return at - slot.idle_since >= idle_time_; });
    auto found = slots_.find(key);
    if (found == slots_.end()) {
      found = slots_.emplace(key, Slot{std::make_shared<PooledLink>(), 0, at}).first;
      lease.fresh = true;
    }
    // Counted under the same lock that found or made the entry, so no sweep can take it in
    // between.
    found->second.users += 1;
    lease.link = found->second.link;
  }
  close_all(idle);
  return lease;
}

void LinkPool::release(const Lease& lease) {
  const auto at = now();
  std::lock_guard guard(lock_);
  auto found = slots_.find(lease.key);
  // After a discard the key may already belong to a newer entry, whose count this old lease must
  // not lower.
  if (found == slots_.end() || found->second.link != lease.link) return;
  found->second.users -= 1;
  if (found->second.users == 0) found->second.idle_since = at;
}

void LinkPool::discard(const Lease& lease) {
  {
    std::lock_guard guard(lock_);
    auto found = slots_.find(lease.key);
    // Erased whatever its use count, and before the close, so that the next acquire gets a fresh
    // entry. Other fetches on this link learn of it through their closed watchers.
    if (found != slots_.end() && found->second.link == lease.link) slots_.erase(found);
  }
  lease.link->close();
}

std::size_t LinkPool::close_idle() {
  const auto at = now();
  std::vector<std::shared_ptr<PooledLink>> idle;
  {
    std::lock_guard guard(lock_);
    idle = take_out_locked([&](const Key&, const Slot& slot) { return at - slot.idle_since >= idle_time_; });
  }
  return close_all(idle);
}

std::size_t LinkPool::close_others(const mesh::Bytes& node) {
  std::vector<std::shared_ptr<PooledLink>> others;
  {
    std::lock_guard guard(lock_);
    // Idle time plays no part here, but links in use stay, whichever node they lead to.
    others = take_out_locked([&](const Key& key, const Slot&) { return key.node != node; });
  }
  return close_all(others);
}

std::size_t LinkPool::size() const {
  std::lock_guard guard(lock_);
  return slots_.size();
}

}  // namespace meshlark::browse
