// Outgoing messages whose outcome has not come yet, by the key of their
// record, so that deleting the record can call the message off at the router
// (a stamp search or a path wait for a message nobody wants any more is
// wasted work, and a message the user deleted should not leave later).
#pragma once

#include <mutex>
#include <unordered_map>
#include <vector>

#include "mesh/lxmf.h"
#include "messaging/message_store.h"

namespace meshlark::messaging {

class MessagesInFlight {
 public:
  void add(MessageStore::Key key, mesh::LXMessagePtr message);
  // Its outcome came: nothing left to call off.
  void finished(MessageStore::Key key);
  // Takes out the messages of these records (those still in flight).
  std::vector<mesh::LXMessagePtr> take(const std::vector<MessageStore::Key>& keys);
  std::vector<mesh::LXMessagePtr> take_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<MessageStore::Key, mesh::LXMessagePtr> messages_;
};

}  // namespace meshlark::messaging
