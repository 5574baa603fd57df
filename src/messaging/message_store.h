// The message store: every message record of this run, newest first, with the
// count of unread inbound messages. Everything here happens under the message
// lock and in memory; no file I/O ever does.
//
// Each record held gets a key of its own when it is stored. Callbacks and
// views that come back to a record later find it by that key, never by its
// `id` text, which two records may share (the same message delivered twice,
// two sends in one microsecond). A record that was deleted or dropped by the
// cap is simply not found.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_file.h"

namespace meshlark::messaging {

inline constexpr std::size_t MAX_MESSAGES = 500;

class MessageStore {
 public:
  using Record = base::Json;
  using Key = std::uint64_t;

  struct Entry {
    Key key;
    Record record;
  };

  // A key for a record about to be inserted, so that callbacks bound to it
  // can be made before the insertion.
  Key reserve_key() { return next_key_.fetch_add(1); }

  // Puts `record` at the front under `key` (from reserve_key) and cuts the
  // store to MAX_MESSAGES; raises the unread count by one when `unread`.
  void insert_front(Key key, Record record, bool unread);
  Key insert_front(Record record, bool unread);
  // The same, unless a record with the same "id" is held already (checked
  // and inserted in one hold of the lock); nothing then.
  std::optional<Key> insert_front_if_new(Record record, bool unread);
  // Appends loaded records behind those held, in their order, with no cap.
  void append_loaded(std::vector<Record> records);

  // Copies of all records, newest first.
  std::vector<Record> snapshot() const;
  std::vector<Entry> entries() const;
  // Copies of the records for which `pick` is true (called under the
  // message lock), newest first.
  std::vector<Entry> select(const std::function<bool(const Record&)>& pick) const;
  // Sets the unread count to 0 and copies the store, in one hold of the lock.
  std::vector<Entry> mark_read_and_copy();

  // Runs `change` on the record stored under `key`, under the message lock.
  // Returns false, without calling it, when the record is no longer held.
  bool update(Key key, const std::function<void(Record&)>& change);
  // Removes every record whose "id" equals `id`; returns the keys of those that went.
  std::vector<Key> remove_id(const base::Json& id);
  // Removes the record stored under `key`; false when it is no longer held.
  bool remove(Key key);
  void clear();

  std::size_t size() const;
  int unread_count() const;
  void reset_unread();

  // The list reply {"messages": [...], "count": n, "unread": u}, built under
  // the message lock so that the three agree.
  base::Json list_reply() const;

  // The persist lock: held for each whole write and each removal of the
  // messages file, so that snapshots reach the file in the order they were
  // taken. Take it before the message lock, never while holding it.
  std::mutex& persist_lock() { return persist_lock_; }

  // Whether the saved messages have been put into the store (at start-up, or
  // at an earlier write of the file), and how many there were. Call with
  // the persist lock held.
  bool saved_loaded() const { return saved_loaded_; }
  std::size_t saved_count() const { return saved_count_; }
  void mark_saved_loaded(std::size_t count) {
    saved_loaded_ = true;
    saved_count_ = count;
  }

 private:
  std::mutex persist_lock_;
  bool saved_loaded_ = false;    // guarded by persist_lock_
  std::size_t saved_count_ = 0;  // guarded by persist_lock_

  mutable std::mutex message_lock_;  // guards entries_ (every field of every record) and unread_count_
  std::deque<Entry> entries_;
  int unread_count_ = 0;

  std::atomic<Key> next_key_{1};
};

}  // namespace meshlark::messaging
