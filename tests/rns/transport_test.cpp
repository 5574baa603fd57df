#include "rns/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "rns/announce_stamp.h"
#include "rns/destination_stamper.h"
#include "rns/hash.h"
#include "rns/network_stamp.h"
#include "rns/path_request.h"
#include "transport_fixture.h"

namespace meshlark::rns {
namespace {

using testing::Remote;
using testing::RNSD_TRANSPORT_ID;
using testing::T0;

class TransportFixture : public ::testing::Test, public testing::TransportTest {
 protected:
  void SetUp() override {
    transport->register_announce_handler(nodes);
    transport->register_announce_handler(peers);
    transport->register_announce_handler(everything);
    transport->attached(&iface, T0);
  }
  std::shared_ptr<testing::RecordingHandler> nodes = std::make_shared<testing::RecordingHandler>("nomadnetwork.node");
  std::shared_ptr<testing::RecordingHandler> peers = std::make_shared<testing::RecordingHandler>("lxmf.delivery");
  std::shared_ptr<testing::RecordingHandler> everything = std::make_shared<testing::RecordingHandler>("");
};

TEST_F(TransportFixture, ValidAnnounceMakesPathIdentityAppDataAndCallsMatchingHandlers) {
  Remote node;
  Bytes dest = node.destination.hash();
  transport->inbound(node.announce(1000, to_bytes("Node One"), 2), T0);

  EXPECT_TRUE(transport->has_path(dest));
  EXPECT_EQ(transport->path(dest)->hops, 2);
  EXPECT_EQ(transport->path(dest)->next_hop, RNSD_TRANSPORT_ID);
  ASSERT_TRUE(transport->recall(dest));
  EXPECT_EQ(transport->recall(dest)->hash(), node.identity->hash());
  EXPECT_EQ(transport->recall_identity(node.identity->hash())->public_key(), node.identity->public_key());
  EXPECT_EQ(transport->recall_app_data(dest), to_bytes("Node One"));

  ASSERT_EQ(nodes->heard.size(), 1u);
  EXPECT_EQ(nodes->heard[0].destination, dest);
  EXPECT_EQ(nodes->heard[0].identity_hash, node.identity->hash());
  EXPECT_EQ(nodes->heard[0].app_data, to_bytes("Node One"));
  EXPECT_TRUE(peers->heard.empty()) << "the aspect filter keeps other aspects out";
  EXPECT_EQ(everything->heard.size(), 1u) << "an empty filter hears everything";
}

// Identities kept across a restart: the next run's transport recalls the
// identity and app data before the destination announces again, and an
// announce heard since start-up keeps what it brought.
TEST_F(TransportFixture, KnownDestinationsRestoredInTheNextRunAreRecalledAndGuardedAsHeardOnes) {
  Remote peer("lxmf", "delivery");
  Remote node;
  transport->inbound(peer.announce(1000, to_bytes("Peer")), T0);
  transport->inbound(node.announce(1001, to_bytes("Node")), T0);
  const std::uint64_t changes = transport->known_destinations_changes();
  EXPECT_GE(changes, 2u);
  const auto kept = transport->known_destinations();
  ASSERT_EQ(kept.size(), 2u);

  testing::TransportTest next_run;
  next_run.transport->attached(&next_run.iface, T0 + 100);
  // The node announced in the new run before the identities were put back.
  next_run.transport->inbound(node.announce(2000, to_bytes("Node, renamed")), T0 + 100);
  const std::uint64_t before = next_run.transport->known_destinations_changes();
  EXPECT_EQ(next_run.transport->restore_known_destinations(kept), 1u);
  EXPECT_GT(next_run.transport->known_destinations_changes(), before);

  const Bytes peer_dest = peer.destination.hash();
  EXPECT_FALSE(next_run.transport->has_path(peer_dest)) << "a path is not remembered, only the identity";
  ASSERT_TRUE(next_run.transport->recall(peer_dest));
  EXPECT_EQ(next_run.transport->recall(peer_dest)->hash(), peer.identity->hash());
  EXPECT_EQ(next_run.transport->recall(peer_dest)->public_key(), peer.identity->public_key());
  EXPECT_EQ(next_run.transport->recall_app_data(peer_dest), to_bytes("Peer"));
  EXPECT_EQ(next_run.transport->recall_app_data(node.destination.hash()), to_bytes("Node, renamed"));

  // The restored identity encrypts to the peer: only its private key opens it.
  const Bytes sealed = next_run.transport->recall(peer_dest)->encrypt(to_bytes("for the peer"));
  EXPECT_EQ(peer.identity->decrypt(sealed), to_bytes("for the peer"));

  // The peer's own next announce takes over from what was restored.
  next_run.transport->inbound(peer.announce(3000, to_bytes("Peer, back")), T0 + 200);
  EXPECT_TRUE(next_run.transport->has_path(peer_dest));
  EXPECT_EQ(next_run.transport->recall_app_data(peer_dest), to_bytes("Peer, back"));
}

// An app data trailer with a stamp worth at least `value` for the node's destination.
Bytes stamp_trailer_for(const Remote& node, double value, double link_cost) {
  const Bytes material =
      destination_stamp_material(node.destination.hash(), node.identity->public_key(), node.destination.name_hash());
  auto stamp = search_detached_stamp(material, cost_to_fp(value));
  EXPECT_TRUE(stamp);
  return announce_stamp_trailer(stamp.value_or(Bytes(NETWORK_STAMP_SIZE)), cost_to_fp(link_cost));
}

// Applications never see the trailer, whatever its stamp is worth; the
// stamp's worth decides alone whether the announce counts (when enforced)
// and whether its link cost is learnt.
TEST_F(TransportFixture, StampedAnnouncesLoseTheirTrailerAndTeachTheLinkCostOnlyWhenWorthOurCost) {
  struct Case {
    const char* name;
    double stamp_value;
    bool enforce;
    bool heard;
    bool worth;
  };
  const Case cases[] = {
      {"worth our cost", 9.0, false, true, true},
      {"worth less, not enforced", 2.0, false, true, false},
      {"worth less, enforced", 2.0, true, false, false},
      {"worth our cost, enforced", 9.0, true, true, true},
  };
  double emitted = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transport::StampPolicy policy;
    policy.destination_cost_fp = cost_to_fp(8.5);
    policy.enforce = c.enforce;
    transport->set_stamp_policy(policy);
    Remote node;
    Bytes trailer = stamp_trailer_for(node, c.stamp_value, 12.5);
    if (c.stamp_value < 8.5 &&
        detached_stamp_meets(destination_stamp_material(node.destination.hash(), node.identity->public_key(),
                                                        node.destination.name_hash()),
                             slice(trailer, 2, NETWORK_STAMP_SIZE), cost_to_fp(8.5))) {
      continue;  // a weak search that happened to find a strong stamp proves nothing here
    }
    Bytes app_data = concat(to_bytes("Node One"), trailer);
    nodes->heard.clear();
    transport->inbound(node.announce(static_cast<std::uint64_t>(emitted++), app_data), T0);
    EXPECT_EQ(transport->has_path(node.destination.hash()), c.heard);
    ASSERT_EQ(nodes->heard.size(), c.heard ? 1u : 0u);
    if (!c.heard) continue;
    EXPECT_EQ(nodes->heard[0].app_data, to_bytes("Node One"));
    EXPECT_EQ(transport->recall_app_data(node.destination.hash()), nodes->heard[0].app_data);
    EXPECT_EQ(transport->announced_link_cost_fp(node.destination.hash()),
              c.worth ? std::optional<int>(cost_to_fp(12.5)) : std::nullopt);
  }
}

TEST_F(TransportFixture, EnforcedStampsDropUnstampedAnnounces) {
  Transport::StampPolicy policy;
  policy.enforce = true;
  transport->set_stamp_policy(policy);
  Remote node;
  transport->inbound(node.announce(1000, to_bytes("Node One")), T0);
  EXPECT_FALSE(transport->has_path(node.destination.hash()));
  EXPECT_TRUE(nodes->heard.empty());
  EXPECT_EQ(transport->stats().announces_rejected, 1u);
}

TEST_F(TransportFixture, AnnounceWithoutAppDataGivesNothing) {
  Remote peer("lxmf", "delivery");
  transport->inbound(peer.announce(1000), T0);
  ASSERT_EQ(peers->heard.size(), 1u);
  EXPECT_FALSE(peers->heard[0].app_data.has_value());
  EXPECT_FALSE(transport->recall_app_data(peer.destination.hash()).has_value());
  EXPECT_TRUE(transport->recall(peer.destination.hash()));
}

TEST_F(TransportFixture, PathResponsesMakePathsButReachNoHandler) {
  Remote node;
  transport->inbound(node.announce(1000, to_bytes("N"), 1, true), T0);
  EXPECT_TRUE(transport->has_path(node.destination.hash()));
  EXPECT_EQ(transport->recall_app_data(node.destination.hash()), to_bytes("N"));
  EXPECT_TRUE(nodes->heard.empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].path_response);
  EXPECT_EQ(events[0].outcome, AnnounceEvent::Outcome::accepted);
}

