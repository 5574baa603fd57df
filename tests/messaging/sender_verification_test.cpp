// Messages from senders the router did not know: stored and shown as
// unverified, then verified or removed as forgeries once the sender's
// identity arrives; records without the mark count as verified.
#include "messaging/sender_verification.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "messaging/inbound.h"
#include "messaging/routes.h"
#include "messaging/views.h"
#include "messaging_fixture.h"

namespace meshlark::messaging {
namespace {

constexpr const char* kSam = "b1b2b3b4b5b6b7b8b9babbbcbdbebfc0";
constexpr const char* kTia = "d1d2d3d4d5d6d7d8d9dadbdcdddedfe0";

// What a router hands over for a message whose sender it could not look up:
// `signer` made the signature (the sender itself, or a forger in its name).
mesh::InboundMessage unvalidated(const std::string& content, const std::string& hash_hex, const std::string& source,
                                 const mesh::Identity& signer) {
  // The fixture builds an ordinary message first, and the fields below turn it into one whose
  // signature nobody has checked.
  mesh::InboundMessage message = inbound_message("", content, hash_hex, 1734567890.0, source);
  message.signature_validated = false;
  message.signed_part = bytes_of("what the signature covers: " + content);
  // The signature is computed over signed_part, so that has to be filled first. It contains the
  // content, which gives messages with different texts different signatures.
  message.signature = mesh::testing::scripted_signature(signer, message.signed_part);
  return message;
}

// Returns a pointer into the given vector, or nullptr when no record has this content. The pointer
// is good only while that vector lives, so callers keep a copy of the store in a variable.
const Json* find_record(const std::vector<Json>& records, const std::string& content) {
  for (const auto& record : records) {
    if (record.value("content", "") == content) return &record;
  }
  return nullptr;
}

Json api_records(Context& state) { return api_messages(state).body["messages"]; }

TEST(UnverifiedRecord, TheMarksFollowTheRecordsKeys) {
  mesh::testing::ScriptedReticulum stack;
  auto sender = stack.create_identity();
  mesh::InboundMessage message = unvalidated("hi", "00112233445566778899aabbccddeeff", kSam, *sender);
  // The 1.0 does not appear in the record below, because the message brings its own timestamp.
  Json record = make_inbound_record(message, "", 1.0);
  // Comparing the text fixes the key order as well: the mark comes after the usual keys, followed
  // by the evidence in hex.
  EXPECT_EQ(record.dump(),
            R"({"id":"00112233445566778899aabbccddeeff","source_hash":"b1b2b3b4b5b6b7b8b9babbbcbdbebfc0",)"
            R"("source_name":"","title":"","content":"hi","timestamp":1734567890.0,"direction":"inbound",)"
            R"("state":"delivered","verified":false,"signature":")" +
                base::hexrep(message.signature) + R"(","signed_part":")" + base::hexrep(message.signed_part) + R"("})");
  EXPECT_FALSE(record_verified(record));

  // Signature and signed part are of use only together, so without the signature neither is
  // stored. Such a record has nothing that a later check could work on.
  message.signature.clear();
  record = make_inbound_record(message, "", 1.0);
  EXPECT_EQ(record["verified"], false) << "without evidence the record stays unverified";
  EXPECT_FALSE(record.contains("signature"));
  EXPECT_FALSE(record.contains("signed_part"));

