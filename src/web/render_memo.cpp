#include "web/render_memo.h"

namespace meshlark::web {

std::optional<std::string> RenderMemo::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  recent_.splice(recent_.begin(), recent_, found->second);
  return found->second->second;
}

void RenderMemo::remember(const std::string& key, std::string html) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  auto found = index_.find(key);
  if (found != index_.end()) {
    found->second->second = std::move(html);
    recent_.splice(recent_.begin(), recent_, found->second);
    return;
  }
  recent_.emplace_front(key, std::move(html));
  index_.emplace(key, recent_.begin());
  while (recent_.size() > capacity_) {
    index_.erase(recent_.back().first);
    recent_.pop_back();
  }
}

std::size_t RenderMemo::size() const {
  std::lock_guard lock(mutex_);
  return recent_.size();
}

}  // namespace meshlark::web
