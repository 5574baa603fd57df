// Collecting messages from the propagation node: the schedule on a fake
// clock, the report /api/messages and the view show, the Sync endpoint, and
// the timer thread.
#include "messaging/message_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "messaging/routes.h"
#include "messaging_fixture.h"

namespace meshlark::messaging {
namespace {

using Failure = mesh::PropagationSync::Failure;
using State = mesh::PropagationSync::State;
using mesh::testing::PathScript;

constexpr const char* kNode = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";

using SyncScript = testing::ScriptedLXMRouter::SyncScript;

// A download that brings `messages`; held in `held` until finish_sync when given.
SyncScript bringing(std::vector<mesh::InboundMessage> messages, std::optional<State> held = std::nullopt) {
  SyncScript script;
  script.messages = std::move(messages);
  script.hold = held.has_value();
  if (held) script.held_state = *held;
  return script;
}

SyncScript failing(Failure failure) {
  SyncScript script;
  script.failure = failure;
  return script;
}
constexpr double kStart = 1'700'000'000.0;

class MessageSyncTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    start();
    sync_ = std::make_unique<MessageSync>(30);
  }
  // The propagation node as the stack knows it, and set in the router.
  void add_node(PathScript path, bool set = true) {
    mesh::testing::ScriptedNode node;
    node.destination_hash = hash_bytes(kNode);
    node.app_name = "lxmf";
    node.aspect = "propagation";
    node.path = path;
    reticulum().add_node(std::move(node));
    if (set) router().set_outbound_propagation_node(hash_bytes(kNode));
  }
  // One tick at kStart + `at` seconds; waits for the download it started.
  double tick(double at) {
    double next = sync_->tick(router(), reticulum(), kStart + at);
    router().wait_idle();
    return next - kStart;
  }
  Json sync_object() { return sync_json(sync_->report(router(), kStart + 5000)); }

  std::unique_ptr<MessageSync> sync_;
};

// When downloads start by themselves: once at start-up as soon as a path to
// the node is known, then every interval; never without a node or with the
// interval 0.
TEST_F(MessageSyncTest, DownloadsStartAtStartUpOnceAPathIsKnownThenEveryInterval) {
  const struct {
    const char* name;
    std::optional<PathScript> path;  // nothing: no node set
    int interval;
    std::vector<double> ticks;  // seconds after the start
    int downloads;
    int path_requests;
  } cases[] = {
      {"no node set", std::nullopt, 30, {0, 10, 4000}, 0, 0},
      {"path known: at once, then after 30 minutes", PathScript::known(), 30, {0, 1, 1799, 1800, 1801, 3600}, 3, 0},
      {"no path: requested, then the download once it is found", PathScript::found_at(2), 30, {0, 1, 2, 3, 4}, 1, 1},
      {"no path ever: asked again each minute until the periodic one",
       PathScript::never(),
       30,
       {0, 30, 59, 60, 120, 1800},
       1,
       3},
      {"interval 0: nothing by itself", PathScript::known(), 0, {0, 1, 4000, 100000}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.path) add_node(*c.path);
    sync_->set_interval(c.interval, kStart);
    for (double at : c.ticks) tick(at);
    EXPECT_EQ(router().sync_requests(), c.downloads);
    EXPECT_EQ(reticulum().request_path_calls(), c.path_requests);
  }
}

TEST_F(MessageSyncTest, TickAsksToRunAgainSoonOnlyWhileSomethingIsAwaited) {
  EXPECT_DOUBLE_EQ(tick(0), 1800) << "no node: nothing until the interval";
  EXPECT_DOUBLE_EQ(tick(1800), 3600) << "a periodic round that could not run waits a whole interval again";
  TearDown();
  SetUp();
  add_node(PathScript::never());
  EXPECT_LE(tick(0), MessageSync::kWatchInterval) << "waiting for a path";
  TearDown();
  SetUp();
  add_node(PathScript::known());
  router().script_sync(bringing({}, State::connecting));
  EXPECT_LE(tick(0), MessageSync::kWatchInterval) << "a download under way";
  router().finish_sync();
  tick(1);
  EXPECT_DOUBLE_EQ(tick(2), 1800) << "nothing until the next periodic download";
}

