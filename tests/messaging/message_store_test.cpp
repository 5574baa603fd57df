#include "messaging/message_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "messaging_fixture.h"

namespace meshlark::messaging {
namespace {

std::vector<std::string> ids(const MessageStore& store) {
  std::vector<std::string> out;
  for (const auto& record : store.snapshot()) out.push_back(record["id"].get<std::string>());
  return out;
}

TEST(MessageStore, NewestFirstAndCappedAtInsertion) {
  MessageStore store;
  for (int i = 0; i < 500; ++i) store.insert_front(record_with_id("m" + std::to_string(i)), false);
  ASSERT_EQ(store.size(), 500u);
  EXPECT_EQ(ids(store).front(), "m499");
  EXPECT_EQ(ids(store).back(), "m0");

  store.insert_front(record_with_id("m500"), false);
  EXPECT_EQ(store.size(), MAX_MESSAGES);
  EXPECT_EQ(ids(store).front(), "m500");
  EXPECT_EQ(ids(store).back(), "m1") << "the oldest record goes";
}

TEST(MessageStore, LoadedRecordsGoBehindWithoutCapUntilTheNextInsertion) {
  MessageStore store;
  store.insert_front(record_with_id("arrived-during-start"), true);
  std::vector<Json> saved;
  for (int i = 0; i < 600; ++i) saved.push_back(record_with_id("saved" + std::to_string(i)));
  store.append_loaded(saved);

  EXPECT_EQ(store.size(), 601u);
  EXPECT_EQ(ids(store)[0], "arrived-during-start");
  EXPECT_EQ(ids(store)[1], "saved0");
  EXPECT_EQ(store.unread_count(), 1) << "loading does not count as unread";

  store.insert_front(record_with_id("next"), false);
  EXPECT_EQ(store.size(), 500u);
  EXPECT_EQ(ids(store).back(), "saved497");
}

TEST(MessageStore, UnreadCountRisesOnlyForUnreadAndResetsWithTheCopy) {
  MessageStore store;
  store.insert_front(record_with_id("a"), true);
  store.insert_front(record_with_id("b", "outbound"), false);
  store.insert_front(record_with_id("c"), true);
  EXPECT_EQ(store.unread_count(), 2);

  auto copy = store.mark_read_and_copy();
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(store.unread_count(), 0);

  store.clear();
  store.insert_front(record_with_id("d"), true);
  store.remove_id("d");
  EXPECT_EQ(store.unread_count(), 1) << "deleting leaves the count as it was";
}

TEST(MessageStore, RemoveTakesEveryRecordWithTheIdAndNothingElse) {
  MessageStore store;
  store.insert_front(record_with_id("x"), false);
  store.insert_front(record_with_id("keep"), false);
  store.insert_front(record_with_id("x"), false);
  Json numbered = record_with_id("ignored");
  numbered["id"] = 7;
  store.insert_front(numbered, false);
  Json no_id = Json::object();
  no_id["title"] = "no id at all";
  store.insert_front(no_id, false);

  EXPECT_EQ(store.remove_id("x").size(), 2u);
  EXPECT_EQ(store.remove_id("nobody").size(), 0u);
  EXPECT_EQ(store.remove_id("7").size(), 0u) << "text never equals a number";
  EXPECT_EQ(store.remove_id(7).size(), 1u);
  EXPECT_EQ(store.size(), 2u);
}

TEST(MessageStore, UpdateFindsItsOwnRecordEvenAmongEqualIds) {
  MessageStore store;
  auto first = store.insert_front(record_with_id("same", "outbound"), false);
  auto second = store.insert_front(record_with_id("same", "outbound"), false);
  ASSERT_NE(first, second);

  EXPECT_TRUE(store.update(first, [](Json& record) { record["state"] = "sent"; }));
  auto records = store.snapshot();
  EXPECT_EQ(records[0]["state"], "sending") << "the newer record with the same id is untouched";
  EXPECT_EQ(records[1]["state"], "sent");
}

TEST(MessageStore, UpdateOfARecordThatIsGoneChangesNothing) {
  MessageStore store;
  auto deleted = store.insert_front(record_with_id("deleted", "outbound"), false);
  auto capped = store.insert_front(record_with_id("capped", "outbound"), false);
  store.remove_id("deleted");
  for (int i = 0; i < 500; ++i) store.insert_front(record_with_id("filler"), false);

  bool called = false;
  EXPECT_FALSE(store.update(deleted, [&](Json&) { called = true; }));
  EXPECT_FALSE(store.update(capped, [&](Json&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(store.size(), 500u);
  for (const auto& record : store.snapshot()) EXPECT_EQ(record["id"], "filler");
}

TEST(MessageStore, ListReplyHoldsRecordsCountAndUnread) {
  MessageStore store;
  Json empty = store.list_reply();
  EXPECT_EQ(empty.dump(), R"({"messages":[],"count":0,"unread":0})");

  store.insert_front(record_with_id("a"), true);
  store.insert_front(record_with_id("b"), true);
  store.clear();
  EXPECT_EQ(store.list_reply()["unread"], 2);
  store.insert_front(record_with_id("c"), false);
  Json reply = store.list_reply();
  EXPECT_EQ(reply["count"], 1);
  EXPECT_EQ(reply["messages"][0]["id"], "c");
}

// Insertions, updates, removals and copies from many threads at once keep the
// cap and lose no count.
TEST(MessageStoreConcurrency, ManyThreadsInsertUpdateAndRead) {
  MessageStore store;
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        auto key = store.insert_front(record_with_id("t" + std::to_string(t), "outbound"), true);
        store.update(key, [](Json& record) { record["state"] = "sent"; });
        if (i % 50 == 0) store.remove_id("t" + std::to_string((t + 1) % kThreads));
        if (i % 20 == 0) (void)store.list_reply();
      }
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_LE(store.size(), MAX_MESSAGES);
  EXPECT_EQ(store.unread_count(), kThreads * kEach);
}

}  // namespace
}  // namespace meshlark::messaging
