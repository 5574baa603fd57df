#include "messaging/inbound.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "messaging/persistence.h"
#include "messaging_fixture.h"

namespace meshlark::messaging {
namespace {

class InboundTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    start();
  }
};

TEST(InboundRecord, FieldsInOrderFromEveryShapeOfMessage) {
  const struct {
    const char* name;
    mesh::InboundMessage message;
    std::string source_name;
    std::string expected;
  } cases[] = {
      {"full message", inbound_message("Hi", "Hello there", "00112233445566778899aabbccddeeff", 1700000000.5), "Alice",
       R"({"id":"00112233445566778899aabbccddeeff","source_hash":"a1a2a3a4a5a6a7a8a9aaabacadaeafb0",)"
       R"("source_name":"Alice","title":"Hi","content":"Hello there","timestamp":1700000000.5,)"
       R"("direction":"inbound","state":"delivered"})"},
      {"no hash: the receive time is the id; no timestamp: the receive time", inbound_message("", "", "", std::nullopt),
       "",
       R"({"id":"1734567890.123456","source_hash":"a1a2a3a4a5a6a7a8a9aaabacadaeafb0",)"
       R"("source_name":"","title":"","content":"","timestamp":1734567890.123456,)"
       R"("direction":"inbound","state":"delivered"})"},
      {"ill-formed UTF-8 becomes U+FFFD per maximal subpart",
       inbound_message("a\xFF"
                       "b",
                       "\xE2\x82 \xF0\x9F\x98\x80", "", 1.0),
       "",
       "{\"id\":\"1734567890.123456\",\"source_hash\":\"a1a2a3a4a5a6a7a8a9aaabacadaeafb0\",\"source_name\":\"\","
       "\"title\":\"a\xEF\xBF\xBD"
       "b\",\"content\":\"\xEF\xBF\xBD \xF0\x9F\x98\x80\",\"timestamp\":1.0,"
       "\"direction\":\"inbound\",\"state\":\"delivered\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = make_inbound_record(c.message, c.source_name, 1734567890.123456);
    Json expected = Json::parse(c.expected);
    EXPECT_EQ(record, expected);
    EXPECT_EQ(record.dump(), expected.dump()) << "keys in order";
  }
}

TEST_F(InboundTest, FromARouterThreadItLandsAtTheFrontUnreadAndLogged) {
  state().message_store.insert_front(record_with_id("older"), false);
  ASSERT_TRUE(router().deliver_inbound(inbound_message("Subject", "Body")));
  ASSERT_TRUE(router().deliver_inbound(inbound_message("", "", "")));

  auto records = store();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["title"], "");
  EXPECT_EQ(records[1]["title"], "Subject");
  EXPECT_EQ(records[2]["id"], "older");
  EXPECT_EQ(state().message_store.unread_count(), 2);
  EXPECT_NE(console().find("[Meshlark] LXMF inbound from a1a2a3a4a5a6a7a8\u2026 \u2014 Subject\n"), std::string::npos)
      << console();
  EXPECT_NE(console().find("[Meshlark] LXMF inbound from a1a2a3a4a5a6a7a8\u2026 \u2014 (no subject)\n"),
            std::string::npos);
}

TEST_F(InboundTest, SenderNameComesFromItsLastAnnounceOnlyWhenTheRouterKnowsTheSender) {
  const std::string sender = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";
  add_peer(sender, true, "  Alice  ");
  auto known = inbound_message("t", "c", "00000000000000000000000000000001");
  known.source = state().local_lxmf_destination.load();  // any destination: the router has one for the sender
  auto without_source = inbound_message("t", "c", "00000000000000000000000000000002");
  auto never_announced = inbound_message("t", "c", "", 1.0, "b1b2b3b4b5b6b7b8b9babbbcbdbebfc0");
  never_announced.source = known.source;

  ASSERT_TRUE(router().deliver_inbound(known));
  ASSERT_TRUE(router().deliver_inbound(without_source));
  ASSERT_TRUE(router().deliver_inbound(never_announced));
  auto records = store();
  EXPECT_EQ(records[2]["source_name"], "Alice");
  EXPECT_EQ(records[1]["source_name"], "") << "no source: the name is not looked up";
  EXPECT_EQ(records[0]["source_name"], "");
}

