#include "messaging/message_store.h"

#include <algorithm>

namespace meshlark::messaging {

void MessageStore::insert_front(Key key, Record record, bool unread) {
  std::lock_guard lock(message_lock_);
  entries_.push_front(Entry{key, std::move(record)});
  if (entries_.size() > MAX_MESSAGES) entries_.resize(MAX_MESSAGES);
  if (unread) unread_count_ += 1;
}

MessageStore::Key MessageStore::insert_front(Record record, bool unread) {
  Key key = reserve_key();
  insert_front(key, std::move(record), unread);
  return key;
}

std::optional<MessageStore::Key> MessageStore::insert_front_if_new(Record record, bool unread) {
  const Key key = reserve_key();
  std::lock_guard lock(message_lock_);
  const auto id = record.is_object() ? record.find("id") : record.end();
  if (id != record.end()) {
    for (const auto& entry : entries_) {
      if (!entry.record.is_object()) continue;
      auto held = entry.record.find("id");
      if (held != entry.record.end() && *held == *id) return std::nullopt;
    }
  }
  entries_.push_front(Entry{key, std::move(record)});
  if (entries_.size() > MAX_MESSAGES) entries_.resize(MAX_MESSAGES);
  if (unread) unread_count_ += 1;
  return key;
}

void MessageStore::append_loaded(std::vector<Record> records) {
  std::vector<Entry> loaded;
  loaded.reserve(records.size());
  for (auto& record : records) loaded.push_back(Entry{reserve_key(), std::move(record)});
  std::lock_guard lock(message_lock_);
  for (auto& entry : loaded) entries_.push_back(std::move(entry));
}

std::vector<MessageStore::Record> MessageStore::snapshot() const {
  std::lock_guard lock(message_lock_);
  std::vector<Record> copy;
  copy.reserve(entries_.size());
  for (const auto& entry : entries_) copy.push_back(entry.record);
  return copy;
}

std::vector<MessageStore::Entry> MessageStore::entries() const {
  std::lock_guard lock(message_lock_);
  return {entries_.begin(), entries_.end()};
}

std::vector<MessageStore::Entry> MessageStore::select(const std::function<bool(const Record&)>& pick) const {
  std::lock_guard lock(message_lock_);
  std::vector<Entry> picked;
  for (const auto& entry : entries_) {
    if (pick(entry.record)) picked.push_back(entry);
  }
  return picked;
}

std::vector<MessageStore::Entry> MessageStore::mark_read_and_copy() {
  std::lock_guard lock(message_lock_);
  unread_count_ = 0;
  return {entries_.begin(), entries_.end()};
}

bool MessageStore::update(Key key, const std::function<void(Record&)>& change) {
  std::lock_guard lock(message_lock_);
  auto found = std::find_if(entries_.begin(), entries_.end(), [key](const Entry& entry) { return entry.key == key; });
  if (found == entries_.end()) return false;
  change(found->record);
  return true;
}

std::vector<MessageStore::Key> MessageStore::remove_id(const base::Json& id) {
  std::vector<Key> removed;
  std::lock_guard lock(message_lock_);
  std::erase_if(entries_, [&id, &removed](const Entry& entry) {
    if (!entry.record.is_object()) return false;
    auto field = entry.record.find("id");
    if (field == entry.record.end() || *field != id) return false;
    removed.push_back(entry.key);
    return true;
  });
  return removed;
}

bool MessageStore::remove(Key key) {
  std::lock_guard lock(message_lock_);
  return std::erase_if(entries_, [key](const Entry& entry) { return entry.key == key; }) > 0;
}

void MessageStore::clear() {
  std::lock_guard lock(message_lock_);
  entries_.clear();
}

std::size_t MessageStore::size() const {
  std::lock_guard lock(message_lock_);
  return entries_.size();
}

int MessageStore::unread_count() const {
  std::lock_guard lock(message_lock_);
  return unread_count_;
}

void MessageStore::reset_unread() {
  std::lock_guard lock(message_lock_);
  unread_count_ = 0;
}

base::Json MessageStore::list_reply() const {
  std::lock_guard lock(message_lock_);
  base::Json reply = base::Json::object();
  base::Json messages = base::Json::array();
  for (const auto& entry : entries_) messages.push_back(entry.record);
  reply["messages"] = std::move(messages);
  reply["count"] = entries_.size();
  reply["unread"] = unread_count_;
  return reply;
}

}  // namespace meshlark::messaging
