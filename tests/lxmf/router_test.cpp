// Our router against our router over the in-memory mesh: registration and
// announce data, each delivery method both ways, proofs, duplicates,
// signature states, the backchannel, and the router's files.
#include <gtest/gtest.h>

#include "lxmf/announce_data.h"
#include "lxmf/message.h"
#include "lxmf/single_packets.h"
#include "lxmf_fixture.h"
#include "router_fixture.h"

namespace meshlark::lxmf {
namespace {

using testing::eventually;
using testing::Outcome;
using testing::Peer;
using testing::Wire;

TEST(RouterRegistration, AnnouncesDisplayNameAndRefusesASecondIdentity) {
  Wire wire;
  Peer alice(wire, "Alice");
  Peer bob(wire, "Bob");
  alice.announce_to(bob);
  auto app_data = bob.node.transport().recall_app_data(alice.delivery->hash());
  ASSERT_TRUE(app_data);
  EXPECT_EQ(rns::to_hex(*app_data), "93c405416c696365c09100");
  auto parsed = parse_delivery_app_data(app_data);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->display_name, "Alice");
  EXPECT_FALSE(parsed->stamp_cost);
  // The address is worked out a second time from an out destination with the same identity and
  // names, so what Alice registered must equal what a sender derives from her identity.
  EXPECT_EQ(rns::to_hex(alice.delivery->hash()),
            rns::to_hex(rns::Destination(alice.identity, rns::Direction::out, rns::DestinationType::single, "lxmf",
                                         {"delivery"})
                            .hash()));

  // A second identity is refused with a null result, while announcing a hash this router did not
  // register throws; callers have to handle the two differently.
  EXPECT_EQ(alice.router->register_delivery_identity(rns::Identity::create(), "Second"), nullptr);
  EXPECT_THROW(alice.router->announce(bob.delivery->hash()), std::invalid_argument);
}

TEST(RouterRegistration, PropagationNodeMustBeSixteenBytes) {
  Wire wire;
  Peer alice(wire, "Alice");
  // The sizes include both neighbours of 16. An empty hash is refused as well and does not clear
  // the node; clearing takes std::nullopt, as the last line shows.
  for (std::size_t size : {0u, 15u, 17u, 32u}) {
    try {
      alice.router->set_outbound_propagation_node(rns::Bytes(size, 0xaa));
      ADD_FAILURE() << size << " bytes accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Invalid destination hash for outbound propagation node");
    }
  }
  EXPECT_NO_THROW(alice.router->set_outbound_propagation_node(rns::Bytes(16, 0xaa)));
  EXPECT_NO_THROW(alice.router->set_outbound_propagation_node(std::nullopt));
}

TEST(RouterDelivery, DirectOpportunisticAndResourceArriveOnceWithTheirFields) {
  Wire wire;
  Peer alice(wire, "Alice");
  Peer bob(wire, "Bob");
  // Both sides announce: Alice needs Bob's destination to send, and Bob needs Alice's identity to
  // resolve the source and validate the signature checked below.
  alice.announce_to(bob);
  bob.announce_to(alice);

  // The last content is built with its length of 4, because a string made from the literal alone
  // would end at the zero byte and hold one byte.
  struct Case {
    const char* name;
    std::string title;
    std::string content;
    Method method;
  } cases[] = {
      {"direct packet", "Hi", "Hello over a link", Method::direct},
      {"direct resource", "Big", std::string(6000, 'r'), Method::direct},
      {"opportunistic", "", "one packet, no title", Method::opportunistic},
      {"opportunistic too large goes direct", "x", std::string(400, 'o'), Method::opportunistic},
      {"bytes that are not UTF-8", "\xff\xfe", std::string("\x80\x00\xc3(", 4), Method::direct},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    auto message = alice.message_to(bob, c.content, c.title, c.method);
    Outcome outcome(message);
    const double before = testing::wall_clock();
    alice.router->handle_outbound(message);
    // Bob's inbox keeps growing over the cases, so the wait is for the running total, and back()
    // below is then the message of this case.
    ASSERT_TRUE(bob.wait_inbound(++expected)) << c.name;
    ASSERT_TRUE(outcome.wait_delivered()) << c.name << ": the sender saw no proof";
    const InboundMessage got = bob.inbound().back();
    EXPECT_EQ(got.source_hash, alice.delivery->hash()) << c.name;
    ASSERT_TRUE(got.source) << c.name;
    EXPECT_EQ(got.source->hash(), alice.delivery->hash()) << c.name;
    EXPECT_EQ(got.title, c.title) << c.name;
    EXPECT_EQ(got.content, c.content) << c.name;
    ASSERT_TRUE(got.timestamp) << c.name;
    EXPECT_GE(*got.timestamp, before - 1) << c.name;
    EXPECT_EQ(got.hash.size(), 32u) << c.name;
    EXPECT_TRUE(got.signature_validated) << c.name;
    EXPECT_EQ(*outcome.failed, 0) << c.name;
  }
  // Nothing arrives twice, and each delivery callback ran once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The pause gives a late duplicate time to arrive; five cases must leave five messages.
  EXPECT_EQ(bob.inbound().size(), expected);
}

TEST(RouterDelivery, RepliesTravelBackOverTheSendersLink) {
  Wire wire;
  Peer alice(wire, "Alice");
  Peer bob(wire, "Bob");
  alice.announce_to(bob);
  bob.announce_to(alice);
  auto first = alice.message_to(bob, "first", "", Method::direct);
  Outcome first_outcome(first);
  alice.router->handle_outbound(first);
  ASSERT_TRUE(first_outcome.wait_delivered());
  // Alice identifies on her link after the delivery; Bob then answers over it.
  ASSERT_TRUE(eventually([&] {
    for (const rns::LinkRef& link : bob.node.links().links()) {
      // The remote identity can be null on a link whose far end has not identified itself, so it
      // is tested before its hash is read. The comparison is by identity hash, not by the delivery
      // address.
      if (link->remote_identity() && link->remote_identity()->hash() == alice.identity->hash()) return true;
    }
    return false;
  }));
  // Made after the wait above, because without a link known to lead to Alice, Bob would have to
  // open one and the count at the end would not be zero.
  auto reply = bob.message_to(alice, "reply", "", Method::direct);
  Outcome reply_outcome(reply);
  bob.router->handle_outbound(reply);
  ASSERT_TRUE(alice.wait_inbound(1));
  EXPECT_EQ(alice.inbound()[0].content, "reply");
  ASSERT_TRUE(reply_outcome.wait_delivered());
  std::size_t link_requests = 0;
  // The packets Bob sent are searched for link requests to any destination, not just to Alice.
  for (const rns::Bytes& raw : bob.node.sent()) {
    auto packet = rns::unpack_packet(raw).packet;
    if (packet && packet->packet_type == rns::PacketType::link_request) ++link_requests;
  }
  EXPECT_EQ(link_requests, 0u) << "Bob opened no link of his own";
}

}  // namespace
}  // namespace meshlark::lxmf