TEST_F(TransportFixture, RepeatedRandomHashIsADuplicateAndIsNotCheckedAgain) {
  Remote node;
  Bytes raw = node.announce(1000, to_bytes("N"));
  transport->inbound(raw, T0);
  transport->inbound(raw, T0 + 1);
  Bytes forged = raw;
  forged[forged.size() - 2] ^= 0x01;  // same random hash, broken signature
  transport->inbound(forged, T0 + 2);
  EXPECT_EQ(nodes->heard.size(), 1u);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].outcome, AnnounceEvent::Outcome::duplicate);
  EXPECT_EQ(events[2].outcome, AnnounceEvent::Outcome::duplicate);
  EXPECT_EQ(transport->recall_app_data(node.destination.hash()), to_bytes("N")) << "the forgery changed nothing";
  EXPECT_EQ(transport->stats().announces_rejected, 0u);
}

TEST_F(TransportFixture, NewerAnnounceReplacesOlderIsKeptWithoutHandlers) {
  Remote node;
  Bytes dest = node.destination.hash();
  transport->inbound(node.announce(1000, to_bytes("first")), T0);
  transport->inbound(node.announce(1001, to_bytes("second")), T0);
  ASSERT_EQ(nodes->heard.size(), 2u);
  EXPECT_EQ(nodes->heard[1].app_data, to_bytes("second"));

  transport->inbound(node.announce(999, to_bytes("stale")), T0);  // older emission, same hops
  EXPECT_EQ(nodes->heard.size(), 2u);
  EXPECT_EQ(events.back().outcome, AnnounceEvent::Outcome::kept);

  transport->inbound(node.announce(1002, to_bytes("farther"), 5), T0);  // more hops but newer
  EXPECT_EQ(nodes->heard.size(), 3u);
  EXPECT_EQ(transport->path(dest)->hops, 5);
}

