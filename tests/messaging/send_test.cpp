/*
 * Runs messages_send, messages_announce and the two delete calls against a scripted router and
 * network stack, with the clock and the sleep injected so that no poll takes real time. A send
 * goes from the JSON body through validation and the wait for a path to a stored record, then to
 * the router, and the tests compare record, message and reply. Outcomes come back through router
 * callbacks, either before the send returns or when a test reports them by index, and end up in
 * the record's state. The clock stands still unless a test replaces it, so records sent in one
 * test can share an id.
 */
#include "messaging/send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/hex.h"
#include "messaging/message_store.h"
#include "messaging/routes.h"
#include "messaging_fixture.h"

namespace meshlark::messaging {
namespace {

using Outcome = testing::ScriptedLXMRouter::Outcome;

const std::string kPeer = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";
const std::string kStranger = "c1c2c3c4c5c6c7c8c9cacbcccdcecfd0";
// The fixed send time. A record's id is "out_" followed by this time with its microseconds, so a
// message sent now is out_1734567890.123456.
constexpr double kNow = 1734567890.123456;

// before_return decides whether the outcome is reported while the hand-over is still running or
// after it. A throw_reason makes the hand-over fail, and its text comes back as the error of the
// reply.
testing::ScriptedLXMRouter::OutboundScript outbound_script(Outcome outcome, bool before_return,
                                                           std::string throw_reason = "") {
  testing::ScriptedLXMRouter::OutboundScript script;
  script.outcome = outcome;
  script.before_return = before_return;
  script.throw_reason = std::move(throw_reason);
  return script;
}

class SendTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    // Without this call each send would answer 503, as SendNotReadyTest shows.
    start();
    add_peer(kPeer, true, "Alice");
    send_options_.path_polls = 100;
    // The injected sleep checks the interval and counts instead of waiting. 100 polls of 100 ms
    // would otherwise cost ten seconds for each peer that has no path.
    send_options_.sleep = [this](std::chrono::milliseconds interval) {
      EXPECT_EQ(interval, std::chrono::milliseconds(100));
      sleeps_.fetch_add(1);
    };
    send_options_.now = [] { return kNow; };
  }
  // send_options_ is read at each call, so a test can swap the clock or the sleep between two
  // sends.
  Reply send(const Json& body) { return messages_send(state(), body, send_options_); }
  int post_delete(const std::string& id) { return messages_delete(state(), Json{{"id", id}}).status; }
  // Without a method the key is left out altogether. That is a different request from an empty or
  // a null method, and the method test covers those separately.
  Json body(const std::string& to, const std::string& content = "hello", const std::string& title = "",
            std::optional<std::string> method = std::nullopt) {
    Json b = {{"to", to}, {"title", title}, {"content", content}};
    if (method) b["method"] = *method;
    return b;
  }

  SendOptions send_options_;
  // Atomic because the sleep hook runs on whichever thread calls send, and one test sends from
  // four threads.
  std::atomic<int> sleeps_{0};
};

using SendNotReadyTest = MessagingTest;

// Uses the base fixture and never calls start(), so both calls have to notice by themselves that
// no router is there and answer 503.
TEST_F(SendNotReadyTest, SendAndAnnounceAnswerAtOnceBeforeStartUp) {
  auto reply = messages_send(state(), Json{{"to", kPeer}, {"content", "x"}});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body.dump(), R"({"ok":false,"error":"LXMF not ready"})");
  reply = messages_announce(state());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.error_text(), "LXMF not ready");
}

