// The outbound schedule, stepped with a fake clock: how long each method
// keeps trying before its failed callback, what it sends meanwhile, and the
// messages the router refuses outright.
#include <gtest/gtest.h>

#include "rns/packet.h"
#include "router_fixture.h"

namespace meshlark::lxmf {
namespace {

using testing::Outcome;
using testing::Peer;
using testing::Wire;

// The time sits behind a shared_ptr, so a copy of the clock and the functions made by fn() read
// the same atomic. Storing to t therefore moves time for a router that was given fn() earlier.
struct FakeClock {
  std::shared_ptr<std::atomic<double>> t = std::make_shared<std::atomic<double>>(1'800'000'000.0);
  std::function<double()> fn() const {
    auto time = t;
    return [time] { return time->load(); };
  }
};

// With background off, the tests drive the router by hand through jobs, drain and
// process_deferred_stamp, so rounds happen at moments the test picks.
Router::Options stepped() {
  Router::Options options;
  options.background = false;
  options.path_wait = 0.2;
  return options;
}

std::size_t count_sent(const testing::MeshNode& node, rns::PacketType type, const Bytes& destination) {
  std::size_t n = 0;
  for (const Bytes& raw : node.sent()) {
    auto packet = rns::unpack_packet(raw).packet;
    if (packet && packet->packet_type == type && packet->destination_hash == destination) ++n;
  }
  return n;
}

// Steps jobs a second at a time until the failed callback fired; returns the
// seconds it took, or -1 after `limit`.
double run_until_failed(Peer& peer, FakeClock& clock, const Outcome& outcome, double limit) {
  const double start = clock.t->load();
  for (double dt = 0; dt <= limit; dt += 1.0) {
    // The shared clock and the argument of jobs get the same time, so code reading either one sees
    // the same second.
    clock.t->store(start + dt);
    peer.router->jobs(start + dt);
    peer.router->drain();
    if (*outcome.failed > 0) return dt;
  }
  // A timeout lies below the lower bounds of the callers (28 and 40), so their EXPECT_GE fails on
  // it.
  return -1;
}

TEST(RouterSchedule, DirectWithoutAPathFailsAfterFiveAttempts) {
  Wire wire;
  FakeClock clock;
  Peer alice(wire, "Alice", stepped(), clock.fn());
  Peer nobody(wire, "Nobody");
  nobody.node.silent = true;
  auto message = alice.message_to(nobody, "anyone there?", "", Method::direct);
  Outcome outcome(message);
  alice.router->handle_outbound(message);
  // Attempt 1 at once, then one after each 7 s path wait (due once the wait
  // has passed, so at 8, 16, 24 s with one-second rounds); the fifth fails it.
  const double took = run_until_failed(alice, clock, outcome, 120);
  // With the attempts at 0, 8, 16 and 24 s, the fifth falls due at 32 s; the bounds leave 4 s on
  // either side.
  EXPECT_GE(took, 28);
  EXPECT_LE(took, 36);
  EXPECT_EQ(*outcome.failed, 1);
  EXPECT_EQ(*outcome.delivered, 0);
  EXPECT_EQ(count_sent(alice.node, rns::PacketType::link_request, nobody.delivery->hash()), 0u)
      << "no link without a path";
  EXPECT_EQ(alice.router->pending_outbound(), 0u);
}

TEST(RouterSchedule, OpportunisticWithoutAProofFailsAfterItsAttempts) {
  Wire wire;
  FakeClock clock;
  Peer alice(wire, "Alice", stepped(), clock.fn());
  Peer bob(wire, "Bob");
  bob.announce_to(alice);
  // Silenced after the announce and not before, because Alice learns the path from it.
  bob.node.silent = true;  // the path stays, nothing comes back
  auto message = alice.message_to(bob, "hello?", "", Method::opportunistic);
  Outcome outcome(message);
  alice.router->handle_outbound(message);
  const double took = run_until_failed(alice, clock, outcome, 120);
  // Sends at 0 and 10 s, rediscovers the path at 20 s, then keeps asking for
  // it: about 50 s in all, as the reference.
  EXPECT_GE(took, 40);
  EXPECT_LE(took, 65);
  const std::size_t data = count_sent(alice.node, rns::PacketType::data, bob.delivery->hash());
  // The sends at 0 and 10 s make the lower bound of 2; the upper bound allows up to three more
  // while the path is being asked for again.
  EXPECT_GE(data, 2u);
  EXPECT_LE(data, 5u);
  EXPECT_EQ(*outcome.failed, 1);
}

TEST(RouterSchedule, PropagatedWithoutANodeFailsAtOnce) {
  Wire wire;
  Peer alice(wire, "Alice", stepped());
  Peer bob(wire, "Bob");
  auto message = alice.message_to(bob, "via a node", "", Method::propagated);
  Outcome outcome(message);
  // Caught by hand instead of with EXPECT_THROW so that the message text can be compared too;
  // returning normally reaches ADD_FAILURE.
  try {
    alice.router->handle_outbound(message);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Attempt to send propagated message with no outbound propagation node configured");
  }
  alice.router->drain();
  // The caller learns of the failure twice, by the exception and by the failed callback, and the
  // callback must come exactly once.
  EXPECT_EQ(*outcome.failed, 1);
}

TEST(RouterSchedule, PropagatedFailsWhenTheNodeNeverAnswers) {
  Wire wire;
  Peer alice(wire, "Alice", stepped());
  Peer bob(wire, "Bob");
  alice.router->set_outbound_propagation_node(Bytes(16, 0x5a));
  auto message = alice.message_to(bob, "via a silent node", "", Method::propagated);
  Outcome outcome(message);
  alice.router->handle_outbound(message);
  // The return value tells that a job ran, not that it succeeded: it is true here although the
  // message fails.
  EXPECT_TRUE(alice.router->process_deferred_stamp()) << "the stamp job runs and gives up";
  alice.router->drain();
  EXPECT_EQ(*outcome.failed, 1) << "the node's stamp cost stayed unknown";
  EXPECT_EQ(alice.router->pending_outbound(), 0u);
}

TEST(RouterSchedule, AStampOutOfReachFailsItsMessage) {
  Wire wire;
  Router::Options options = stepped();
  options.stamp_search_limit = 0.05;
  Peer alice(wire, "Alice", options);
  testing::MeshNode greedy(wire, "greedy");
  // A recipient announcing the highest cost there is.
  auto identity = rns::Identity::create();
  // One identity makes two destinations with the same names: the in side is registered on the
  // greedy node, the out side below is what Alice addresses. Both have the same hash, so the
  // announced cost applies to her message.
  auto destination = std::make_shared<rns::Destination>(identity, rns::Direction::in, rns::DestinationType::single,
                                                        "lxmf", std::vector<std::string>{"delivery"});
  greedy.transport().register_destination(destination, rns::Bytes{0x93, 0xc0, 0xcc, 0xfe, 0x90}, testing::wall_clock());
  // The message is handed over after Alice can recall the destination, since until then she has
  // not heard the announced cost.
  ASSERT_TRUE(testing::eventually([&] { return alice.node.transport().recall(destination->hash()) != nullptr; }));
  auto recipient = std::make_shared<rns::Destination>(identity, rns::Direction::out, rns::DestinationType::single,
                                                      "lxmf", std::vector<std::string>{"delivery"});
  auto message = std::make_shared<OutgoingMessage>(recipient, alice.delivery, "costly", "", Method::direct);
  Outcome outcome(message);
  alice.router->handle_outbound(message);
  EXPECT_TRUE(alice.router->process_deferred_stamp());
  alice.router->drain();
  EXPECT_EQ(*outcome.failed, 1);
  EXPECT_EQ(alice.router->pending_outbound(), 0u);
}

TEST(RouterSchedule, RefusesMessagesItCannotSend) {
  Wire wire;
  Peer alice(wire, "Alice", stepped());
  Peer bob(wire, "Bob");
  // Each case breaks one rule: the second passes a full hash, yet direct needs the destination
  // itself; the third gives a hash of 15 bytes instead of 16.
  struct Case {
    const char* name;
    OutgoingMessageRef message;
  } cases[] = {
      {"source is another destination",
       std::make_shared<OutgoingMessage>(alice.destination_for(bob), bob.delivery, "x", "", Method::direct)},
      {"direct without a destination",
       std::make_shared<OutgoingMessage>(nullptr, alice.delivery, "x", "", Method::direct, bob.delivery->hash())},
      {"address of the wrong length",
       std::make_shared<OutgoingMessage>(nullptr, alice.delivery, "x", "", Method::propagated, Bytes(15, 1))},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(alice.router->handle_outbound(c.message), std::invalid_argument) << c.name;
  }
  EXPECT_THROW(alice.router->handle_outbound(nullptr), std::invalid_argument);
  EXPECT_EQ(alice.router->pending_outbound(), 0u);
}

}  // namespace
}  // namespace meshlark::lxmf