TEST_F(InboundTest, AFailingNameLookupLeavesTheNameEmptyAndStoresTheMessage) {
  reticulum().require_hash_length(32);  // every recall now throws
  auto message = inbound_message("t", "c");
  message.source = state().local_lxmf_destination.load();
  ASSERT_TRUE(router().deliver_inbound(message));
  ASSERT_EQ(store().size(), 1u);
  EXPECT_EQ(store()[0]["source_name"], "");
}

TEST_F(InboundTest, AtTheCapTheOldestGoesAndTheCountStillRises) {
  for (int i = 0; i < 500; ++i) state().message_store.insert_front(record_with_id(std::to_string(i)), false);
  ASSERT_TRUE(router().deliver_inbound(inbound_message("new", "")));
  EXPECT_EQ(state().message_store.size(), 500u);
  EXPECT_EQ(store().front()["title"], "new");
  EXPECT_EQ(store().back()["id"], "1");
  EXPECT_EQ(state().message_store.unread_count(), 1);
}

// A message collected again from the propagation node (or delivered twice)
// is stored once; only messages without a hash, whose id is the receive
// time, cannot be told apart and are each kept.
TEST_F(InboundTest, TheSameMessageTwiceIsStoredOnceAndCountedOnce) {
  ASSERT_TRUE(router().deliver_inbound(inbound_message("dup", "")));
  ASSERT_TRUE(router().deliver_inbound(inbound_message("dup", "")));
  ASSERT_TRUE(router().deliver_inbound_concurrently(
      {inbound_message("dup", ""), inbound_message("dup", ""), inbound_message("dup", "")}));
  auto records = store();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(state().message_store.unread_count(), 1);
  EXPECT_NE(console().find("[Meshlark] LXMF message 0011223344556677\u2026 is stored already\n"), std::string::npos)
      << console();

  ASSERT_TRUE(router().deliver_inbound(inbound_message("no hash", "", "")));
  ASSERT_TRUE(router().deliver_inbound(inbound_message("no hash", "", "")));
  EXPECT_EQ(store().size(), 3u);
}

TEST_F(InboundTest, PersistedWithTheNewRecordFirstOnlyWhenOn) {
  state().message_store.insert_front(record_with_id("older"), false);
  ASSERT_TRUE(router().deliver_inbound(inbound_message("one", "", "00000000000000000000000000000001")));
  EXPECT_FALSE(messages_file());

  write_settings(Json{{"save_messages", true}});
  ASSERT_TRUE(router().deliver_inbound(inbound_message("two", "", "00000000000000000000000000000002")));
  auto file = messages_file();
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 3u);
  EXPECT_EQ((*file)[0]["title"], "two");
  EXPECT_EQ((*file)[2]["id"], "older");
}

TEST_F(InboundTest, AnErrorInsideIsLoggedNeverThrownAndTheRecordStays) {
  write_settings(Json{{"save_messages", true}});
  // Something in the way of the data directory makes the persist fail.
  std::filesystem::remove_all(state().paths.data_dir);
  std::ofstream(state().paths.data_dir) << "in the way";
  EXPECT_NO_THROW(_lxmf_delivery_callback(state(), inbound_message("kept", "")));
  EXPECT_EQ(store().size(), 1u);
  EXPECT_NE(console().find("[Meshlark] LXMF delivery callback error: "), std::string::npos) << console();
}

// Messages arriving on many router threads at once are each stored and
// counted exactly once, while a request thread reads and resets the count.
TEST_F(InboundTest, ConcurrentDeliveriesAreAllStoredAndCounted) {
  write_settings(Json{{"save_messages", true}});
  std::vector<mesh::InboundMessage> messages;
  for (int i = 0; i < 40; ++i) messages.push_back(inbound_message("m" + std::to_string(i), "body", ""));
  std::atomic<bool> done{false};
  std::thread viewer([&] {
    while (!done.load()) (void)state().message_store.list_reply();
  });
  ASSERT_TRUE(router().deliver_inbound_concurrently(messages));
  done.store(true);
  viewer.join();
  EXPECT_EQ(store().size(), 40u);
  EXPECT_EQ(state().message_store.unread_count(), 40);
  ASSERT_TRUE(messages_file());
  EXPECT_EQ(messages_file()->size(), 40u);
}

}  // namespace
}  // namespace meshlark::messaging
