// A message as the store keeps it, and the one place it turns into JSON.
//
// Records made in this run are built from MessageRecord; records read from
// messages.json stay exactly as read (unknown keys and unusual values
// included), so a file written by an older or newer Meshlark comes back
// byte for byte. Their direction and state are read, and the state changed,
// only through the functions below, never by bare text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_file.h"

namespace meshlark::messaging {

enum class Direction { inbound, outbound };

// Where a message is on its way: an outbound one is sending until the
// router reports it sent (handed to a propagation node or the recipient's
// link) or delivered (proved), or failed; an inbound one is delivered.
enum class MessageState { sending, sent, delivered, failed };

std::string_view to_text(Direction direction);
std::string_view to_text(MessageState state);
std::optional<Direction> parse_direction(std::string_view text);
std::optional<MessageState> parse_state(std::string_view text);

struct MessageRecord {
  std::string id;           // the message hash in hex, or a time-based id
  std::string source_hash;  // the sender's LXMF address in hex (ours for outbound)
  std::string source_name;
  std::optional<std::string> dest_hash;  // outbound only: the recipient's address
  std::optional<std::string> dest_name;  // outbound only
  std::string title;
  std::string content;
  double timestamp = 0;  // seconds since the epoch
  Direction direction = Direction::inbound;
  MessageState state = MessageState::delivered;
  std::optional<std::string> method;  // outbound only: "direct" or "propagated"
};

// The stored form, keys in this order: id, source_hash, source_name,
// dest_hash, dest_name, title, content, timestamp, direction, state, method
// (the optional ones only when present).
base::Json to_json(const MessageRecord& record);

// A stored record's direction and state; nothing when the key is missing or
// holds something else.
std::optional<Direction> stored_direction(const base::Json& record);
std::optional<MessageState> stored_state(const base::Json& record);
// Sets a stored record's state, in place (its key keeps its position).
void set_state(base::Json& record, MessageState state);

}  // namespace meshlark::messaging
