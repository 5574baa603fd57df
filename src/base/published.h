// A handle written once by start-up and read by any thread: readers see
// either nothing or the complete object.
#pragma once

#include <memory>
#include <mutex>

namespace meshlark::base {

template <class T>
class Published {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace meshlark::base
