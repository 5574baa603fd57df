// Our LXMF router behind the seam (StackLXMRouter): an app message becomes
// the router's outgoing message and its outcome comes back to the app
// message, once; cancelling maps to the same outgoing message; received
// messages reach the app with the sender's destination; identities and
// destinations the stack adapters did not make are refused.
#include "mesh/stack_lxmf_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "lxmf/router_fixture.h"
#include "mesh/stack_destination.h"
#include "mesh/stack_identity.h"

namespace meshlark::mesh {
namespace {

using lxmf::testing::eventually;
using lxmf::testing::Peer;

// How often each outcome of an app message was reported.
struct AppOutcome {
  explicit AppOutcome(const LXMessagePtr& message) {
    auto d = delivered, f = failed;
    message->register_delivery_callback([d](LXMessage&) { ++*d; });
    message->register_failed_callback([f](LXMessage&) { ++*f; });
  }
  std::shared_ptr<std::atomic<int>> delivered = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> failed = std::make_shared<std::atomic<int>>(0);
};

// What the app holds of a peer: its router and its delivery destination, through the seam.
LXMessagePtr app_message(Peer& from, const Peer& to, const std::string& content, const std::string& title) {
  return std::make_shared<LXMessage>(wrap_destination(from.destination_for(to)), wrap_destination(from.delivery),
                                     content, title, LXMessage::DIRECT);
}

TEST(StackLXMRouter, AnAppMessageArrivesWithItsSenderAndReportsDeliveryOnce) {
  lxmf::testing::Wire wire;
  Peer alice(wire, "Alice"), bob(wire, "Bob");
  StackLXMRouter alice_seam(alice.router), bob_seam(bob.router);
  std::mutex mutex;
  std::vector<InboundMessage> got;  // guarded by mutex
  bob_seam.register_delivery_callback([&](const InboundMessage& message) {
    std::lock_guard lock(mutex);
    got.push_back(message);
  });
  alice.announce_to(bob);
  bob.announce_to(alice);

  auto message = app_message(alice, bob, "Hello through the seam", "Greeting");
  AppOutcome outcome(message);
  alice_seam.handle_outbound(message);
  ASSERT_TRUE(eventually([&] { return *outcome.delivered == 1; }, 15));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return got.size() == 1;
  }));
  alice.router->drain();
  EXPECT_EQ(*outcome.delivered, 1);
  EXPECT_EQ(*outcome.failed, 0);

  std::lock_guard lock(mutex);
  const InboundMessage& inbound = got[0];
  EXPECT_EQ(inbound.content, "Hello through the seam");
  EXPECT_EQ(inbound.title, "Greeting");
  EXPECT_EQ(inbound.source_hash, alice.delivery->hash());
  ASSERT_NE(inbound.source, nullptr);
  EXPECT_EQ(inbound.source->hash(), alice.delivery->hash());
  EXPECT_NE(stack_destination(inbound.source), nullptr) << "the sender's destination maps back to the stack's";
  EXPECT_TRUE(inbound.signature_validated);
  EXPECT_TRUE(inbound.timestamp.has_value());
  EXPECT_EQ(inbound.hash.size(), 32u);
}

TEST(StackLXMRouter, CancellingAnAppMessageCancelsItsOutgoingMessageOnce) {
  lxmf::testing::Wire wire;
  Peer alice(wire, "Alice"), nobody(wire, "Nobody");
  nobody.node.silent = true;
  StackLXMRouter seam(alice.router);
  auto waiting = app_message(alice, nobody, "anyone there?", "");
  auto kept = app_message(alice, nobody, "still trying", "");
  AppOutcome waiting_outcome(waiting), kept_outcome(kept);
  seam.handle_outbound(waiting);
  seam.handle_outbound(kept);
  ASSERT_EQ(alice.router->pending_outbound(), 2u);

  seam.cancel_outbound(waiting);
  ASSERT_TRUE(eventually([&] { return *waiting_outcome.failed == 1; }, 5));
  EXPECT_EQ(alice.router->pending_outbound(), 1u) << "only the cancelled message leaves";
  seam.cancel_outbound(waiting);  // again: nothing more happens
  seam.cancel_outbound(app_message(alice, nobody, "never handed over", ""));
  alice.router->drain();
  EXPECT_EQ(*waiting_outcome.failed, 1);
  EXPECT_EQ(*kept_outcome.failed, 0);
  EXPECT_EQ(*waiting_outcome.delivered + *kept_outcome.delivered, 0);
  EXPECT_EQ(alice.router->pending_outbound(), 1u);
}

