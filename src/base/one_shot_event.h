// An event that is set once and never cleared.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace meshlark::base {

class OneShotEvent {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
  }
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // True when the event is set, waiting up to `timeout` for it.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return is_set(); });
  }

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace meshlark::base
