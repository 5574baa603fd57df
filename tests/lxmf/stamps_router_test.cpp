// The router's stamp jobs: cancelling a message whose stamp is being made,
// or that waits behind one, and stopping the router in the middle of a search.
#include <gtest/gtest.h>

#include <chrono>

#include "lxmf/stamps.h"
#include "propagation_node_fixture.h"
#include "router_fixture.h"

namespace meshlark::lxmf {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// A node announcing cost 40: a search for its stamp outlasts any test.
struct UnreachableNode {
  Wire wire;
  ScriptedPropagationNode node{wire, 40};
  Peer alice{wire, "Alice"};
  Peer bob{wire, "Bob"};
  UnreachableNode() {
    bob.announce_to(alice);
    alice.router->set_outbound_propagation_node(node.hash());
  }
  OutgoingMessageRef propagated(const std::string& content) {
    return alice.message_to(bob, content, "", Method::propagated);
  }
};

TEST(StampJobs, CancellingEndsTheSearchAndOnlyThatMessage) {
  UnreachableNode mesh;
  auto searched = mesh.propagated("first, being stamped");
  auto waiting = mesh.propagated("second, waiting behind it");
  auto kept = mesh.propagated("third, kept");
  Outcome searched_outcome(searched), waiting_outcome(waiting), kept_outcome(kept);
  for (const auto& message : {searched, waiting, kept}) mesh.alice.router->handle_outbound(message);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first search is under way

  mesh.alice.router->cancel_outbound(waiting);
  ASSERT_TRUE(waiting_outcome.wait_failed(5)) << "a queued message leaves at once";
  EXPECT_EQ(mesh.alice.router->pending_outbound(), 2u);

  const auto start = Clock::now();
  mesh.alice.router->cancel_outbound(searched);
  ASSERT_TRUE(searched_outcome.wait_failed(5));
  // The stamp thread moves on to the third message once the search has ended.
  EXPECT_TRUE(eventually([&] { return mesh.alice.router->pending_outbound() == 1u; }, 5));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(mesh.alice.router->outbound_state(*kept), State::outbound);

  mesh.alice.router->cancel_outbound(searched);  // again: nothing more happens
  mesh.alice.router->cancel_outbound(mesh.propagated("never handed over"));
  mesh.alice.router->drain();
  EXPECT_EQ(*searched_outcome.failed, 1);
  EXPECT_EQ(*waiting_outcome.failed, 1);
  EXPECT_EQ(*kept_outcome.failed, 0);
  EXPECT_EQ(*searched_outcome.delivered + *waiting_outcome.delivered + *kept_outcome.delivered, 0);
  EXPECT_EQ(mesh.node.stored(), 0u);
}

TEST(StampJobs, StoppingTheRouterEndsARunningSearch) {
  UnreachableNode mesh;
  auto message = mesh.propagated("stamped while the program stops");
  mesh.alice.router->handle_outbound(message);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  mesh.alice.router.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace meshlark::lxmf
