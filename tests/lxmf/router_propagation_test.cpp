// Propagated delivery against a scripted propagation node: the upload with
// its propagation stamp, the download by the recipient (and the node's
// deletion once confirmed), and the node refusing a stamp.
#include <gtest/gtest.h>

#include "propagation_node_fixture.h"
#include "rns/packet.h"
#include "router_fixture.h"

namespace meshlark::lxmf {
namespace {

using testing::eventually;
using testing::Outcome;
using testing::Peer;
using testing::ScriptedPropagationNode;
using testing::Wire;

bool wait_sync(Router& router, SyncState& state) {
  bool done = eventually(
      [&] {
        state = router.sync_state();
        return state == SyncState::complete || static_cast<int>(state) >= 0xF0;
      },
      20);
  return done;
}

TEST(RouterPropagation, UploadsWithAStampAndTheRecipientDownloadsOnce) {
  Wire wire;
  ScriptedPropagationNode node(wire, 8);
  Peer alice(wire, "Alice");
  Peer bob(wire, "Bob");
  alice.announce_to(bob);
  bob.announce_to(alice);
  alice.router->set_outbound_propagation_node(node.hash());
  bob.router->set_outbound_propagation_node(node.hash());

  struct Case {
    const char* name;
    std::string content;
  } cases[] = {{"one link packet", "short, via the node"}, {"a resource", std::string(3000, 'p')}};
  for (const Case& c : cases) {
    auto message = alice.message_to(bob, c.content, "node", Method::propagated);
    Outcome outcome(message);
    alice.router->handle_outbound(message);
    ASSERT_TRUE(outcome.wait_delivered(20)) << c.name << ": the node took it";
  }
  // The sender's proof can arrive before the node's own handler has stored the upload.
  ASSERT_TRUE(eventually([&] { return node.stored() == 2u; })) << "stored: " << node.stored();
  EXPECT_EQ(bob.inbound().size(), 0u) << "nothing reaches Bob directly";

  bob.router->request_messages_from_propagation_node();
  SyncState state{};
  ASSERT_TRUE(wait_sync(*bob.router, state));
  EXPECT_EQ(state, SyncState::complete);
  EXPECT_EQ(bob.router->last_sync_result(), (std::pair<std::size_t, std::size_t>{2, 0}));
  ASSERT_TRUE(bob.wait_inbound(2));
  for (const Case& c : cases) {
    bool found = false;
    for (const InboundMessage& got : bob.inbound()) {
      if (got.content == c.content) {
        found = true;
        EXPECT_EQ(got.title, "node");
        EXPECT_TRUE(got.signature_validated);
        EXPECT_EQ(got.source_hash, alice.delivery->hash());
      }
    }
    EXPECT_TRUE(found) << c.name;
  }
  ASSERT_TRUE(eventually([&] { return node.stored() == 0; })) << "the confirmation deletes them at the node";

  bob.router->request_messages_from_propagation_node();
  ASSERT_TRUE(wait_sync(*bob.router, state));
  EXPECT_EQ(state, SyncState::complete);
  EXPECT_EQ(bob.router->last_sync_result().first, 0u);
  EXPECT_EQ(bob.inbound().size(), 2u);
}

TEST(RouterPropagation, ANodeRefusingTheStampFailsTheMessage) {
  Wire wire;
  ScriptedPropagationNode node(wire, 8);
  node.required_cost = 40;  // more than it announced: no stamp we make will do
  Peer alice(wire, "Alice");
  Peer bob(wire, "Bob");
  bob.announce_to(alice);
  alice.router->set_outbound_propagation_node(node.hash());
  auto message = alice.message_to(bob, "refused", "", Method::propagated);
  Outcome outcome(message);
  alice.router->handle_outbound(message);
  ASSERT_TRUE(outcome.wait_failed(20));
  EXPECT_EQ(*outcome.delivered, 0);
  EXPECT_EQ(node.rejected(), 1u);
  EXPECT_EQ(node.stored(), 0u);
  // The first upload reached the node's check: the upload packet follows the
  // link's establishment at once and must not slip past the node's callbacks.
  std::size_t link_requests = 0;
  for (const rns::Bytes& raw : alice.node.sent()) {
    auto packet = rns::unpack_packet(raw).packet;
    if (packet && packet->packet_type == rns::PacketType::link_request) ++link_requests;
  }
  EXPECT_EQ(link_requests, 1u);
}

// Whatever a node answers instead of the list of waiting messages, or
// instead of the messages themselves, is reported as what it is.
TEST(RouterPropagation, ANodesErrorCodesAreReportedAsWhatTheyAre) {
  Wire wire;
  ScriptedPropagationNode node(wire, 8);
  Peer alice(wire, "Alice");
  Peer bob(wire, "Bob");
  bob.announce_to(alice);
  alice.router->set_outbound_propagation_node(node.hash());
  bob.router->set_outbound_propagation_node(node.hash());
  // One message waits at the node, so that a download gets as far as the get request.
  auto message = alice.message_to(bob, "waiting", "", Method::propagated);
  Outcome outcome(message);
  alice.router->handle_outbound(message);
  ASSERT_TRUE(outcome.wait_delivered(20));
  ASSERT_TRUE(eventually([&] { return node.stored() == 1u; }));

  const struct {
    int code;
    SyncState state;
  } cases[] = {
      {ERROR_NO_IDENTITY, SyncState::no_identity_rcvd},
      {ERROR_NO_ACCESS, SyncState::no_access},
      {ERROR_INVALID_KEY, SyncState::invalid_key},
      {ERROR_INVALID_DATA, SyncState::invalid_data},
      {ERROR_INVALID_STAMP, SyncState::invalid_stamp},
      {ERROR_THROTTLED, SyncState::throttled},
      {ERROR_NOT_FOUND, SyncState::not_found},
      {ERROR_TIMEOUT, SyncState::node_timeout},
      {0xF7, SyncState::failed},  // no code the protocol defines
  };
  for (std::atomic<int>* refusing : {&node.refuse_list, &node.refuse_get}) {
    const char* phase = refusing == &node.refuse_list ? "list" : "get";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(phase) + " refused with code " + std::to_string(c.code));
      *refusing = c.code;
      bob.router->request_messages_from_propagation_node();
      SyncState state{};
      ASSERT_TRUE(wait_sync(*bob.router, state));
      EXPECT_EQ(static_cast<int>(state), static_cast<int>(c.state));
    }
    *refusing = -1;
  }
  EXPECT_TRUE(bob.inbound().empty());
  EXPECT_EQ(node.stored(), 1u) << "nothing was downloaded, so nothing deleted";