TEST_F(SendTest, RequestsThatAreRefusedStoreNothing) {
  // Trimming covers Unicode blanks, so a recipient made of tab, space and U+3000 counts as
  // missing. The "zz" row keeps the full 32 characters, which leaves the wrong digits as its only
  // fault. "a1a 2" has an even number of digits and is still refused, because a blank may stand
  // between two byte pairs but not inside one.
  const struct {
    const char* name;
    Json body;
    int status;
    std::string error;
  } cases[] = {
      {"no body at all", Json::object(), 400, kRecipientRequired},
      {"blank recipient", body(" \t\u3000 "), 400, kRecipientRequired},
      {"null recipient", Json{{"to", nullptr}, {"content", "x"}}, 400, kRecipientRequired},
      {"neither subject nor body", body(kPeer, "  ", " "), 400, kMessageEmpty},
      {"three hex digits", body("abc"), 400, kInvalidDestination},
      {"not hex", body("zz" + kPeer.substr(2)), 400, kInvalidDestination},
      {"a digit split by a blank", body("a1a 2"), 400, kInvalidDestination},
      {"recipient that is not text", Json{{"to", 42}, {"content", "x"}}, 400, "to must be text"},
      {"body that is not text", Json{{"to", kPeer}, {"content", Json::array({"x"})}}, 400, "content must be text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send(c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body["ok"], false);
    EXPECT_EQ(reply.error_text(), c.error);
  }
  // Checked once after all rows, so a leak from any of them shows. Zero path requests means that
  // validation ends before the network is touched.
  EXPECT_TRUE(store().empty());
  EXPECT_TRUE(router().outbound().empty());
  EXPECT_EQ(reticulum().request_path_calls(), 0);
}

TEST_F(SendTest, TheOutboundRecordInFullAndTheMessageAsBuilt) {
  // The blanks around title and content must go, while the line break inside the content must
  // stay.
  auto reply = send(body(kPeer, "  Hello\nthere  ", " Hi "));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.dump(), R"({"ok":true})");

  ASSERT_EQ(store().size(), 1u);
  // Json keeps insertion order, as "ok" before "error" in the reply dumps shows. The dumps are
  // compared as text, so these assignments must follow the order in which the record is written.
  Json expected = Json::object();
  expected["id"] = "out_1734567890.123456";
  expected["source_hash"] = own_address();
  expected["source_name"] = "You";
  expected["dest_hash"] = kPeer;
  expected["dest_name"] = "Alice";
  expected["title"] = "Hi";
  expected["content"] = "Hello\nthere";
  expected["timestamp"] = kNow;
  expected["direction"] = "outbound";
  expected["state"] = "sending";
  expected["method"] = "direct";
  EXPECT_EQ(store()[0].dump(), expected.dump());
  // A message of one's own goes into the store without counting as unread.
  EXPECT_EQ(state().message_store.unread_count(), 0);

  ASSERT_EQ(router().outbound().size(), 1u);
  const auto& message = *router().outbound()[0];
  EXPECT_EQ(message.content(), "Hello\nthere");
  EXPECT_EQ(message.title(), "Hi");
  EXPECT_EQ(message.desired_method(), mesh::LXMessage::DIRECT);
  ASSERT_TRUE(message.destination());
  EXPECT_EQ(message.destination()->hash(), hash_bytes(kPeer)) << "the peer's lxmf.delivery destination";
  EXPECT_EQ(message.source(), state().local_lxmf_destination.load());
}

TEST_F(SendTest, RecipientAndMethodAreTrimmedAndLowerCased) {
  // The record keeps the method as trimmed, lower-cased text, while only "propagated" changes how
  // the message travels: " Carrier PIGEON" is stored as "carrier pigeon" and goes out DIRECT.
  // Blanks between byte pairs survive in dest_hash, yet the parser skips them. The last row's 200
  // proves that, since a direct send to an unknown identity would get 404.
  const struct {
    const char* name;
    Json body;
    std::string dest_hash;
    std::string method;
    mesh::LXMessage::Method desired;
  } cases[] = {
      {"upper case with spaces around", body("  A1A2A3A4A5A6A7A8A9AAABACADAEAFB0 \n"), kPeer, "direct",
       mesh::LXMessage::DIRECT},
      {"method with capitals and spaces", body(kPeer, "x", "", " Propagated "), kPeer, "propagated",
       mesh::LXMessage::PROPAGATED},
      {"empty method", body(kPeer, "x", "", ""), kPeer, "direct", mesh::LXMessage::DIRECT},
      {"null method", Json{{"to", kPeer}, {"content", "x"}, {"method", nullptr}}, kPeer, "direct",
       mesh::LXMessage::DIRECT},
      {"any other method goes directly", body(kPeer, "x", "", " Carrier PIGEON"), kPeer, "carrier pigeon",
       mesh::LXMessage::DIRECT},
      {"pairs apart with blanks", body("a1a2 a3a4a5a6a7a8a9aaabacadaeafb0"), "a1a2 a3a4a5a6a7a8a9aaabacadaeafb0",
       "direct", mesh::LXMessage::DIRECT},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(send(c.body).status, 200);
    ++sent;
    // Asserted, not just expected, because back() below is this row's message only if the send
    // added exactly one.
    ASSERT_EQ(router().outbound().size(), sent);
    EXPECT_EQ(router().outbound().back()->desired_method(), c.desired);
    // Index 0 is the newest record, whereas the router's list grows at the back.
    EXPECT_EQ(store()[0]["dest_hash"], c.dest_hash);
    EXPECT_EQ(store()[0]["method"], c.method);
  }
}