TEST_F(TransportFixture, InvalidAnnouncesAreRejectedAndLeaveNoTrace) {
  Remote node;
  Bytes bad = node.announce(1000, to_bytes("N"));
  bad[40] ^= 0x01;  // inside the public key
  Bytes truncated = node.announce(1001);
  truncated.resize(100);
  transport->inbound(bad, T0);
  transport->inbound(bad, T0);  // the repeat is dropped before any check
  transport->inbound(truncated, T0);
  EXPECT_FALSE(transport->has_path(node.destination.hash()));
  EXPECT_FALSE(transport->recall(node.destination.hash()));
  EXPECT_TRUE(nodes->heard.empty());
  EXPECT_EQ(transport->stats().announces_rejected, 2u);
  EXPECT_EQ(transport->stats().duplicates, 1u);
}

TEST_F(TransportFixture, MalformedFramesAreCounted) {
  transport->inbound(Bytes(10, 0x01), T0);
  Bytes ifac = Remote().announce(1000);
  ifac[0] |= 0x80;
  transport->inbound(ifac, T0);
  EXPECT_EQ(transport->stats().malformed, 2u);
  EXPECT_EQ(transport->stats().packets, 0u);
}

TEST_F(TransportFixture, RatchetsAreKept) {
  Remote peer("lxmf", "delivery");
  Bytes ratchet = crypto::X25519PrivateKey::generate().public_key().bytes();
  transport->inbound(peer.announce(1000, to_bytes("P"), 1, false, ratchet), T0);
  EXPECT_EQ(transport->recall_ratchet(peer.destination.hash(), T0), ratchet);
  EXPECT_FALSE(transport->recall_ratchet(peer.destination.hash(), T0 + RATCHET_EXPIRY_SECONDS).has_value());
  EXPECT_EQ(events.back().ratchet, ratchet);
}

