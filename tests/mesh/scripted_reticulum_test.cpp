#include "support/scripted_reticulum.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace meshlark::mesh::testing {
namespace {

TEST(ScriptedReticulum, IdentityFilesRoundTripAndBadFilesThrow) {
  std::string pattern = (std::filesystem::temp_directory_path() / "meshlark-stack-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  ScriptedReticulum stack;
  IdentityPtr identity = stack.create_identity();
  EXPECT_NE(identity->hash(), stack.create_identity()->hash());
  stack.identity_to_file(*identity, dir / "identity");
  EXPECT_EQ(std::filesystem::file_size(dir / "identity"), 64u);
  EXPECT_EQ(stack.identity_from_file(dir / "identity")->hash(), identity->hash());

  std::ofstream(dir / "short") << "not a key";
  EXPECT_THROW(stack.identity_from_file(dir / "short"), std::runtime_error);
  EXPECT_THROW(stack.identity_from_file(dir / "missing"), std::runtime_error);
  EXPECT_THROW(stack.identity_to_file(*identity, dir / "no-such-dir" / "identity"), std::runtime_error);
  // An identity learned from an announce has no private half to store.
  const Bytes hash(16, 0x33);
  stack.announce("lxmf.delivery", hash, std::nullopt);
  ASSERT_TRUE(stack.wait_announces_delivered());
  EXPECT_THROW(stack.identity_to_file(*stack.recall(hash), dir / "public"), std::runtime_error);
  std::filesystem::remove_all(dir);
}

TEST(ScriptedReticulum, AnnounceMakesPathIdentityAndAppDataKnown) {
  ScriptedReticulum stack;
  const Bytes hash(16, 0x44);
  EXPECT_FALSE(stack.has_path(hash));
  EXPECT_EQ(stack.recall(hash), nullptr);
  stack.announce("nomadnetwork.node", hash, Bytes{'n'});
  EXPECT_TRUE(stack.has_path(hash));
  ASSERT_NE(stack.recall(hash), nullptr);
  EXPECT_EQ(stack.recall_app_data(hash), Bytes{'n'});
  // The announced node's nomadnetwork.node destination is the announced hash.
  EXPECT_EQ(stack.outbound_destination(stack.recall(hash), "nomadnetwork", "node")->hash(), hash);
}

TEST(ScriptedReticulum, ShuttingDownReleasesScriptThreadsWaitingAtGatesAndRequests) {
  auto gate = std::make_shared<Gate>();
  auto at_gate = std::make_shared<Gate>();
  auto at_request = std::make_shared<Gate>();
  std::atomic<bool> closed_called{false};
  {
    ScriptedReticulum stack;
    ScriptedNode waiting_at_gate;
    waiting_at_gate.destination_hash = Bytes(16, 0x01);
    waiting_at_gate.link = LinkScript{{step::signal(at_gate), step::wait_for(gate), step::close()}, false};
    stack.add_node(waiting_at_gate);
    ScriptedNode waiting_for_request;
    waiting_for_request.destination_hash = Bytes(16, 0x02);
    waiting_for_request.link =
        LinkScript{{step::signal(at_request), step::await_request(std::chrono::seconds(60)), step::close()}, false};
    stack.add_node(waiting_for_request);
    for (std::uint8_t b : {0x01, 0x02}) {
      auto identity = stack.recall(Bytes(16, b));
      stack.open_link(stack.outbound_destination(identity, "nomadnetwork", "node"), nullptr,
                      [&closed_called](LinkPtr) { closed_called = true; });
    }
    ASSERT_TRUE(at_gate->wait());
    ASSERT_TRUE(at_request->wait());
  }  // must not hang: both scripts are released and end there
  EXPECT_FALSE(closed_called.load());
}

TEST(ScriptedReticulum, PagesAnswerByRequestPathAndTheStepAnswersTheRest) {
  ScriptedReticulum stack;
  ScriptedNode node;
  node.destination_hash = Bytes(16, 0x55);
  node.link = LinkScript::answering({ResponseValue::Kind::text, "fallback"});
  node.pages["/page/index.mu"] = ResponseValue{ResponseValue::Kind::bytes, "index"};
  stack.add_node(node);
  auto destination = stack.outbound_destination(stack.recall(node.destination_hash), "nomadnetwork", "node");
  std::mutex mutex;
  std::map<std::string, ResponseValue> answers;
  for (const char* path : {"/page/index.mu", "/page/other.mu"}) {
    stack.open_link(
        destination,
        [&, path = std::string(path)](LinkPtr link) {
          link->request(
              path,
              [&, path](ReceiptPtr receipt) {
                std::lock_guard lock(mutex);
                answers[path] = receipt->response();
              },
              nullptr, 15.0);
        },
        nullptr);
  }
  ASSERT_TRUE(stack.wait_scripts_finished());
  std::lock_guard lock(mutex);
  EXPECT_EQ(answers["/page/index.mu"].data, "index");
  EXPECT_EQ(answers["/page/index.mu"].kind, ResponseValue::Kind::bytes);
  EXPECT_EQ(answers["/page/other.mu"].data, "fallback");
}

}  // namespace
}  // namespace meshlark::mesh::testing