TEST(StackLXMRouter, IdentitiesAndDestinationsFromElsewhereAreRefused) {
  struct Foreign : Identity, Destination {
    Bytes hash() const override { return Bytes(16, 0x42); }
    bool validate(const Bytes&, const Bytes&) const override { return false; }
  };
  lxmf::testing::Wire wire;
  Peer alice(wire, "Alice"), bob(wire, "Bob");
  StackLXMRouter seam(alice.router);
  auto foreign = std::make_shared<Foreign>();
  EXPECT_THROW(seam.register_delivery_identity(std::static_pointer_cast<const Identity>(foreign), "Eve"),
               std::invalid_argument);
  EXPECT_EQ(seam.register_delivery_identity(wrap_identity(alice.identity), "Alice again"), nullptr)
      << "one delivery identity per router";

  struct Case {
    const char* what;
    DestinationPtr destination;
    DestinationPtr source;
  };
  const Case cases[] = {
      {"foreign recipient", std::static_pointer_cast<const Destination>(foreign), wrap_destination(alice.delivery)},
      {"foreign source", wrap_destination(alice.destination_for(bob)),
       std::static_pointer_cast<const Destination>(foreign)},
      {"no source", wrap_destination(alice.destination_for(bob)), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto message = std::make_shared<LXMessage>(c.destination, c.source, "x", "", LXMessage::DIRECT);
    AppOutcome outcome(message);
    EXPECT_THROW(seam.handle_outbound(message), std::invalid_argument);
    alice.router->drain();
    EXPECT_EQ(*outcome.delivered + *outcome.failed, 0);
  }
  EXPECT_EQ(alice.router->pending_outbound(), 0u);
}

// The router's download states fold into the seam's six; its error states
// become the failure the app explains, and a finished download counts only
// the messages that were new.
TEST(PropagationSyncOf, EveryRouterStateHasItsPlace) {
  using S = lxmf::SyncState;
  using State = PropagationSync::State;
  using Failure = PropagationSync::Failure;
  const struct {
    S router;
    State state;
    Failure failure;
  } cases[] = {
      {S::idle, State::idle, Failure::none},
      {S::path_requested, State::path, Failure::none},
      {S::link_establishing, State::connecting, Failure::none},
      {S::link_established, State::connecting, Failure::none},
      {S::request_sent, State::receiving, Failure::none},
      {S::receiving, State::receiving, Failure::none},
      {S::response_received, State::receiving, Failure::none},
      {S::complete, State::done, Failure::none},
      {S::no_path, State::failed, Failure::no_path},
      {S::link_failed, State::failed, Failure::link_failed},
      {S::transfer_failed, State::failed, Failure::transfer_failed},
      {S::no_identity_rcvd, State::failed, Failure::no_identity},
      {S::no_access, State::failed, Failure::no_access},
      {S::invalid_key, State::failed, Failure::refused},
      {S::invalid_data, State::failed, Failure::refused},
      {S::invalid_stamp, State::failed, Failure::refused},
      {S::not_found, State::failed, Failure::refused},
      {S::throttled, State::failed, Failure::throttled},
      {S::node_timeout, State::failed, Failure::node_timeout},
      {S::failed, State::failed, Failure::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.router));
    PropagationSync sync = propagation_sync_of(c.router, {5, 2});
    EXPECT_EQ(sync.state, c.state);
    EXPECT_EQ(sync.failure, c.failure);
    EXPECT_EQ(sync.received, c.state == State::done ? 3u : 0u);
    EXPECT_EQ(sync.duplicates, c.state == State::done ? 2u : 0u);
  }
}

}  // namespace
}  // namespace meshlark::mesh