// Counterpart to the refusal of a message whose subject and body are both blank. The part left out
// still reaches the router, as an empty string.
TEST_F(SendTest, ASubjectAloneOrABodyAloneIsEnough) {
  ASSERT_EQ(send(body(kPeer, "", "Only a subject")).status, 200);
  EXPECT_EQ(router().outbound().back()->content(), "");
  EXPECT_EQ(router().outbound().back()->title(), "Only a subject");
  ASSERT_EQ(send(body(kPeer, "Only a body", "")).status, 200);
  EXPECT_EQ(router().outbound().back()->title(), "") << "no subject is an empty byte string";
}

TEST_F(SendTest, AnUnknownIdentityWaitsForAPathOnlyWhenNoneIsKnown) {
  // The counts are exact. With no path there is one request and then one sleep per poll, up to
  // path_polls. In the third row the announce arrives inside sleep 3, so the next look finds the
  // peer and 97 polls are left unused. A known path skips both request and wait, because the wait
  // is for a path and not for the identity.
  const struct {
    const char* name;
    mesh::testing::PathScript path;
    int announce_after_sleeps;  // the peer's announce (path and identity) arrives then; -1: never
    std::string method;
    int status;
    int sleeps;
    int path_requests;
  } cases[] = {
      {"no path, none comes: direct replies 404 after 100 polls", mesh::testing::PathScript::never(), -1, "direct", 404,
       100, 1},
      {"a path is known: direct replies 404 at once", mesh::testing::PathScript::known(), -1, "direct", 404, 0, 0},
      {"the announce comes during the wait", mesh::testing::PathScript::never(), 3, "direct", 200, 3, 1},
      {"no path, none comes: propagated is sent by hash alone", mesh::testing::PathScript::never(), -1, "propagated",
       200, 100, 1},
  };
  int node = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char hex[33];
    // "d" and 31 zero-padded hex digits make 32 characters, which with the terminator fill the 33
    // bytes. The first row gets d0…01. A separate address for each row keeps an earlier row's path
    // or announce from answering a later one.
    std::snprintf(hex, sizeof hex, "d%031x", ++node);
    add_peer(hex, /*identity_known=*/false, std::nullopt, c.path);
    // Replaces the hook from SetUp, so the interval is not checked here. The capture turns the
    // char array into a string that the hook owns.
    send_options_.sleep = [&, hex = std::string(hex)](std::chrono::milliseconds) {
      // fetch_add returns the count before this sleep, so adding 1 gives its ordinal. That is
      // never -1, which is why -1 means no announce.
      if (sleeps_.fetch_add(1) + 1 == c.announce_after_sleeps)
        reticulum().announce("lxmf.delivery", hash_bytes(hex), std::nullopt);
    };
    sleeps_ = 0;
    // The stack's counter runs on across the rows, so each row compares the difference. sleeps_
    // belongs to the test and is simply set back to zero.
    const int requests_before = reticulum().request_path_calls();
    const auto stored_before = store().size();
    auto reply = send(body(hex, "x", "", c.method));
    EXPECT_EQ(reply.status, c.status) << reply.body.dump();
    if (c.status == 404) {
      EXPECT_EQ(reply.error_text(), kIdentityUnknown);
      EXPECT_EQ(store().size(), stored_before) << "nothing is stored";
    } else {
      EXPECT_EQ(store().size(), stored_before + 1);
    }
    EXPECT_EQ(sleeps_.load(), c.sleeps);
    EXPECT_EQ(reticulum().request_path_calls() - requests_before, c.path_requests);
  }
  // Announces are delivered apart from the call that makes them, so the third row's has to be
  // through before the fixture is torn down.
  ASSERT_TRUE(reticulum().wait_announces_delivered());
}

// Without an identity there is no destination object to build, so the message carries only the
// bare hash. The record's dest_name is then present but empty.
TEST_F(SendTest, PropagatedWithoutIdentityNamesTheRecipientByHash) {
  add_peer(kStranger, false, std::nullopt, mesh::testing::PathScript::never());
  ASSERT_EQ(send(body(kStranger, "x", "", "propagated")).status, 200);
  const auto& message = *router().outbound().back();
  EXPECT_EQ(message.destination(), nullptr);
  EXPECT_EQ(message.destination_hash(), hash_bytes(kStranger));
  EXPECT_EQ(message.desired_method(), mesh::LXMessage::PROPAGATED);
  EXPECT_EQ(store()[0]["dest_hash"], kStranger);
  EXPECT_EQ(store()[0]["dest_name"], "");
  EXPECT_EQ(store()[0]["method"], "propagated");
}

