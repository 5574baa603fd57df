#include "messaging/message_store.h"

namespace meshlark::messaging {

void MessageStore::insert_front(Record record, bool unread) {
  std::lock_guard lock(message_lock_);
  records_.push_front(std::move(record));
  if (records_.size() > MAX_MESSAGES) records_.resize(MAX_MESSAGES);
  if (unread) unread_count_ += 1;
}

void MessageStore::append_loaded(std::vector<Record> records) {
  std::lock_guard lock(message_lock_);
  for (auto& record : records) records_.push_back(std::move(record));
}

std::vector<MessageStore::Record> MessageStore::snapshot() const {
  std::lock_guard lock(message_lock_);
  return {records_.begin(), records_.end()};
}

int MessageStore::unread_count() const {
  std::lock_guard lock(message_lock_);
  return unread_count_;
}

void MessageStore::reset_unread() {
  std::lock_guard lock(message_lock_);
  unread_count_ = 0;
}

void MessageStore::with_records(const std::function<void(std::deque<Record>&)>& change) {
  std::lock_guard lock(message_lock_);
  change(records_);
}

}  // namespace meshlark::messaging
