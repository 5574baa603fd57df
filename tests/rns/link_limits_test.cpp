// Link requests from anyone to an own destination: at most
// max_inbound_links are open at once; a new request displaces the oldest
// link still in its handshake, never one in use. On one link: a bounded
// number of resources arriving at once, a bounded number of packets held
// before the destination has set the link up.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "link_fixture.h"
#include "rns/hash.h"
#include "rns/link_manager.h"
#include "rns/request_codec.h"

namespace meshlark::rns {
namespace {

struct Recorder : Interface {
  bool send(ByteView raw) override {
    sent.emplace_back(raw.begin(), raw.end());
    return true;
  }
  std::string name() const override { return "recorder"; }
  std::vector<Bytes> sent;
};

class InboundLinkLimit : public ::testing::Test {
 protected:
  struct Peer {
    LinkRef link;
    std::deque<Bytes> outbox;  // what the peer's link sent, not yet delivered
  };

  void SetUp() override {
    auto post = [this](std::function<void()> task) { callbacks.push_back(std::move(task)); };
    transport = std::make_unique<Transport>(log, post);
    LinkManager::Options options;
    options.max_inbound_links = 3;
    links = std::make_unique<LinkManager>(
        *transport, post, [this] { return now; }, log, options);
    transport->attached(&wire, now);
    identity = Identity::create();
    node = std::make_shared<Destination>(identity, Direction::in, DestinationType::single, "nomadnetwork",
                                         std::vector<std::string>{"node"});
    transport->register_destination(node, to_bytes("Node"), now);
    links->serve(node);
  }
  void TearDown() override {
    links->close_all(now);
    run_callbacks();
  }

  void run_callbacks() {
    while (!callbacks.empty()) {
      auto task = std::move(callbacks.front());
      callbacks.pop_front();
      task();
    }
  }

  // A link request from a fresh initiator, as another program would send it.
  Peer& request_link() {
    auto target =
        std::make_shared<Destination>(Identity::from_public_key(identity->public_key()), Direction::out,
                                      DestinationType::single, "nomadnetwork", std::vector<std::string>{"node"});
    peers.push_back(std::make_unique<Peer>());
    Peer& peer = *peers.back();
    LinkEnvironment env;
    env.send = [&peer](const Packet& packet) {
      peer.outbox.push_back(packet.pack());
      return true;
    };
    env.post = [](std::function<void()>) {};
    env.clock = [this] { return now; };
    env.log = &log;
    peer.link = Link::create_initiator(env, target, {});
    peer.link->send_request(now);
    deliver(peer);
    return peer;
  }

  void deliver(Peer& peer) {
    while (!peer.outbox.empty()) {
      Bytes raw = std::move(peer.outbox.front());
      peer.outbox.pop_front();
      transport->inbound(raw, now);
      run_callbacks();
    }
  }

  // Completes the peer's handshake: the proof the stack sent reaches it,
  // and its RTT packet comes back.
  void complete(Peer& peer) {
    for (const Bytes& raw : wire.sent) {
      auto packet = unpack_packet(raw).packet;
      if (packet && packet->destination_hash == peer.link->link_id()) peer.link->receive(*packet, now);
    }
    deliver(peer);
    ASSERT_EQ(peer.link->state(), LinkState::active);
  }

  std::size_t proofs() const {
    std::size_t n = 0;
    for (const Bytes& raw : wire.sent) {
      auto packet = unpack_packet(raw).packet;
      n += packet && packet->packet_type == PacketType::proof && packet->context == context::LRPROOF;
    }
    return n;
  }

