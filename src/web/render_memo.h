// The last pages rendered, by what they were rendered from.
//
// A render is a pure function of its view and parameters, and several views
// (home, about, an empty list) come out the same on every request until
// something they show changes. Those are answered from here instead of being
// rendered again. Thread-safe; least recently used entries go first. `Page`
// is what a render gives (the document, with its policy).
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace meshlark::web {

template <class Page = std::string>
class RenderMemo {
 public:
  explicit RenderMemo(std::size_t capacity) : capacity_(capacity) {}

  std::optional<Page> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    recent_.splice(recent_.begin(), recent_, found->second);
    return found->second->second;
  }

  void remember(const std::string& key, Page page) {
    if (capacity_ == 0) return;
    std::lock_guard lock(mutex_);
    auto found = index_.find(key);
    if (found != index_.end()) {
      found->second->second = std::move(page);
      recent_.splice(recent_.begin(), recent_, found->second);
      return;
    }
    recent_.emplace_front(key, std::move(page));
    index_.emplace(key, recent_.begin());
    while (recent_.size() > capacity_) {
      index_.erase(recent_.back().first);
      recent_.pop_back();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return recent_.size();
  }

 private:
  using Entry = std::pair<std::string, Page>;  // key, page
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> recent_;  // most recently used first; guarded by mutex_
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;  // guarded by mutex_
};

}  // namespace meshlark::web
