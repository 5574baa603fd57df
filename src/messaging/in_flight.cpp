#include "messaging/in_flight.h"

namespace meshlark::messaging {

void MessagesInFlight::add(MessageStore::Key key, mesh::LXMessagePtr message) {
  std::lock_guard lock(mutex_);
  messages_[key] = std::move(message);
}

void MessagesInFlight::finished(MessageStore::Key key) {
  std::lock_guard lock(mutex_);
  messages_.erase(key);
}

std::vector<mesh::LXMessagePtr> MessagesInFlight::take(const std::vector<MessageStore::Key>& keys) {
  std::vector<mesh::LXMessagePtr> taken;
  std::lock_guard lock(mutex_);
  for (MessageStore::Key key : keys) {
    auto found = messages_.find(key);
    if (found == messages_.end()) continue;
    taken.push_back(std::move(found->second));
    messages_.erase(found);
  }
  return taken;
}

std::vector<mesh::LXMessagePtr> MessagesInFlight::take_all() {
  std::vector<mesh::LXMessagePtr> taken;
  std::lock_guard lock(mutex_);
  taken.reserve(messages_.size());
  for (auto& [key, message] : messages_) taken.push_back(std::move(message));
  messages_.clear();
  return taken;
}

std::size_t MessagesInFlight::size() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

}  // namespace meshlark::messaging