TEST_F(TransportFixture, DetachForgetsPathsButNotIdentities) {
  Remote node;
  transport->inbound(node.announce(1000, to_bytes("N")), T0);
  transport->detached();
  EXPECT_FALSE(transport->is_attached());
  EXPECT_FALSE(transport->has_path(node.destination.hash()));
  EXPECT_TRUE(transport->recall(node.destination.hash()));
  // The same announce heard again after the re-attach makes the path again.
  transport->attached(&iface, T0 + 5);
  transport->inbound(node.announce(1000, to_bytes("N")), T0 + 5);
  EXPECT_TRUE(transport->has_path(node.destination.hash()));
  EXPECT_EQ(nodes->heard.size(), 2u);
}

TEST_F(TransportFixture, HandlerExceptionsDoNotStopTheStack) {
  class Throwing : public AnnounceHandler {
   public:
    std::string aspect_filter() const override { return "nomadnetwork.node"; }
    void received_announce(const Bytes&, IdentityRef, const std::optional<Bytes>&) override {
      throw std::runtime_error("handler bug");
    }
  };
  transport->register_announce_handler(std::make_shared<Throwing>());
  Remote node;
  EXPECT_NO_THROW(transport->inbound(node.announce(1000, to_bytes("N")), T0));
  EXPECT_EQ(everything->heard.size(), 1u);
}

std::vector<Bytes> requested(testing::RecordingInterface& iface) {
  std::vector<Bytes> out;
  for (const Packet& p : iface.packets()) {
    if (p.destination_hash == path_request_destination()) out.push_back(parse_path_request(p.data)->destination_hash);
  }
  return out;
}

TEST_F(TransportFixture, PathRequestsAreSentRepeatedAndDropped) {
  Remote node;
  Bytes dest = node.destination.hash();
  transport->request_path(dest, T0);
  ASSERT_EQ(requested(iface), std::vector<Bytes>{dest});
  Packet sent = iface.packets()[0];
  EXPECT_EQ(sent.pack()[0], 0x08);
  EXPECT_EQ(sent.data.size(), 32u);

  transport->jobs(T0 + 10);
  EXPECT_EQ(requested(iface).size(), 1u) << "not before the interval";
  transport->jobs(T0 + 21);
  EXPECT_EQ(requested(iface).size(), 2u);

  transport->inbound(node.announce(1000, to_bytes("N"), 1, true), T0 + 22);
  transport->jobs(T0 + 50);
  EXPECT_EQ(requested(iface).size(), 2u) << "answered: no more requests";

  Bytes other(16, 0x42);
  transport->request_path(other, T0 + 60);
  transport->jobs(T0 + 60 + 121);
  transport->jobs(T0 + 60 + 200);
  EXPECT_EQ(requested(iface).size(), 3u) << "given up after its lifetime";
}

TEST_F(TransportFixture, PendingPathsAreRequestedAgainAfterReattach) {
  transport->detached();
  Bytes dest(16, 0x24);
  transport->request_path(dest, T0);
  EXPECT_TRUE(requested(iface).empty()) << "nothing goes out while detached";
  transport->attached(&iface, T0 + 3);
  EXPECT_EQ(requested(iface), std::vector<Bytes>{dest});
  transport->detached();
  transport->attached(&iface, T0 + 9);
  EXPECT_EQ(requested(iface).size(), 2u);
}

TEST_F(TransportFixture, RequestPathIgnoresHashesOfTheWrongSize) {
  transport->request_path(Bytes(5, 1), T0);
  EXPECT_TRUE(iface.packets().empty());
}

class OwnDestinationFixture : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    transport->register_destination(own, to_bytes("Meshlark"), T0);
  }
  IdentityRef identity = Identity::create();
  DestinationRef own = std::make_shared<Destination>(identity, Direction::in, DestinationType::single, "lxmf",
                                                     std::vector<std::string>{"delivery"});

  std::vector<Packet> announces() {
    std::vector<Packet> out;
    for (const Packet& p : iface.packets()) {
      if (p.packet_type == PacketType::announce) out.push_back(p);
    }
    return out;
  }
};

TEST_F(OwnDestinationFixture, RegistersWithThePathResponseAnnounceAfterTheDelayAndAfterReattach) {
  transport->jobs(T0 + 0.1);
  EXPECT_TRUE(announces().empty());
  transport->jobs(T0 + 0.3);
  ASSERT_EQ(announces().size(), 1u);
  EXPECT_EQ(announces()[0].context, context::PATH_RESPONSE);
  ParsedAnnounce parsed = validate_announce(announces()[0]);
  ASSERT_EQ(parsed.status, AnnounceStatus::valid);
  EXPECT_EQ(parsed.announce.app_data, to_bytes("Meshlark"));

  transport->detached();
  transport->attached(&iface, T0 + 100);
  transport->jobs(T0 + 105);
  EXPECT_EQ(announces().size(), 1u);
  transport->jobs(T0 + 110.5);
  EXPECT_EQ(announces().size(), 2u);
  EXPECT_TRUE(transport->recall(own->hash())) << "own destinations are recallable";
}

