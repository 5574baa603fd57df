#include "messaging/message_record.h"

#include <iterator>

namespace meshlark::messaging {
namespace {

constexpr std::string_view kDirections[] = {"inbound", "outbound"};
constexpr std::string_view kStates[] = {"sending", "sent", "delivered", "failed"};

std::optional<std::string_view> text_at(const base::Json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto found = record.find(key);
  if (found == record.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

}  // namespace

std::string_view to_text(Direction direction) { return kDirections[static_cast<int>(direction)]; }
std::string_view to_text(MessageState state) { return kStates[static_cast<int>(state)]; }

std::optional<Direction> parse_direction(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kDirections); ++i) {
    if (kDirections[i] == text) return static_cast<Direction>(i);
  }
  return std::nullopt;
}

std::optional<MessageState> parse_state(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kStates); ++i) {
    if (kStates[i] == text) return static_cast<MessageState>(i);
  }
  return std::nullopt;
}

base::Json to_json(const MessageRecord& record) {
  base::Json json = base::Json::object();
  json["id"] = record.id;
  json["source_hash"] = record.source_hash;
  json["source_name"] = record.source_name;
  if (record.dest_hash) json["dest_hash"] = *record.dest_hash;
  if (record.dest_name) json["dest_name"] = *record.dest_name;
  json["title"] = record.title;
  json["content"] = record.content;
  json["timestamp"] = record.timestamp;
  json["direction"] = std::string(to_text(record.direction));
  json["state"] = std::string(to_text(record.state));
  if (record.method) json["method"] = *record.method;
  return json;
}

std::optional<Direction> stored_direction(const base::Json& record) {
  auto text = text_at(record, "direction");
  return text ? parse_direction(*text) : std::nullopt;
}

std::optional<MessageState> stored_state(const base::Json& record) {
  auto text = text_at(record, "state");
  return text ? parse_state(*text) : std::nullopt;
}

void set_state(base::Json& record, MessageState state) { record["state"] = std::string(to_text(state)); }

}  // namespace meshlark::messaging
