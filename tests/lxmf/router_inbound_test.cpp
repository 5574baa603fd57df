// What the router does with what it receives: every decryptable packet is
// proven, a message is delivered once (also across a restart), a forgery in
// a known sender's name is dropped, and an unverifiable message is
// delivered all the same, marked as such.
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
    destination = std::make_shared<rns::Destination>(identity, rns::Direction::in, rns::DestinationType::single, "lxmf",
                                                     std::vector<std::string>{"delivery"});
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

// A signature that fails against the sender's announced identity is a
// forgery: dropped, reported, and its id is not remembered, so the genuine
// message with the same id still gets through. A sender never announced
// cannot be checked: its message is delivered unvalidated, with the
// signature and what it covers for a check once its identity is known.
TEST(RouterInbound, ForgeriesAreDroppedAndUnverifiableMessagesDeliveredMarked) {
  Wire wire;
  Peer bob(wire, "Bob");
  std::mutex mutex;
  std::vector<DroppedMessage> dropped;  // guarded by mutex
  bob.router->register_dropped_callback([&](const DroppedMessage& message) {
    std::lock_guard lock(mutex);
    dropped.push_back(message);
  });
  auto dropped_count = [&] {
    std::lock_guard lock(mutex);
    return dropped.size();
  };
  RawSender known(wire, true);
  RawSender unknown(wire, false);
  ASSERT_TRUE(eventually([&] { return bob.node.transport().recall(known.destination->hash()) != nullptr; }));

  // One message twice: signed by another key than the announced one, then genuine.
  const MessageContent content{testing::wall_clock(), rns::to_bytes("t"), rns::to_bytes("forged signature"), {0x80}};
  const PackedMessage forged =
      pack_message(bob.delivery->hash(), known.destination->hash(), *unknown.identity, content);
  const PackedMessage genuine = pack_message(bob.delivery->hash(), known.destination->hash(), *known.identity, content);
  ASSERT_EQ(forged.message_id, genuine.message_id);
  known.send(bob, forged.packed);
  ASSERT_TRUE(eventually([&] { return dropped_count() == 1; }));
  known.send(bob, genuine.packed);
  ASSERT_TRUE(bob.wait_inbound(1));
  // From a sender whose identity was never announced.
  unknown.send(bob, unknown.pack(bob, "never announced", *unknown.identity));
  ASSERT_TRUE(bob.wait_inbound(2));
  bob.router->drain();

  auto got = bob.inbound();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].content, "forged signature");
  EXPECT_TRUE(got[0].signature_validated) << "the genuine copy, not shut out by the forgery's id";
  EXPECT_EQ(got[0].hash, genuine.message_id);
  ASSERT_EQ(dropped_count(), 1u);
  EXPECT_EQ(dropped[0].source_hash, known.destination->hash());
  EXPECT_EQ(dropped[0].hash, forged.message_id);
  EXPECT_EQ(dropped[0].reason, DroppedMessage::Reason::signature_invalid);

  EXPECT_EQ(got[1].content, "never announced");
  EXPECT_FALSE(got[1].signature_validated);
  EXPECT_EQ(got[1].source, nullptr);
  EXPECT_EQ(got[1].source_hash, unknown.destination->hash());
  EXPECT_TRUE(unknown.identity->verify(got[1].signature, got[1].signed_part)) << "checkable once the sender is known";
  EXPECT_FALSE(known.identity->verify(got[1].signature, got[1].signed_part));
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
  auto start = [&](MeshNode& node, std::vector<InboundMessage>& got, std::mutex& m) {
    auto router = Router::create(node.access(), storage.path(), Peer::fast_options());
    router->register_delivery_identity(bob_identity, "Bob");
    router->register_delivery_callback([&](const InboundMessage& message) {
      std::lock_guard lock(m);
      got.push_back(message);
    });
    return router;
  };
  Bytes packed;
  {
    MeshNode node(wire, "bob");
    std::mutex m;
    std::vector<InboundMessage> got;
    auto router = start(node, got, m);
    packed = pack_message(
                 rns::Destination(bob_identity, rns::Direction::out, rns::DestinationType::single, "lxmf", {"delivery"})
                     .hash(),
                 sender.destination->hash(), *sender.identity, MessageContent{1.0, {}, rns::to_bytes("once"), {0x80}})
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
  std::vector<InboundMessage> got;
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