TEST_F(OwnDestinationFixture, StampedAnnouncesWaitForTheStampMadeOnceAndKeptOnDisk) {
  const std::filesystem::path store =
      std::filesystem::temp_directory_path() / ("meshlark-stamps-" + to_hex(random_hash()));
  Transport::StampPolicy policy;
  policy.stamp_destinations = true;
  policy.destination_value_fp = cost_to_fp(9.5);
  policy.link_request_cost_fp = cost_to_fp(12.5);
  policy.stamp_store = store;
  transport->set_stamp_policy(policy);
  const Bytes material = destination_stamp_material(own->hash(), identity->public_key(), own->name_hash());

  // The registration announce goes out once the stamp exists (made in the background).
  transport->jobs(T0 + 0.3);
  for (int i = 0; i < 500 && announces().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(announces().size(), 1u);
  EXPECT_EQ(announces()[0].context, context::PATH_RESPONSE);
  ParsedAnnounce parsed = validate_announce(announces()[0]);
  ASSERT_EQ(parsed.status, AnnounceStatus::valid);
  AnnounceStamp stamp = examine_announce_stamp(parsed.announce, cost_to_fp(9.5));
  EXPECT_TRUE(stamp.meets_cost);
  EXPECT_EQ(stamp.app_data, to_bytes("Meshlark"));
  EXPECT_EQ(stamp.link_cost_fp, cost_to_fp(12.5));
  const Bytes first_stamp = slice(*parsed.announce.app_data, parsed.announce.app_data->size() - 16, 14);

  // Later announces reuse it at once.
  ASSERT_TRUE(transport->announce(own->hash(), to_bytes("Meshlark"), T0 + 5));
  ASSERT_EQ(announces().size(), 2u);
  ParsedAnnounce again = validate_announce(announces()[1]);
  EXPECT_EQ(slice(*again.announce.app_data, again.announce.app_data->size() - 16, 14), first_stamp);

  // A new stack finds it on disk; a stored stamp worth less than asked is made anew.
  DestinationStamper reloaded(store, cost_to_fp(9.5), nullptr, log);
  EXPECT_EQ(reloaded.stamp_for(own->hash(), material), first_stamp);
  if (!detached_stamp_meets(material, first_stamp, cost_to_fp(30))) {
    DestinationStamper stricter(store, cost_to_fp(30), nullptr, log);
    EXPECT_FALSE(stricter.stamp_for(own->hash(), material));
  }
  std::filesystem::remove_all(store);
}

TEST_F(OwnDestinationFixture, AnnouncesWithStrictlyLaterEmissionTimes) {
  ASSERT_TRUE(transport->announce(own->hash(), to_bytes("New Name"), T0 + 1));
  ASSERT_TRUE(transport->announce(own->hash(), to_bytes("New Name"), T0 + 1.5));
  auto sent = announces();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].context, context::NONE);
  std::uint64_t first = parse_announce(sent[0]).announce.emission_time();
  std::uint64_t second = parse_announce(sent[1]).announce.emission_time();
  EXPECT_EQ(first, static_cast<std::uint64_t>(T0 + 1));
  EXPECT_GT(second, first);
  EXPECT_EQ(transport->recall_app_data(own->hash()), to_bytes("New Name"));
  EXPECT_FALSE(transport->announce(Bytes(16, 9), std::nullopt, T0)) << "not registered";
}

TEST_F(OwnDestinationFixture, AnswersPathRequestsForOwnDestinationsOncePerTag) {
  Packet request = build_path_request(own->hash(), Bytes(16, 0x01));
  transport->inbound(request.pack(), T0 + 1);
  transport->inbound(request.pack(), T0 + 2);
  transport->inbound(build_path_request(Bytes(16, 0x77)).pack(), T0 + 3);  // not ours: ignored
  ASSERT_EQ(announces().size(), 1u);
  EXPECT_EQ(announces()[0].context, context::PATH_RESPONSE);
  transport->inbound(build_path_request(own->hash(), Bytes(16, 0x02)).pack(), T0 + 4);
  EXPECT_EQ(announces().size(), 2u);
  EXPECT_EQ(transport->stats().path_requests_answered, 2u);
}

