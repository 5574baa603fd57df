// What the router does with what it receives: every decryptable packet is
// proven, a message is delivered once (also across a restart), and an
// unverifiable message is delivered all the same, marked as such.
#include <gtest/gtest.h>

#include "lxmf/message.h"
#include "lxmf/single_packets.h"
#include "router_fixture.h"

namespace meshlark::lxmf {
namespace {

using testing::eventually;
using testing::MeshNode;
using testing::Peer;
using testing::Wire;

// A sender without a router: packs messages itself and sends them as single
// packets, counting the proofs that come back.
struct RawSender {
  RawSender(Wire& wire, bool announce) : node(wire, "raw"), identity(rns::Identity::create()) {
    destination = std::make_shared<rns::Destination>(identity, rns::Direction::in, rns::DestinationType::single,
                                                     "lxmf", std::vector<std::string>{"delivery"});
    node.transport().register_destination(destination, std::nullopt, testing::wall_clock());
    if (announce) {
      eventually([&] { return node.transport().announce(destination->hash(), std::nullopt, testing::wall_clock()); });
    }
  }
  Bytes pack(const Peer& to, const std::string& content, const rns::Identity& signer) const {
    MessageContent c{testing::wall_clock(), rns::to_bytes("t"), rns::to_bytes(content), {0x80}};
    return pack_message(to.delivery->hash(), destination->hash(), signer, c).packed;
  }
  void send(const Peer& to, const Bytes& packed, const rns::IdentityRef& encrypt_to = nullptr) {
    const Bytes plaintext(packed.begin() + DESTINATION_LENGTH, packed.end());
    receipts.send(to.delivery->hash(), encrypt_to ? encrypt_to : to.identity, plaintext, std::nullopt,
                  testing::wall_clock() + 60, [this] { ++proofs; });
  }
  MeshNode node;
  rns::IdentityRef identity;
  rns::DestinationRef destination;
  SinglePacketReceipts receipts{node.transport()};
  std::atomic<int> proofs{0};
};

TEST(RouterInbound, ProvesEveryCopyButDeliversAMessageOnce) {
  Wire wire;
  Peer bob(wire, "Bob");
  RawSender sender(wire, true);
  ASSERT_TRUE(eventually([&] { return bob.node.transport().recall(sender.destination->hash()) != nullptr; }));
  const Bytes packed = sender.pack(bob, "said twice", *sender.identity);
  sender.send(bob, packed);
  sender.send(bob, packed);  // another packet (fresh encryption), same message
  ASSERT_TRUE(eventually([&] { return sender.proofs == 2; })) << "both packets proven";
  ASSERT_TRUE(bob.wait_inbound(1));
  bob.router->drain();
  EXPECT_EQ(bob.inbound().size(), 1u);
  EXPECT_TRUE(bob.inbound()[0].signature_validated);
}

TEST(RouterInbound, UnverifiableMessagesAreDeliveredMarked) {
  Wire wire;
  Peer bob(wire, "Bob");
  RawSender known(wire, true);
  RawSender unknown(wire, false);
  ASSERT_TRUE(eventually([&] { return bob.node.transport().recall(known.destination->hash()) != nullptr; }));

  // Signed by another key than the announced one.
  known.send(bob, known.pack(bob, "forged signature", *unknown.identity));
  ASSERT_TRUE(bob.wait_inbound(1));
  // From a sender whose identity was never announced.
  unknown.send(bob, unknown.pack(bob, "never announced", *unknown.identity));
  ASSERT_TRUE(bob.wait_inbound(2));

  auto got = bob.inbound();
  EXPECT_EQ(got[0].content, "forged signature");
  EXPECT_FALSE(got[0].signature_validated);
  ASSERT_TRUE(got[0].source) << "the announced identity is still the source";
  EXPECT_EQ(got[1].content, "never announced");
  EXPECT_FALSE(got[1].signature_validated);
  EXPECT_EQ(got[1].source, nullptr);
  EXPECT_EQ(got[1].source_hash, unknown.destination->hash());
}

TEST(RouterInbound, GarbageIsProvenButNotDeliveredAndOthersKeysAreIgnored) {
  Wire wire;
  Peer bob(wire, "Bob");
  RawSender sender(wire, true);
  sender.send(bob, rns::concat(bob.delivery->hash(), Bytes(120, 0x42)));
  ASSERT_TRUE(eventually([&] { return sender.proofs == 1; })) << "proven before it is parsed";
  // Encrypted to another identity: bob cannot read it, so it gets no proof.
  sender.send(bob, sender.pack(bob, "not for bob's key", *sender.identity), rns::Identity::create());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bob.router->drain();
  EXPECT_EQ(sender.proofs, 1);
  EXPECT_TRUE(bob.inbound().empty());
}

TEST(RouterInbound, DeliveredIdsSurviveARestart) {
  Wire wire;
  RawSender sender(wire, true);
  testing::TempDir storage;
  auto bob_identity = rns::Identity::create();
  auto start = [&](MeshNode& node, std::vector<mesh::InboundMessage>& got, std::mutex& m) {
    auto router = Router::create(node.access(), storage.path(), Peer::fast_options());
    router->register_delivery_identity(bob_identity, "Bob");
    router->register_delivery_callback([&](const mesh::InboundMessage& message) {
      std::lock_guard lock(m);
      got.push_back(message);
    });
    return router;
  };
  Bytes packed;
  {
    MeshNode node(wire, "bob");
    std::mutex m;
    std::vector<mesh::InboundMessage> got;
    auto router = start(node, got, m);
    packed = pack_message(rns::Destination(bob_identity, rns::Direction::out, rns::DestinationType::single, "lxmf",
                                           {"delivery"}).hash(),
                          sender.destination->hash(), *sender.identity,
                          MessageContent{1.0, {}, rns::to_bytes("once"), {0x80}})
                 .packed;
    sender.receipts.send(Bytes(packed.begin(), packed.begin() + 16), bob_identity,
                         ByteView(packed).subspan(DESTINATION_LENGTH), std::nullopt, testing::wall_clock() + 60,
                         [&] { ++sender.proofs; });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return got.size() == 1;
    }));
    router->jobs(testing::wall_clock());  // the round that writes the file
    ASSERT_TRUE(std::filesystem::exists(storage.path() / "local_deliveries"));
  }
  MeshNode node(wire, "bob again");
  std::mutex m;
  std::vector<mesh::InboundMessage> got;
  auto router = start(node, got, m);
  const int before = sender.proofs;
  sender.receipts.send(Bytes(packed.begin(), packed.begin() + 16), bob_identity,
                       ByteView(packed).subspan(DESTINATION_LENGTH), std::nullopt, testing::wall_clock() + 60,
                       [&] { ++sender.proofs; });
  ASSERT_TRUE(eventually([&] { return sender.proofs == before + 1; }));
  router->drain();
  std::lock_guard lock(m);
  EXPECT_TRUE(got.empty()) << "the restarted router remembers the message";
}

}  // namespace
}  // namespace meshlark::lxmf
