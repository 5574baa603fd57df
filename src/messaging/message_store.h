// The message store: every message record, newest first, with the unread
// count. Everything here happens under the message lock; no file I/O does.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/json_file.h"

namespace meshlark::messaging {

inline constexpr std::size_t MAX_MESSAGES = 500;

class MessageStore {
 public:
  using Record = app::Json;

  // Puts `record` at the front and cuts the store to MAX_MESSAGES; raises
  // the unread count by one when `unread`.
  void insert_front(Record record, bool unread);
  // Appends loaded records behind those held, with no cap.
  void append_loaded(std::vector<Record> records);
  std::vector<Record> snapshot() const;
  int unread_count() const;
  void reset_unread();

  // Runs `change` on the store's records under the message lock.
  void with_records(const std::function<void(std::deque<Record>&)>& change);

 private:
  mutable std::mutex message_lock_;
  std::deque<Record> records_;
  int unread_count_ = 0;
};

}  // namespace meshlark::messaging
