#include "mesh/testing/scripted_reticulum.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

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

TEST(ScriptedReticulum, ShuttingDownReleasesScriptsWaitingAtGatesAndRequests) {
  auto gate = std::make_shared<Gate>();
  bool closed_called = false;
  {
    ScriptedReticulum stack;
    ScriptedNode waiting_at_gate;
    waiting_at_gate.destination_hash = Bytes(16, 0x01);
    waiting_at_gate.link = LinkScript{{step::wait_for(gate), step::close()}, false};
    stack.add_node(waiting_at_gate);
    ScriptedNode waiting_for_request;
    waiting_for_request.destination_hash = Bytes(16, 0x02);
    waiting_for_request.link = LinkScript{{step::establish(), step::await_request(std::chrono::seconds(60))}, false};
    stack.add_node(waiting_for_request);
    for (std::uint8_t b : {0x01, 0x02}) {
      auto identity = stack.recall(Bytes(16, b));
      stack.open_link(stack.outbound_destination(identity, "nomadnetwork", "node"), nullptr,
                      [&closed_called](LinkPtr) { closed_called = true; });
    }
  }  // must not hang
  EXPECT_TRUE(gate->is_open());
  EXPECT_FALSE(closed_called);
}

}  // namespace
}  // namespace meshlark::mesh::testing