// What /api/messages and the view show: the live state, and when and how the
// last download ended, which the router itself does not keep.
TEST_F(MessageSyncTest, TheReportRecordsWhenAndHowTheLastDownloadEnded) {
  add_node(PathScript::known());
  EXPECT_EQ(sync_object().dump(), R"({"state":"idle","last_sync":null,"received":null,"error":null})");

  router().script_sync(bringing({inbound_message("one", "", "00000000000000000000000000000001"),
                                 inbound_message("two", "", "00000000000000000000000000000002")},
                                State::receiving));
  ASSERT_EQ(sync_->start(router(), kStart + 10), MessageSync::Start::started);
  EXPECT_EQ(sync_->report(router(), kStart + 11).state, State::receiving);
  EXPECT_FALSE(sync_->report(router(), kStart + 11).last_sync);
  router().finish_sync();
  SyncReport done = sync_->report(router(), kStart + 12);
  EXPECT_EQ(done.state, State::done);
  EXPECT_EQ(done.last_sync, kStart + 12) << "the time the end was seen";
  EXPECT_EQ(done.received, 2u);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(sync_->report(router(), kStart + 99).last_sync, kStart + 12) << "recorded once";

  router().script_sync(failing(Failure::no_path));
  sync_->start(router(), kStart + 20);
  router().wait_idle();
  Json failed = sync_object();
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["received"], 0);
  EXPECT_EQ(failed["error"], sync_failure_sentence(Failure::no_path));
}

TEST(SyncWords, EveryStateHasItsNameAndEveryFailureASentence) {
  const std::pair<State, const char*> names[] = {
      {State::idle, "idle"},           {State::path, "path"}, {State::connecting, "connecting"},
      {State::receiving, "receiving"}, {State::done, "done"}, {State::failed, "failed"},
  };
  for (const auto& [state, name] : names) EXPECT_STREQ(sync_state_name(state), name);
  std::set<std::string> sentences;
  for (Failure failure :
       {Failure::no_path, Failure::link_failed, Failure::transfer_failed, Failure::no_identity, Failure::no_access,
        Failure::refused, Failure::throttled, Failure::node_timeout, Failure::malformed}) {
    const std::string sentence = sync_failure_sentence(failure);
    EXPECT_EQ(sentence.back(), '.') << sentence;
    sentences.insert(sentence);
  }
  EXPECT_EQ(sentences.size(), 9u) << "each failure says something of its own";
}

// The Sync endpoint: the download it starts stores what the node held, once;
// asking again stores nothing new.
TEST_F(MessageSyncTest, SyncingTwiceStoresEachCollectedMessageOnce) {
  EXPECT_EQ(messages_sync(state()).error_text(), kNoPropagationNode);
  EXPECT_EQ(messages_sync(state()).status, 400);

  add_node(PathScript::known());
  const auto waiting =
      std::vector<mesh::InboundMessage>{inbound_message("first", "held for us", "00000000000000000000000000000001"),
                                        inbound_message("second", "", "00000000000000000000000000000002")};
  router().script_sync(bringing(waiting));
  Reply reply = messages_sync(state());
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  router().wait_idle();
  EXPECT_EQ(store().size(), 2u);
  EXPECT_EQ(state().message_store.unread_count(), 2);

  router().script_sync(bringing(waiting));  // the node offers the same two again
  ASSERT_EQ(messages_sync(state()).status, 200);
  router().wait_idle();
  EXPECT_EQ(store().size(), 2u) << "a message already stored is not stored again";
  EXPECT_EQ(state().message_store.unread_count(), 2);
  EXPECT_EQ(router().sync_requests(), 2);

  Json listed = api_messages(state()).body;
  EXPECT_EQ(listed["sync"]["state"], "done");
  EXPECT_TRUE(listed["sync"]["last_sync"].is_number());
}

TEST_F(MessageSyncTest, AWaitingStartUpDownloadFollowsANewNode) {
  add_node(PathScript::never());
  tick(0);
  EXPECT_EQ(router().sync_requests(), 0);
  tick(1);
  const std::string other = "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf";
  mesh::testing::ScriptedNode node;
  node.destination_hash = hash_bytes(other);
  reticulum().add_node(node);
  router().set_outbound_propagation_node(hash_bytes(other));
  sync_->node_changed();
  tick(2);
  EXPECT_EQ(router().sync_requests(), 1) << "the new node's path is known: collected at once";
}

// The timer thread: it runs the start-up download by itself and stops at
// once when its owner goes, whatever it was waiting for.
TEST_F(MessageSyncTest, TheTimerRunsTheStartUpDownloadAndStopsWhenItsOwnerGoes) {
  add_node(PathScript::known());
  auto timed = std::make_unique<MessageSync>(30);
  timed->start_timer(state().lxmf_router.load(), reticulum_, [] { return kStart; });
  for (int i = 0; i < 2000 && router().sync_requests() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(router().sync_requests(), 1);
  timed.reset();  // joins a thread that waits for half an hour
  router().wait_idle();
}

}  // namespace
}  // namespace meshlark::messaging