TEST_F(SendTest, AFailedHandOverLeavesTheRecordSendingForGood) {
  // Saving is off by default, and without it there would be no file to compare with the store.
  write_settings(Json{{"save_messages", true}});
  router().script_outbound(outbound_script(Outcome::hold, true, "no interface is up"));
  auto reply = send(body(kPeer));
  // The request fails but the record stays, because it was stored and saved before the router was
  // called. After a throw no callback follows that could change its state.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.error_text(), "no interface is up");
  EXPECT_NE(console().find("[Meshlark] LXMF send error: no interface is up\n"), std::string::npos);
  ASSERT_EQ(store().size(), 1u);
  EXPECT_EQ(store()[0]["state"], "sending");
  ASSERT_TRUE(messages_file());
  EXPECT_EQ((*messages_file())[0]["state"], "sending");
}

TEST_F(SendTest, StateCallbacksOnRouterThreadsBeforeTheReply) {
  // Each outcome is reported before the hand-over returns, so the record must already be in the
  // store by then, and the send must not hold a lock that the callback needs. In the last row two
  // callbacks run and the later one decides: sent, then failed.
  const struct {
    Outcome outcome;
    std::string state;
  } cases[] = {
      {Outcome::hold, "sending"},
      {Outcome::delivered, "sent"},
      {Outcome::failed, "failed"},
      {Outcome::delivered_then_failed, "failed"},
  };
  write_settings(Json{{"save_messages", true}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    router().script_outbound(outbound_script(c.outcome, true));
    ASSERT_EQ(send(body(kPeer)).status, 200);
    EXPECT_EQ(store()[0]["state"], c.state);
    EXPECT_EQ((*messages_file())[0]["state"], c.state) << "each state change is persisted";
  }
  // The log shortens the address to its first 16 digits and an ellipsis.
  EXPECT_NE(console().find("[Meshlark] LXMF message sent to a1a2a3a4a5a6a7a8\u2026\n"), std::string::npos);
  EXPECT_NE(console().find("[Meshlark] LXMF message failed to a1a2a3a4a5a6a7a8\u2026\n"), std::string::npos);
}

TEST_F(SendTest, RouterThreadCallbacksSetTheirOwnRecordWhateverTheStateBefore) {
  ASSERT_EQ(send(body(kPeer, "first")).status, 200);
  ASSERT_EQ(send(body(kPeer, "second")).status, 200);
  // Equal ids are the point of this test: a callback that looked its record up by id could hit the
  // wrong one of the two.
  ASSERT_EQ(store()[0]["id"], store()[1]["id"]) << "both sent in the same microsecond";

  // The router counts from the oldest message and the store from the newest, so outbound 0,
  // "first", is store()[1].
  router().report_failed(0);
  EXPECT_EQ(store()[1]["state"], "failed");
  EXPECT_EQ(store()[0]["state"], "sending");
  router().report_delivered(1);
  router().report_delivered(0);
  EXPECT_EQ(store()[0]["state"], "sent");
  EXPECT_EQ(store()[1]["state"], "sent") << "delivery after failure sets sent";
}

TEST_F(SendTest, RouterThreadCallbacksNeverBringBackARecordThatIsGone) {
  write_settings(Json{{"save_messages", true}});
  ASSERT_EQ(send(body(kPeer, "deleted")).status, 200);
  ASSERT_EQ(send(body(kPeer, "capped")).status, 200);
  // One call takes out the first two records, since the clock gave them the same id.
  state().message_store.remove_id("out_1734567890.123456");  // both have this id
  ASSERT_EQ(send(body(kPeer, "capped later")).status, 200);
  // The store holds 500 records. With "capped later" already in it, the 500th insert makes 501,
  // and the oldest one drops out at the end.
  for (int i = 0; i < 500; ++i) state().message_store.insert_front(record_with_id("f" + std::to_string(i)), false);

  router().report_delivered(0);
  router().report_failed(1);
  router().report_failed(2);
  EXPECT_EQ(store().size(), 500u);
  for (const auto& record : store()) EXPECT_NE(record.value("direction", ""), "outbound");
  // The callbacks may save the store again, so the file too must be free of the three outbound
  // records.
  auto file = messages_file();
  ASSERT_TRUE(file);
  for (const auto& record : *file) EXPECT_NE(record.value("direction", ""), "outbound");
}

TEST_F(SendTest, DeletingARecordCallsOffOnlyItsMessageStillOnItsWay) {
  // With hold the router reports nothing by itself, so the messages stay in flight until the test
  // reports an outcome or a delete cancels them.
  router().script_outbound(outbound_script(Outcome::hold, false));
  send_options_.now = [] { return kNow; };
  ASSERT_EQ(send(body(kPeer, "kept")).status, 200);
  // One second more gives a different id, out_1734567891.123456, so that a delete by id hits a
  // single record.
  send_options_.now = [] { return kNow + 1; };
  ASSERT_EQ(send(body(kPeer, "deleted")).status, 200);
  send_options_.now = [] { return kNow + 2; };
  ASSERT_EQ(send(body(kPeer, "already sent")).status, 200);
  router().report_delivered(2);
  // The delivery report has already taken the third message out of the set, which leaves "kept"
  // and "deleted".
  ASSERT_EQ(state().messages_in_flight.size(), 2u);

  ASSERT_EQ(post_delete("out_1734567891.123456"), 200);
  ASSERT_EQ(router().cancelled().size(), 1u);
  // The router must be given the very message object it accepted, not one built anew for the same
  // id.
  EXPECT_EQ(router().cancelled()[0], router().outbound()[1]);
  ASSERT_EQ(post_delete("out_1734567892.123456"), 200);
  EXPECT_EQ(router().cancelled().size(), 1u) << "a message whose outcome came is not called off";
  ASSERT_EQ(store().size(), 1u);
  EXPECT_EQ(store()[0]["content"], "kept");
  EXPECT_EQ(store()[0]["state"], "sending") << "the called-off message's failure touches no other record";

  // Deleting everything cancels what is still in flight, here only "kept". The message cancelled
  // earlier is not cancelled a second time.
  ASSERT_EQ(messages_delete_all(state()).status, 200);
  ASSERT_EQ(router().cancelled().size(), 2u);
  EXPECT_EQ(router().cancelled()[1], router().outbound()[0]);
  EXPECT_EQ(state().messages_in_flight.size(), 0u);
}

TEST_F(SendTest, AnnounceHandsTheOwnAddressToTheRouter) {
  auto reply = messages_announce(state());
  EXPECT_EQ(reply.body.dump(), R"({"ok":true})");
  ASSERT_EQ(router().announces().size(), 1u);
  EXPECT_EQ(router().announces()[0], state().local_lxmf_destination.load()->hash());
  EXPECT_NE(console().find("[Meshlark] LXMF announce sent\n"), std::string::npos);

  // From here on the router throws on announce. The reason must show up unchanged in both the
  // reply and the log.
  router().fail_announces("interface offline");
  reply = messages_announce(state());
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.error_text(), "interface offline");
  EXPECT_NE(console().find("[Meshlark] LXMF announce error: interface offline\n"), std::string::npos);
}