TEST_F(OwnDestinationFixture, OwnAnnouncesRelayedBackAreIgnored) {
  AnnounceOptions options;
  options.emission_time = 1000;
  Packet echo = build_announce(*own, options);
  transport->inbound(echo.pack(), T0);
  EXPECT_TRUE(everything->heard.empty());
  EXPECT_FALSE(transport->has_path(own->hash()));
}

TEST_F(OwnDestinationFixture, RegisterRefusesWhatCannotBeOwned) {
  auto outbound = std::make_shared<Destination>(identity, Direction::out, DestinationType::single, "lxmf",
                                                std::vector<std::string>{"delivery"});
  EXPECT_THROW(transport->register_destination(outbound, std::nullopt, T0), std::invalid_argument);
  auto public_only = std::make_shared<Destination>(Identity::from_public_key(identity->public_key()), Direction::in,
                                                   DestinationType::single, "lxmf", std::vector<std::string>{"x"});
  EXPECT_THROW(transport->register_destination(public_only, std::nullopt, T0), std::invalid_argument);
}

TEST_F(TransportFixture, OutboundAddsTheTransportHeaderOnlyWhereTheInstanceNeedsIt) {
  Remote far_node, near_node;
  transport->inbound(far_node.announce(1000, std::nullopt, 2), T0);
  Packet local_announce;  // a HEADER_1 announce of a destination on another local client: hops 0
  {
    AnnounceOptions options;
    options.emission_time = 1000;
    local_announce = build_announce(near_node.destination, options);
  }
  transport->inbound(local_announce.pack(), T0);
  iface.clear();

  auto data_to = [](const Bytes& dest, DestinationType type) {
    Packet p;
    p.destination_type = type;
    p.destination_hash = dest;
    p.data = to_bytes("payload");
    return p;
  };
  Packet to_far = data_to(far_node.destination.hash(), DestinationType::single);
  ASSERT_TRUE(transport->outbound(to_far));
  ASSERT_TRUE(transport->outbound(data_to(near_node.destination.hash(), DestinationType::single)));
  ASSERT_TRUE(transport->outbound(data_to(Bytes(16, 3), DestinationType::single)));  // no path: as built
  ASSERT_TRUE(transport->outbound(data_to(Bytes(16, 4), DestinationType::link)));
  auto sent = iface.packets();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].header_type, HeaderType::header_2);
  EXPECT_EQ(sent[0].transport_type, TransportType::transport);
  EXPECT_EQ(sent[0].transport_id, RNSD_TRANSPORT_ID);
  EXPECT_EQ(sent[0].pack()[0], 0x50);
  EXPECT_EQ(sent[0].packet_hash(), to_far.packet_hash()) << "rewriting keeps the packet hash";
  EXPECT_EQ(sent[1].header_type, HeaderType::header_1);
  EXPECT_EQ(sent[2].header_type, HeaderType::header_1);
  EXPECT_EQ(sent[3].header_type, HeaderType::header_1);

  transport->detached();
  EXPECT_FALSE(transport->outbound(to_far)) << "nothing to send on";
}

TEST_F(TransportFixture, ListenersGetTheirPacketsOnceExceptRepeatableContexts) {
  Bytes link_id(16, 0x5A);
  std::vector<Packet> got;
  transport->register_listener(link_id, [&](const Packet& p) { got.push_back(p); });
  Packet data;
  data.destination_type = DestinationType::link;
  data.destination_hash = link_id;
  data.data = to_bytes("x");
  Packet keepalive = data;
  keepalive.context = context::KEEPALIVE;
  keepalive.data = {0xFF};
  Packet stranger = data;
  stranger.destination_hash = Bytes(16, 0x01);

  for (const Packet& p : {data, data, keepalive, keepalive, stranger}) transport->inbound(p.pack(), T0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].context, context::NONE);
  EXPECT_EQ(got[1].context, context::KEEPALIVE);
  EXPECT_EQ(got[2].context, context::KEEPALIVE);

  transport->deregister_listener(link_id);
  data.data = to_bytes("y");
  transport->inbound(data.pack(), T0);
  EXPECT_EQ(got.size(), 3u);
}

}  // namespace
}  // namespace meshlark::rns