  std::vector<LinkState> states() const {
    std::vector<LinkState> out;
    for (const auto& link : links->links()) out.push_back(link->state());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::size_t open_links() const {
    std::size_t n = 0;
    for (const auto& link : links->links()) n += link->state() != LinkState::closed;
    return n;
  }

  Logger log{[](LogLevel, const std::string&) {}, LogLevel::debug};
  double now = 1'700'000'000.0;
  Recorder wire;
  std::deque<std::function<void()>> callbacks;
  std::unique_ptr<Transport> transport;
  std::unique_ptr<LinkManager> links;
  IdentityRef identity;
  DestinationRef node;
  std::vector<std::unique_ptr<Peer>> peers;
};

TEST_F(InboundLinkLimit, ANewRequestDisplacesTheOldestHandshakeNobodyCompleted) {
  for (int i = 0; i < 5; ++i) {
    request_link();
    now += 1;
  }
  EXPECT_EQ(proofs(), 5u);
  EXPECT_EQ(open_links(), 3u);
  links->jobs(now);  // the displaced links leave the manager
  EXPECT_EQ(links->links().size(), 3u);
  // The survivors are the three latest: each can still complete.
  for (int i = 2; i < 5; ++i) complete(*peers[static_cast<std::size_t>(i)]);
  EXPECT_EQ(states(), std::vector<LinkState>(3, LinkState::active));
}

TEST_F(InboundLinkLimit, LinksInUseAreNeverDisplaced) {
  for (int i = 0; i < 3; ++i) complete(request_link());
  for (int i = 0; i < 4; ++i) request_link();
  EXPECT_EQ(proofs(), 3u);
  EXPECT_EQ(states(), std::vector<LinkState>(3, LinkState::active));
  // Once one closes, a request is answered again.
  peers[0]->link->close(now);
  deliver(*peers[0]);
  links->jobs(now);
  request_link();
  EXPECT_EQ(proofs(), 4u);
  EXPECT_EQ(open_links(), 3u);
}

// ---------------------------------------------------------------- one link flooded

using testing::LinkPair;
using Side = LinkPair::Side;

// The advertisement plaintexts of resources never sent: what a peer that
// floods a link with advertisements would send.
class AdvertisementCapture : public ResourceIO {
 public:
  std::size_t send_packet(PacketType, std::uint8_t context, ByteView payload) override {
    if (context == context::RESOURCE_ADV) advertisements.emplace_back(payload.begin(), payload.end());
    return payload.size();
  }
  Bytes packet_hash(PacketType, std::uint8_t, ByteView payload) const override { return full_hash(payload); }
  Bytes encrypt(ByteView plaintext) const override { return Bytes(plaintext.begin(), plaintext.end()); }
  std::optional<Bytes> decrypt(ByteView token) const override { return Bytes(token.begin(), token.end()); }
  double link_rtt() const override { return 0.01; }
  bool active() const override { return true; }
  std::vector<Bytes> advertisements;
};

std::vector<Bytes> advertisements_of(std::size_t count, std::size_t size) {
  AdvertisementCapture capture;
  for (std::size_t i = 0; i < count; ++i) {
    OutgoingResource resource(testing::random_bytes_seeded(size, static_cast<unsigned>(100 + i)), {},
                              resource::sdu_for_mtu(MTU));
    resource.start(capture, 0);
  }
  return capture.advertisements;
}

std::size_t count_of(const std::vector<Packet>& packets, std::uint8_t context) {
  return static_cast<std::size_t>(
      std::count_if(packets.begin(), packets.end(), [context](const Packet& p) { return p.context == context; }));
}

// The responder sends each plaintext as a link packet; on the way it becomes
// a resource advertisement (the context byte travels outside the encryption).
void advertise(LinkPair& pair, const std::vector<Bytes>& advertisements) {
  pair.fault = [](Side from, const Packet& packet, std::size_t) {
    Packet changed = packet;
    if (from == Side::responder && packet.context == context::NONE) changed.context = context::RESOURCE_ADV;
    return std::vector<Packet>{changed};
  };
  for (const Bytes& adv : advertisements) ASSERT_TRUE(pair.responder->send(adv, pair.now));
  pair.pump();
  pair.fault = nullptr;
}

TEST(LinkResourceLimit, AdvertisementsBeyondTheLimitAreRefusedWhateverTheStrategy) {
  for (ResourceStrategy strategy : {ResourceStrategy::accept_all, ResourceStrategy::accept_app}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    LinkPair pair;
    pair.establish();
    pair.initiator->set_resource_strategy(strategy);
    pair.initiator->set_resource_decision([](const LinkRef&, const ResourceAdvertisement&) { return true; });
    const std::vector<Bytes> flood = advertisements_of(12, 50'000);
    advertise(pair, flood);

    EXPECT_EQ(pair.initiator->resources_in_flight(), link::MAX_INCOMING_RESOURCES);
    EXPECT_EQ(count_of(pair.sent_by_initiator, context::RESOURCE_REQ), link::MAX_INCOMING_RESOURCES);
    EXPECT_EQ(count_of(pair.sent_by_initiator, context::RESOURCE_RCL), flood.size() - link::MAX_INCOMING_RESOURCES);
    // A transfer already arriving, advertised again, is no new one: not refused.
    advertise(pair, {flood.front()});
    EXPECT_EQ(count_of(pair.sent_by_initiator, context::RESOURCE_RCL), flood.size() - link::MAX_INCOMING_RESOURCES);
    EXPECT_EQ(pair.initiator->state(), LinkState::active);
  }
}

TEST(LinkResourceLimit, ATransferIsTakenAgainOnceTheFloodedOnesHaveEnded) {
  LinkPair pair;
  pair.establish();
  pair.initiator->set_resource_strategy(ResourceStrategy::accept_all);
  std::optional<ResourceResult> received;
  pair.initiator->set_resource_concluded_callback([&](const LinkRef&, const ResourceResult& result) {
    if (result.status == resource::Status::complete) received = result;
  });
  advertise(pair, advertisements_of(6, 20'000));
  ASSERT_EQ(pair.initiator->resources_in_flight(), link::MAX_INCOMING_RESOURCES);
  // Their parts never come: each gives up in the end.
  for (int i = 0; i < 200 && pair.initiator->resources_in_flight() > 0; ++i) pair.advance(5, 0.5);
  ASSERT_EQ(pair.initiator->resources_in_flight(), 0u);
  ASSERT_EQ(pair.initiator->state(), LinkState::active);

  Bytes data = testing::random_bytes_seeded(30'000, 77);
  pair.responder->send_resource(data, {}, {}, pair.now);
  pair.pump();
  pair.advance(5, 0.25);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, data);
}

TEST(LinkHeldPackets, PacketsBeforeTheDestinationsSetupAreHeldOnlyUpToABound) {
  // The destination attaches its packet callback in its established
  // callback; until that has run, what arrives is held, and no more than
  // the bounds allow.
  const struct {
    const char* name;
    std::uint32_t mtu;
    std::size_t size;
    std::size_t sent;
    std::size_t held;
  } cases[] = {
      {"many small packets", MTU, 100, 3 * link::MAX_HELD_PACKETS, link::MAX_HELD_PACKETS},
      {"a few large packets", 262144, 200'000, 6, 2},  // the third would pass MAX_HELD_BYTES
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link::Options options;
    options.mtu = c.mtu;
    LinkPair pair(options);
    pair.callbacks_between_packets = false;
    std::size_t received = 0;
    pair.served->set_link_established_callback([&](const LinkRef& link) {
      link->set_packet_callback([&](const LinkRef&, const Bytes&, const Packet&) { ++received; });
    });
    pair.initiator->send_request(pair.now);
    pair.pump(2);  // the request and its proof: the initiator is up, its RTT packet still on the wire
    ASSERT_EQ(pair.initiator->state(), LinkState::active);
    for (std::size_t i = 0; i < c.sent; ++i) ASSERT_TRUE(pair.initiator->send(Bytes(c.size, 0x5a), pair.now));
    pair.pump();
    EXPECT_EQ(received, c.held);
    // Once set up, the link takes everything again.
    ASSERT_TRUE(pair.initiator->send(Bytes(c.size, 0x5b), pair.now));
    pair.pump();
    EXPECT_EQ(received, c.held + 1);
  }
}

}  // namespace
}  // namespace meshlark::rns
