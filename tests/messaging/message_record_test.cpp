#include "messaging/message_record.h"

#include <gtest/gtest.h>

namespace meshlark::messaging {
namespace {

using base::Json;

TEST(MessageRecord, StatesAndDirectionsReadBackFromTheirText) {
  for (MessageState state : {MessageState::sending, MessageState::sent, MessageState::delivered, MessageState::failed})
    EXPECT_EQ(parse_state(to_text(state)), state) << to_text(state);
  for (Direction direction : {Direction::inbound, Direction::outbound})
    EXPECT_EQ(parse_direction(to_text(direction)), direction) << to_text(direction);
  for (const char* text : {"", "Sent", "delivered ", "queued"}) EXPECT_EQ(parse_state(text), std::nullopt) << text;
  EXPECT_EQ(parse_direction("Inbound"), std::nullopt);
}

TEST(MessageRecord, WritesTheKeysInTheFilesOrder) {
  MessageRecord inbound;
  inbound.id = "0a";
  inbound.source_hash = "b1";
  inbound.source_name = "Sam";
  inbound.title = "t";
  inbound.content = "c";
  inbound.timestamp = 1734567890.5;
  EXPECT_EQ(
      base::format_json(to_json(inbound)),
      base::format_json(Json::parse(R"({"id":"0a","source_hash":"b1","source_name":"Sam","title":"t","content":"c",)"
                                    R"("timestamp":1734567890.5,"direction":"inbound","state":"delivered"})")));

  MessageRecord outbound = inbound;
  outbound.id = "out_1.0";
  outbound.source_name = "You";
  outbound.dest_hash = "c1";
  outbound.dest_name = "";
  outbound.direction = Direction::outbound;
  outbound.state = MessageState::sending;
  outbound.method = "direct";
  EXPECT_EQ(
      base::format_json(to_json(outbound)),
      base::format_json(Json::parse(
          R"({"id":"out_1.0","source_hash":"b1","source_name":"You","dest_hash":"c1","dest_name":"","title":"t",)"
          R"("content":"c","timestamp":1734567890.5,"direction":"outbound","state":"sending","method":"direct"})")));
}

TEST(MessageRecord, StoredRecordsAreReadAsTheyAreAndChangedInPlace) {
  const struct {
    const char* record;
    std::optional<Direction> direction;
    std::optional<MessageState> state;
  } cases[] = {
      {R"({"direction":"outbound","state":"sent"})", Direction::outbound, MessageState::sent},
      {R"({"direction":"inbound","state":"delivered","extra":[1]})", Direction::inbound, MessageState::delivered},
      {R"({"direction":5,"state":null})", std::nullopt, std::nullopt},
      {R"({"state":"lost"})", std::nullopt, std::nullopt},
      {R"([1,2])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const Json record = Json::parse(c.record);
    EXPECT_EQ(stored_direction(record), c.direction);
    EXPECT_EQ(stored_state(record), c.state);
  }

  Json record = Json::parse(R"({"id":"x","state":"sending","method":"direct","extra":{"k":1}})");
  set_state(record, MessageState::failed);
  EXPECT_EQ(record.dump(), R"({"id":"x","state":"failed","method":"direct","extra":{"k":1}})")
      << "the state keeps its place and nothing else changes";
}

}  // namespace
}  // namespace meshlark::messaging
