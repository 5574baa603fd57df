// The last pages rendered, by what they were rendered from.
//
// A render is a pure function of its view and parameters, and several views
// (home, about, an empty list) come out the same on every request until
// something they show changes. Those are answered from here instead of being
// rendered again. Thread-safe; least recently used entries go first.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace meshlark::web {

class RenderMemo {
 public:
  explicit RenderMemo(std::size_t capacity) : capacity_(capacity) {}

  std::optional<std::string> find(const std::string& key);
  void remember(const std::string& key, std::string html);
  std::size_t size() const;

 private:
  using Entry = std::pair<std::string, std::string>;  // key, page
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> recent_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace meshlark::web
