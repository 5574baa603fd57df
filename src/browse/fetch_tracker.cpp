/*
 * Lets other threads watch or cancel a running fetch by its id. The tracker hands the fetching
 * thread a shared object, and later lookups copy that pointer under the tracker's lock and use it
 * after release. The shared pointer keeps the object alive if its entry is pushed out meanwhile.
 * Where both locks are held, as in finish, the tracker's is taken first.
 */
#include "browse/fetch_tracker.h"

#include <algorithm>
#include <utility>

namespace meshlark::browse {

std::string_view stage_name(FetchStage stage) {
  switch (stage) {
    case FetchStage::path: return "path";
    case FetchStage::link: return "link";
    case FetchStage::request: return "request";
    case FetchStage::receiving: return "receiving";
    case FetchStage::done: return "done";
  }
  return "path";
}

void TrackedFetch::set_stage(FetchStage stage) {
  std::lock_guard lock(mutex_);
  progress_.stage = stage;
}

void TrackedFetch::set_share(double share, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  progress_.stage = FetchStage::receiving;
  progress_.share = std::clamp(share, 0.0, 1.0);
  // A size of 0 leaves an earlier known size in place.
  if (size > 0) progress_.size = size;
}

FetchProgress TrackedFetch::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

void TrackedFetch::cancel() {
  std::function<void()> canceller;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    // Copied here and called after the lock is released, as a canceller that asked this object
    // anything, even cancelled(), would deadlock on the mutex.
    canceller = canceller_;
  }
  if (canceller) canceller();
}

bool TrackedFetch::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void TrackedFetch::set_canceller(std::function<void()> canceller) {
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    canceller_ = canceller;
    // Storing the canceller and reading the flag under one lock closes the race with cancel:
    // whichever takes the lock second sees what the other wrote, so this canceller is neither
    // missed nor called twice.
    now = cancelled_;
  }
  if (now && canceller) canceller();
}

bool FetchTracker::valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::shared_ptr<TrackedFetch> FetchTracker::begin(const std::string& id) {
  auto fetch = std::make_shared<TrackedFetch>();
  // The caller still gets a working object, so it needs no special case; no lookup will find it.
  if (!valid_id(id)) return fetch;
  std::lock_guard lock(mutex_);
  // An id already in the map is replaced below and needs no extra room.
  while (fetches_.size() >= kMaxTracked && !fetches_.count(id)) {
    // The oldest finished fetch goes, else the oldest of all.
    auto victim = fetches_.end();
    for (auto it = fetches_.begin(); it != fetches_.end(); ++it) {
      // With finished fetches of order 5 and 7 and a running one of order 2, the victim is 5:
      // finished beats running, then the lower order wins.
      const bool better = victim == fetches_.end() || (it->second.finished && !victim->second.finished) ||
                          (it->second.finished == victim->second.finished && it->second.order < victim->second.order);
      if (better) victim = it;
    }
    fetches_.erase(victim);
  }
  fetches_[id] = Entry{fetch, next_order_++, false};
  return fetch;
}

void FetchTracker::finish(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = fetches_.find(id);
  if (found == fetches_.end()) return;
  found->second.finished = true;
  found->second.fetch->set_stage(FetchStage::done);
}

std::optional<FetchProgress> FetchTracker::progress(const std::string& id) const {
  std::shared_ptr<TrackedFetch> fetch;
  {
    std::lock_guard lock(mutex_);
    auto found = fetches_.find(id);
    if (found == fetches_.end()) return std::nullopt;
    fetch = found->second.fetch;
  }
  return fetch->progress();
}

bool FetchTracker::cancel(const std::string& id) {
  std::shared_ptr<TrackedFetch> fetch;
  {
    std::lock_guard lock(mutex_);
    auto found = fetches_.find(id);
    if (found == fetches_.end()) return false;
    fetch = found->second.fetch;
  }
  fetch->cancel();  // outside the tracker's lock: the canceller tears a link down
  return true;
}

}  // namespace meshlark::browse