  // Only the boolean false marks a record as unverified. A missing key or a value of another type,
  // such as the text "no", counts as verified.
  const struct {
    const char* name;
    Json record;
    bool verified;
  } cases[] = {
      {"no key: a record saved before the checks, or an outbound one", Json{{"direction", "inbound"}}, true},
      {"verified", Json{{"verified", true}}, true},
      {"unverified", Json{{"verified", false}}, false},
      {"a value that is not false", Json{{"verified", "no"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(record_verified(c.record), c.verified) << c.name;
}

class SenderVerificationTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    // start() is left to the tests, because two of them must first put messages or an announce in
    // place for it to find.
    write_settings(Json{{"save_messages", true}});
  }
  void announce(const std::string& address, const mesh::IdentityPtr& identity, const std::string& name) {
    reticulum().announce("lxmf.delivery", hash_bytes(address), bytes_of(name), identity);
    // Handlers run apart from the announce call. Without this wait a test could read the store
    // before the records have been checked.
    ASSERT_TRUE(reticulum().wait_announces_delivered());
  }
};

TEST_F(SenderVerificationTest, AnUnknownSendersMessageIsMarkedUntilItsSenderAnnounces) {
  start();
  auto sam = reticulum().create_identity();
  auto forger = reticulum().create_identity();
  auto tia = reticulum().create_identity();
  ASSERT_TRUE(router().deliver_inbound(unvalidated("from Sam", "0a", kSam, *sam)));
  // Same claimed sender, different key. Until Sam's identity is known the two messages cannot be
  // told apart, so both are stored with the mark.
  ASSERT_TRUE(router().deliver_inbound(unvalidated("Sam's name, another's key", "0b", kSam, *forger)));
  ASSERT_TRUE(router().deliver_inbound(unvalidated("from Tia", "0c", kTia, *tia)));

  ASSERT_EQ(store().size(), 3u);
  for (const auto& record : api_records(state())) EXPECT_EQ(record["verified"], false) << record.dump();
  auto params = messages_page_params(state());
  for (const auto& item : params["messages"]) EXPECT_EQ(item["unverified"], true);
  std::string html = web::render_view(state().view_globals, "messages", params);
  std::size_t marks = 0;
  // The closing tag is part of the search text, so only the label itself is counted and not the
  // same words elsewhere on the page.
  for (auto at = html.find("unverified sender</span>"); at != std::string::npos;
       at = html.find("unverified sender</span>", at + 1)) {
    ++marks;
  }
  EXPECT_EQ(marks, 3u);
  EXPECT_NE(console().find(" (unverified sender)"), std::string::npos);

  // This one announce settles both messages in Sam's name: the signature of "0a" fits the
  // announced key and that of "0b" does not.
  announce(kSam, sam, "Sam");

  // A copy, since find_record returns pointers into it.
  const auto records = store();
  ASSERT_EQ(records.size(), 2u) << "the forgery in Sam's name is gone";
  const Json* genuine = find_record(records, "from Sam");
  ASSERT_NE(genuine, nullptr);
  EXPECT_EQ((*genuine)["verified"], true);
  EXPECT_EQ((*genuine)["source_name"], "Sam") << "the name came with the announce";
  // The evidence has done its work once the record is verified, so it is dropped. Tia's record
  // keeps its own for the check still to come.
  EXPECT_FALSE(genuine->contains("signature"));
  EXPECT_FALSE(genuine->contains("signed_part"));
  const Json* other = find_record(records, "from Tia");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ((*other)["verified"], false) << "another sender's message waits for its own sender";
  EXPECT_TRUE(other->contains("signature"));

  ASSERT_TRUE(messages_file());
  EXPECT_EQ(Json(records).dump(), messages_file()->dump()) << "the change is persisted";
  params = messages_page_params(state());
  // Newest first: with the forgery gone, Tia's message is at 0 and Sam's at 1.
  EXPECT_EQ(params["messages"][1]["unverified"], false);
  EXPECT_EQ(params["messages"][1]["from"], "Sam");
  EXPECT_EQ(params["messages"][0]["unverified"], true);
  const std::string log = console();
  // Ids and addresses are cut to 16 digits. A shorter id such as "0a" stays whole but still gets
  // the ellipsis.
  EXPECT_NE(log.find("LXMF message 0a\u2026 from b1b2b3b4b5b6b7b8\u2026 verified"), std::string::npos) << log;
  EXPECT_NE(log.find("LXMF message 0b\u2026 from b1b2b3b4b5b6b7b8\u2026 removed"), std::string::npos) << log;

  // The verified record has no evidence left to check, and Tia's belongs to another sender, so the
  // store must compare equal to the copy.
  announce(kSam, sam, "Sam");
  EXPECT_EQ(store(), records) << "a later announce changes nothing";
}

TEST_F(SenderVerificationTest, RecordsWithoutTheMarkCountAsVerifiedAndStayAsRead) {
  // Neither record has the "verified" key, and the first has a key the program does not know,
  // "extra". Both must come through loading without being filled in or reordered.
  const Json saved = Json::parse(
      R"([{"id":"0a","source_hash":"b1b2b3b4b5b6b7b8b9babbbcbdbebfc0","source_name":"","title":"","content":"old",)"
      R"("timestamp":1.0,"direction":"inbound","state":"delivered","extra":[1]},)"
      R"({"id":"out_2.0","source_hash":"00","source_name":"You","dest_hash":"c1","dest_name":"","title":"",)"
      R"("content":"mine","timestamp":2.0,"direction":"outbound","state":"sent","method":"direct"}])");
  write_messages(saved);
  start();
  for (const auto& record : api_records(state())) {
    EXPECT_FALSE(record.contains("verified")) << "listed as stored: " << record.dump();
    EXPECT_TRUE(record_verified(record));
  }
  const Json params = messages_page_params(state());
  // The default covers items that do not have the key at all.
  for (const auto& item : params["messages"]) EXPECT_FALSE(item.value("unverified", false));
  EXPECT_EQ(Json(store()).dump(), saved.dump()) << "the store keeps the records exactly as read";
}

TEST_F(SenderVerificationTest, SavedUnverifiedMessagesAreCheckedAtStartWhenTheSenderIsKnownByThen) {
  auto sam = reticulum().create_identity();
  // Built by the same function that stores arriving messages, so the saved record has the
  // signature and signed part that the check at start needs.
  const Json saved = Json::array({make_inbound_record(unvalidated("kept", "0a", kSam, *sam), "", 1.0)});
  write_messages(saved);
  announce(kSam, sam, "Sam");  // heard before start-up listens: the stack knows it all the same
  // No further announce follows, so start-up has to look through the loaded records by itself.
  start();
  ASSERT_EQ(store().size(), 1u);
  EXPECT_EQ(store()[0]["verified"], true);
  EXPECT_EQ(store()[0]["source_name"], "Sam");
  EXPECT_EQ((*messages_file())[0]["verified"], true);
}

TEST_F(SenderVerificationTest, AMessageWhoseSenderTheStackKnowsByNowIsCheckedOnArrival) {
  start();
  auto sam = reticulum().create_identity();
  announce(kSam, sam, "Sam");
  // The router looked the sender up just before its announce was heard.
  ASSERT_TRUE(router().deliver_inbound(unvalidated("just in time", "0a", kSam, *sam)));
  // A fresh identity signs in Sam's name. The delivery still returns true, so that result says
  // nothing about whether the message was kept: only one record is in the store afterwards.
  ASSERT_TRUE(
      router().deliver_inbound(unvalidated("just in time, forged", "0b", kSam, *reticulum().create_identity())));
  ASSERT_EQ(store().size(), 1u);
  EXPECT_EQ(store()[0]["content"], "just in time");
  EXPECT_EQ(store()[0]["verified"], true);
}

TEST_F(SenderVerificationTest, AForgeryTheRouterDropsIsLoggedAndNeverStored) {
  start();
  // Unlike the forgeries above, this message is never handed over for storing. The router passes
  // on just the two hashes and a reason, so the log line is all that remains of it.
  ASSERT_TRUE(
      router().report_dropped(mesh::DroppedMessage{hash_bytes(kSam), hash_bytes("00112233445566778899aabbccddeeff"),
                                                   mesh::DroppedMessage::Reason::signature_invalid}));
  EXPECT_TRUE(store().empty());
  EXPECT_NE(console().find("[Meshlark] LXMF message 0011223344556677\u2026 claiming to be from b1b2b3b4b5b6b7b8\u2026 "
                           "dropped: its signature is not the sender's"),
            std::string::npos)
      << console();
}

}  // namespace
}  // namespace meshlark::messaging