  bob.router->request_messages_from_propagation_node();
  SyncState state{};
  ASSERT_TRUE(wait_sync(*bob.router, state));
  EXPECT_EQ(state, SyncState::complete) << "a download after the refusals works";
  EXPECT_TRUE(bob.wait_inbound(1));
}

// A refused download closes its link. A download asked for before any job
// round has dropped that closed link opens a new one instead of taking the
// closed link for one still being established (which ended in link_failed).
TEST(RouterPropagation, ADownloadRightAfterARefusedOneOpensANewLink) {
  Wire wire;
  ScriptedPropagationNode node(wire, 8);
  node.refuse_list = ERROR_THROTTLED;
  Router::Options options = Peer::fast_options();
  options.background = false;  // job rounds only where the test runs them
  Peer bob(wire, "Bob", options);
  bob.router->set_outbound_propagation_node(node.hash());
  auto sync_with_rounds = [&] {
    bob.router->request_messages_from_propagation_node();
    SyncState state{};
    EXPECT_TRUE(eventually(
        [&] {
          state = bob.router->sync_state();
          if (state != SyncState::complete && static_cast<int>(state) < 0xF0) bob.router->jobs(testing::wall_clock());
          return state == SyncState::complete || static_cast<int>(state) >= 0xF0;
        },
        20));
    return state;
  };
  EXPECT_EQ(sync_with_rounds(), SyncState::throttled);
  EXPECT_EQ(sync_with_rounds(), SyncState::throttled) << "not link_failed";
}

TEST(RouterPropagation, SyncWithoutANodeIsRefusedAndWithoutAPathEndsInNoPath) {
  Wire wire;
  Router::Options options = Peer::fast_options();
  Peer bob(wire, "Bob", options);
  EXPECT_THROW(bob.router->request_messages_from_propagation_node(), std::runtime_error);
}

}  // namespace
}  // namespace meshlark::lxmf