// Sends from several request threads while the router reports outcomes on
// its own threads after each hand-over, and a viewer reads the store.
TEST_F(SendTest, ConcurrentSendsAndCallbacksEndInTheirStates) {
  write_settings(Json{{"save_messages", true}});
  // The outcomes come after the hand-over has returned, so callbacks for earlier messages overlap
  // with sends of later ones.
  router().script_outbound(outbound_script(Outcome::delivered, false));
  std::atomic<int> clock{0};
  // Each send draws its own second, 0 to 39, so the 40 records have 40 different ids.
  send_options_.now = [&clock] { return kNow + clock.fetch_add(1); };
  std::atomic<bool> done{false};
  // The copy is thrown away. The thread is there to make reads that also change the read marks run
  // against inserts and state changes.
  std::thread viewer([&] {
    while (!done.load()) (void)state().message_store.mark_read_and_copy();
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 10; ++i) EXPECT_EQ(send(body(kPeer)).status, 200);
    });
  }
  for (auto& sender : senders) sender.join();
  // The order matters: once the senders have joined no new hand-over can start, and only then does
  // an idle router mean that the last callback has run.
  router().wait_idle();
  done.store(true);
  viewer.join();
  ASSERT_EQ(store().size(), 40u);
  for (const auto& record : store()) EXPECT_EQ(record["state"], "sent");
  auto file = messages_file();
  ASSERT_TRUE(file);
  // An older snapshot written after a newer one would leave a record at "sending" in the file.
  for (const auto& record : *file) EXPECT_EQ(record["state"], "sent") << "the last persist wrote the last state";
}

}  // namespace
}  // namespace meshlark::messaging
