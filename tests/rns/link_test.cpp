#include "rns/link.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "link_fixture.h"
#include "rns/crypto/token.h"
#include "rns/hash.h"
#include "rns/link_handshake.h"
#include "rns/network_stamp.h"
#include "rns/request_codec.h"
#include "vectors_fixture.h"

namespace meshlark::rns {
namespace {

using testing::hex;
using testing::LinkPair;
using testing::packed_bin;
using testing::packed_str;
using testing::random_bytes_seeded;
using Side = LinkPair::Side;

// ---------------------------------------------------------------- known answers
//
// A link from fixed initiator keys (X25519 32x11, Ed25519 seed 32x22) to ID0's
// lxmf.delivery, the responder's ephemeral key 32x33, MTU 500: the packets the
// reference builds, byte for byte.

struct HandshakeVectors {
  IdentityRef id0 = Identity::from_private_key(hex(testing::FIXED_IDENTITIES[0].private_key));
  crypto::X25519PrivateKey initiator_x = *crypto::X25519PrivateKey::from_bytes(Bytes(32, 0x11));
  crypto::Ed25519PrivateKey initiator_ed = *crypto::Ed25519PrivateKey::from_seed(Bytes(32, 0x22));
  crypto::X25519PrivateKey responder_x = *crypto::X25519PrivateKey::from_bytes(Bytes(32, 0x33));
  Bytes link_id = hex("607ab9934c64ce3ced254701a0f051c1");
  Bytes link_key =
      hex("fb235f59a59750f8e4e61e422b3f960f2ef14694507ccf7f94fe8e24d7ec85f7a6c4eb82ec2aecf85601d8f6960f73fc"
          "9f9687aeff86c1a5b4b1787ebb45571e");

  Packet link_packet(PacketType type, std::uint8_t context, Bytes data) const {
    Packet packet;
    packet.packet_type = type;
    packet.destination_type = DestinationType::link;
    packet.destination_hash = link_id;
    packet.context = context;
    packet.data = std::move(data);
    return packet;
  }
};

TEST(LinkVectors, SignallingBytesBothWays) {
  struct Case {
    std::uint32_t mtu;
    std::uint8_t mode;
    const char* bytes;
  };
  for (const Case& c :
       {Case{500, 1, "2001f4"}, Case{262144, 1, "240000"}, Case{0x1FFFFF, 7, "ffffff"}, Case{500, 0, "0001f4"}}) {
    EXPECT_EQ(to_hex(link::signalling_bytes(c.mtu, c.mode)), c.bytes);
    auto parsed = link::parse_signalling(hex(c.bytes));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->mtu, c.mtu);
    EXPECT_EQ(parsed->mode, c.mode);
  }
  EXPECT_FALSE(link::parse_signalling(hex("2001")));
}

TEST(LinkVectors, LinkRequestAndItsIdIgnoreTheSignalling) {
  HandshakeVectors v;
  Packet request;
  request.packet_type = PacketType::link_request;
  request.destination_hash = hex("37db3d4a55697ce40368bf880c560702");
  request.data = concat(v.initiator_x.public_key().bytes(), v.initiator_ed.public_key().bytes(), hex("2001f4"));
  EXPECT_EQ(to_hex(request.pack()),
            "020037db3d4a55697ce40368bf880c560702007b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f"
            "13a09aa5f47a6759802ff955f8dc2d2a14a5c99d23be97f864127ff9383455a4f02001f4");
  EXPECT_EQ(link::link_id_of(request), v.link_id);
  // Clamped or stripped signalling in transit, or a HEADER_2 rewrite, keep the id.
  Packet stripped = request;
  stripped.data.resize(64);
  EXPECT_EQ(link::link_id_of(stripped), v.link_id);
  Packet relayed = request;
  relayed.header_type = HeaderType::header_2;
  relayed.transport_type = TransportType::transport;
  relayed.transport_id = Bytes(16, 0xab);
  relayed.hops = 3;
  relayed.data.back() = 0x00;
  EXPECT_EQ(link::link_id_of(relayed), v.link_id);
}

TEST(LinkVectors, ProofKeyDerivationAndRtt) {
  HandshakeVectors v;
  const Bytes& responder_pub = v.responder_x.public_key().bytes();
  Bytes signature = v.id0->sign(
      link::proof_signed_data(v.link_id, responder_pub, v.id0->signing_public_key().bytes(), hex("2001f4")));
  Packet proof = v.link_packet(PacketType::proof, context::LRPROOF, concat(signature, responder_pub, hex("2001f4")));
  EXPECT_EQ(to_hex(proof.pack()),
            "0f00607ab9934c64ce3ced254701a0f051c1ff14d65b905d02c5ff060599d6ba6c88b5b3ef664b03927bb2070938f12d8b21"
            "1cfbca4863581df3a65f6b958b0f6dbaa5dd109736d509cc8316a3a924a8dddc037b0d47d93427f8311160781c7c733fd89f"
            "88970aef490d8aa0ee19a4cb8a1b142001f4");

  Bytes shared = *v.initiator_x.exchange(v.responder_x.public_key());
  EXPECT_EQ(to_hex(shared), "5bf22caf31c0316785b0b9bc60e56d48582ce59435ce5b3c028052be42631e0f");
  EXPECT_EQ(link::derive_link_key(shared, v.link_id), v.link_key);
  EXPECT_EQ(*v.responder_x.exchange(v.initiator_x.public_key()), shared);

  Bytes rtt;
  MsgpackWriter(rtt).f64(0.25);
  EXPECT_EQ(to_hex(rtt), "cb3fd0000000000000");
  Packet rtt_packet =
      v.link_packet(PacketType::data, context::LRRTT, crypto::Token(v.link_key).encrypt_with_iv(rtt, Bytes(16, 0xaa)));
  EXPECT_EQ(to_hex(rtt_packet.pack()),
            "0c00607ab9934c64ce3ced254701a0f051c1feaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaf0e862397560527c5b1e7a38dada4c22"
            "bdc269f65036b2d04dc56d13aea248bd7554d3fc71ba430e82b5814220640059");
  EXPECT_EQ(to_hex(v.link_packet(PacketType::data, context::KEEPALIVE, {link::KEEPALIVE_PING}).pack()),
            "0c00607ab9934c64ce3ced254701a0f051c1faff");
}

TEST(LinkVectors, DataProofRequestResponseAndIdentify) {
  HandshakeVectors v;
  crypto::Token token(v.link_key);
  Packet hello = v.link_packet(PacketType::data, context::NONE, token.encrypt_with_iv(to_bytes("hello"), Bytes(16, 0)));
  EXPECT_EQ(to_hex(hello.packet_hash()), "1373f3b18e03fcb5bfdf9c5ed2e3bc71d4cb18ce97f10de44d8026573926b36b");
  Packet proof =
      v.link_packet(PacketType::proof, context::NONE, concat(hello.packet_hash(), v.id0->sign(hello.packet_hash())));
  EXPECT_EQ(to_hex(proof.pack()),
            "0f00607ab9934c64ce3ced254701a0f051c1001373f3b18e03fcb5bfdf9c5ed2e3bc71d4cb18ce97f10de44d8026573926b3"
            "6bec4b9682fb57b91af2fe30440dcdbc3613a78c6dbd89662367e0258f60f7e710ca241a3a08f59f418fbe7de7477f05c5c9"
            "ca1bcca638b87eda6e90abfe20cb09");

  Bytes request = pack_request(1700000000.0, truncated_hash(to_bytes("/page/index.mu")), {});
  EXPECT_EQ(to_hex(request), "93cb41d954fc40000000c410fb40abf359b3f25fa0086107c5eee516c0");
  Packet request_packet =
      v.link_packet(PacketType::data, context::REQUEST, token.encrypt_with_iv(request, Bytes(16, 0)));
  EXPECT_EQ(to_hex(request_packet.truncated_packet_hash()), "446dbf6f92ba4b4bc40d64294f8802d8");
  EXPECT_EQ(to_hex(pack_response(request_packet.truncated_packet_hash(), packed_bin(to_bytes("ok")))),
            "92c410446dbf6f92ba4b4bc40d64294f8802d8c4026f6b");

  Bytes identify = concat(v.id0->public_key(), v.id0->sign(concat(v.link_id, v.id0->public_key())));
  EXPECT_EQ(to_hex(ByteView(identify).subspan(64)),
            "5e473482bce88e3ab0543cce8496fc6dada685fa26a360755d595406ed2a157d10c00f1e42ffdeabf8b49bd1c8c92fadc8b1"
            "964e8e191cd0faa90addcbe90b0d");
}

// ---------------------------------------------------------------- establishment

TEST(LinkEstablishment, BothSidesAgreeOnKeysStateAndMtu) {
  struct Case {
    std::uint32_t asked;
    std::uint32_t responder_max;
    std::uint32_t settled;
  };
  for (const Case& c : {Case{500, LOCAL_HW_MTU, 500}, Case{262144, LOCAL_HW_MTU, 262144},
                        Case{1'000'000, LOCAL_HW_MTU, 262144}, Case{262144, 1200, 1200}, Case{100, 1200, 500}}) {
    SCOPED_TRACE(c.asked);
    Link::Options initiator_options, responder_options;
    initiator_options.mtu = c.asked;
    responder_options.max_mtu = c.responder_max;
    LinkPair pair(initiator_options, responder_options);
    pair.initiator->set_established_callback([&](const LinkRef&) { pair.events.push_back("initiator up"); });
    pair.served->set_link_established_callback([&](const LinkRef&) { pair.events.push_back("responder up"); });
    pair.establish();
    ASSERT_TRUE(pair.responder);
    EXPECT_EQ(pair.initiator->state(), LinkState::active);
    EXPECT_EQ(pair.responder->state(), LinkState::active);
    EXPECT_EQ(pair.initiator->link_id(), pair.responder->link_id());
    EXPECT_EQ(pair.initiator->mtu(), c.settled);
    EXPECT_EQ(pair.responder->mtu(), c.settled);
    EXPECT_EQ(pair.initiator->mdu(), link::mdu_for_mtu(c.settled));
    EXPECT_EQ(pair.events, (std::vector<std::string>{"initiator up", "responder up"}));
    // The first packets: request, proof, RTT.
    ASSERT_GE(pair.sent_by_initiator.size(), 2u);
    EXPECT_EQ(pair.sent_by_initiator[0].packet_type, PacketType::link_request);
    EXPECT_EQ(pair.sent_by_responder[0].context, context::LRPROOF);
    EXPECT_EQ(pair.sent_by_initiator[1].context, context::LRRTT);
  }
}

TEST(LinkEstablishment, RequestStampsMeetTheCostTheResponderAsks) {
  struct Case {
    const char* name;
    int initiator_cost_fp;
    std::optional<int> responder_required_fp;
    bool established;
  };
  const Case cases[] = {
      {"stamped, checked", cost_to_fp(6.5), cost_to_fp(6.5), true},
      {"unstamped, not checked", 0, std::nullopt, true},
      {"stamped, not checked", cost_to_fp(6.5), std::nullopt, true},
      {"unstamped, checked at a cost no plain key meets", 0, cost_to_fp(40), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link::Options initiator_options, responder_options;
    initiator_options.request_stamp_cost_fp = c.initiator_cost_fp;
    responder_options.required_request_stamp_fp = c.responder_required_fp;
    LinkPair pair(initiator_options, responder_options);
    pair.establish();
    ASSERT_FALSE(pair.sent_by_initiator.empty());
    const Packet& request = pair.sent_by_initiator[0];
    const Bytes material = concat(pair.responder_destination->hash(), slice(request.data, 32, 32));
    if (c.initiator_cost_fp > 0) {
      EXPECT_TRUE(key_stamp_meets(material, slice(request.data, 0, 32), c.initiator_cost_fp));
    }
    EXPECT_EQ(pair.initiator->state() == LinkState::active, c.established);
    EXPECT_EQ(pair.sent_by_responder.empty(), !c.established) << "a dropped request gets no answer at all";
  }
}

TEST(LinkEstablishment, ARequestStampNotFoundInTimeClosesTheLinkBeforeSending) {
  Link::Options options;
  options.request_stamp_cost_fp = cost_to_fp(90);
  options.request_stamp_timeout = 0.05;
  LinkPair pair(options);
  int closed = 0;
  pair.initiator->set_closed_callback([&](const LinkRef&) { ++closed; });
  pair.establish();
  pair.drain();
  EXPECT_TRUE(pair.sent_by_initiator.empty());
  EXPECT_EQ(pair.initiator->state(), LinkState::closed);
  EXPECT_EQ(pair.initiator->teardown_reason(), TeardownReason::stamp_failure);
  EXPECT_EQ(closed, 1);
}

TEST(LinkEstablishment, ProofWithABadSignatureIsIgnoredAndTheLinkTimesOut) {
  LinkPair pair;
  pair.fault = [](Side from, const Packet& packet, std::size_t) {
    Packet changed = packet;
    if (from == Side::responder && packet.context == context::LRPROOF) changed.data[5] ^= 0x01;
    return std::vector<Packet>{changed};
  };
  int closed = 0;
  pair.initiator->set_closed_callback([&](const LinkRef&) { ++closed; });
  pair.establish();
  EXPECT_EQ(pair.initiator->state(), LinkState::pending);
  pair.advance(11.5);  // 6 s first hop + 6 s per hop
  EXPECT_EQ(closed, 0);
  pair.advance(1.0);
  EXPECT_EQ(pair.initiator->state(), LinkState::closed);
  EXPECT_EQ(pair.initiator->teardown_reason(), TeardownReason::timeout);
  EXPECT_EQ(closed, 1);
  pair.advance(30);
  EXPECT_EQ(closed, 1);
}

TEST(LinkEstablishment, ProofInAnotherModeClosesTheLink) {
  LinkPair pair;
  pair.fault = [](Side from, const Packet& packet, std::size_t) {
    Packet changed = packet;
    if (from == Side::responder && packet.context == context::LRPROOF) changed.data[96] = 0x00 | 0x01;  // mode 0
    return std::vector<Packet>{changed};
  };
  pair.establish();
  EXPECT_EQ(pair.initiator->state(), LinkState::closed);
}

TEST(LinkEstablishment, RequestsTheResponderCannotHonourGetNoLink) {
  LinkPair pair;
  Packet request = Packet{};
  request.packet_type = PacketType::link_request;
  request.destination_hash = pair.responder_destination->hash();
  LinkEnvironment env;
  for (Bytes data : {Bytes(63, 1), Bytes(65, 1), concat(Bytes(64, 1), hex("4001f4")) /* mode 2 */}) {
    request.data = data;
    EXPECT_FALSE(Link::create_responder(env, pair.served, request, {}, pair.now));
  }
}

TEST(LinkEstablishment, ResponderTimesOutWithoutRtt) {
  LinkPair pair;
  // Nothing after the request reaches the responder (not even the initiator's
  // own close when it gives up on the silent link).
  pair.fault = [](Side from, const Packet& packet, std::size_t) {
    if (from == Side::initiator && packet.packet_type != PacketType::link_request) return std::vector<Packet>{};
    return std::vector<Packet>{packet};
  };
  pair.establish();
  EXPECT_EQ(pair.responder->state(), LinkState::handshake);
  pair.advance(360 + 6 - 1, 5.0);
  EXPECT_EQ(pair.responder->state(), LinkState::handshake);
  pair.advance(2, 0.5);
  EXPECT_EQ(pair.responder->state(), LinkState::closed);
}

TEST(LinkEstablishment, WithoutANetworkTheLinkClosesAtOnce) {
  LinkPair pair;
  pair.offline = true;
  int closed = 0;
  pair.initiator->set_closed_callback([&](const LinkRef&) { ++closed; });
  pair.establish();
  EXPECT_EQ(pair.initiator->state(), LinkState::closed);
  EXPECT_EQ(closed, 1);
  EXPECT_THROW(pair.initiator->request("/page/index.mu", {}, {}, 5.0, pair.now), std::runtime_error);
}

// ---------------------------------------------------------------- liveness

TEST(LinkLiveness, KeepalivesKeepAnIdleLinkUp) {
  LinkPair pair;
  pair.establish();
  pair.advance(3600, 1.0);
  EXPECT_EQ(pair.initiator->state(), LinkState::active);
  EXPECT_EQ(pair.responder->state(), LinkState::active);
  auto keepalives = std::count_if(pair.sent_by_initiator.begin(), pair.sent_by_initiator.end(),
                                  [](const Packet& p) { return p.context == context::KEEPALIVE; });
  // On a fast link the keepalive interval is its minimum, 5 s.
  EXPECT_GE(keepalives, 3600 / 6);
  EXPECT_LE(keepalives, 3600 / 5 + 1);
}

TEST(LinkLiveness, ASilentPeerEndsInAClosedLinkWithinTheBound) {
  LinkPair pair;
  pair.establish();
  int closed = 0;
  pair.initiator->set_closed_callback([&](const LinkRef&) { ++closed; });
  pair.fault = [](Side from, const Packet& packet, std::size_t) {
    return from == Side::responder ? std::vector<Packet>{} : std::vector<Packet>{packet};
  };
  // keepalive 5 s: stale after 10 s of silence, closed 5 s (+ rtt * 4) later.
  pair.advance(14.5);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(pair.initiator->state(), LinkState::stale);
  pair.advance(1.0);
  EXPECT_EQ(pair.initiator->state(), LinkState::closed);
  EXPECT_EQ(pair.initiator->teardown_reason(), TeardownReason::timeout);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(pair.sent_by_initiator.back().context, context::LINKCLOSE);
}

TEST(LinkLiveness, CloseReachesThePeerAndEachSideReportsOnce) {
  for (Side closer : {Side::initiator, Side::responder}) {
    LinkPair pair;
    pair.establish();
    int initiator_closed = 0, responder_closed = 0;
    pair.initiator->set_closed_callback([&](const LinkRef&) { ++initiator_closed; });
    pair.responder->set_closed_callback([&](const LinkRef&) { ++responder_closed; });
    (closer == Side::initiator ? pair.initiator : pair.responder)->close(pair.now);
    pair.pump();
    EXPECT_EQ(initiator_closed, 1);
    EXPECT_EQ(responder_closed, 1);
    TeardownReason expected =
        closer == Side::initiator ? TeardownReason::initiator_closed : TeardownReason::destination_closed;
    EXPECT_EQ(pair.initiator->teardown_reason(), expected);
    EXPECT_EQ(pair.responder->teardown_reason(), expected);
    pair.initiator->close(pair.now);
    pair.responder->close(pair.now);
    pair.pump();
    EXPECT_EQ(initiator_closed + responder_closed, 2);
  }
}

TEST(LinkLiveness, AForgedLinkCloseIsIgnored) {
  LinkPair pair;
  pair.establish();
  pair.fault = [&](Side from, const Packet& packet, std::size_t) {
    std::vector<Packet> out{packet};
    if (from == Side::initiator && packet.context == context::KEEPALIVE) {
      // A LINKCLOSE naming the link, but not encrypted with its key.
      Packet forged = packet;
      forged.context = context::LINKCLOSE;
      forged.data = pair.initiator->link_id();
      out.push_back(forged);
    }
    return out;
  };
  pair.advance(20, 1.0);
  EXPECT_EQ(pair.responder->state(), LinkState::active);
}

// ---------------------------------------------------------------- packets and proofs

TEST(LinkPackets, ProvenWhenThePeerProvesAndFailedWhenItDoesNot) {
  for (ProofStrategy strategy : {ProofStrategy::prove_all, ProofStrategy::prove_none}) {
    LinkPair pair;
    pair.served->set_proof_strategy(strategy);
    Bytes received;
    pair.served->set_link_established_callback([&](const LinkRef& link) {
      link->set_packet_callback([&](const LinkRef&, const Bytes& plaintext, const Packet&) { received = plaintext; });
    });
    pair.establish();
    int delivered = 0, failed = 0;
    auto receipt = pair.initiator->send(
        to_bytes("hello"), pair.now, [&](const PacketReceiptRef&) { ++delivered; },
        [&](const PacketReceiptRef&) { ++failed; }, 2.0);
    ASSERT_TRUE(receipt);
    pair.pump();
    EXPECT_EQ(received, to_bytes("hello"));
    pair.advance(3);
    if (strategy == ProofStrategy::prove_all) {
      EXPECT_EQ(delivered, 1);
      EXPECT_EQ(receipt->status(), PacketReceipt::Status::delivered);
      EXPECT_TRUE(receipt->rtt());
    } else {
      EXPECT_EQ(failed, 1);
      EXPECT_EQ(receipt->status(), PacketReceipt::Status::failed);
    }
    EXPECT_EQ(delivered + failed, 1);
  }
}

TEST(LinkPackets, PacketsRightAfterEstablishmentWaitForTheDestinationsCallbacks) {
  // The initiator sends at once; the destination attaches its packet
  // callback in its established callback, which runs later on the callback
  // thread. Nothing may be handled (or proven) before that, even when the
  // callback fails.
  for (bool callback_throws : {false, true}) {
    LinkPair pair;
    pair.callbacks_between_packets = false;
    pair.served->set_proof_strategy(ProofStrategy::prove_all);
    std::vector<std::string> received;
    pair.served->set_link_established_callback([&](const LinkRef& link) {
      link->set_packet_callback([&](const LinkRef&, const Bytes& plaintext, const Packet&) {
        received.emplace_back(plaintext.begin(), plaintext.end());
      });
      if (callback_throws) throw std::runtime_error("application error");
    });
    int delivered = 0;
    pair.initiator->send_request(pair.now);
    pair.pump(2);  // the request and its proof: the initiator is up, its RTT packet still on the wire
    ASSERT_EQ(pair.initiator->state(), LinkState::active);
    pair.initiator->send(
        to_bytes("first"), pair.now, [&](const PacketReceiptRef&) { ++delivered; }, {}, 5.0);
    pair.pump();
    EXPECT_EQ(received, std::vector<std::string>{"first"});
    EXPECT_EQ(delivered, 1);
    pair.initiator->send(to_bytes("second"), pair.now);
    pair.pump();
    EXPECT_EQ(received.size(), 2u);
  }
}

TEST(LinkPackets, AForgedProofDoesNotDeliver) {
  LinkPair pair;
  pair.served->set_proof_strategy(ProofStrategy::prove_all);
  pair.establish();
  pair.fault = [](Side from, const Packet& packet, std::size_t) {
    Packet changed = packet;
    if (from == Side::responder && packet.packet_type == PacketType::proof) changed.data[40] ^= 0x80;
    return std::vector<Packet>{changed};
  };
  auto receipt = pair.initiator->send(to_bytes("hello"), pair.now, {}, {}, 2.0);
  pair.advance(3);
  EXPECT_EQ(receipt->status(), PacketReceipt::Status::failed);
}

TEST(LinkPackets, TooLargeOrTooEarlyIsRefused) {
  LinkPair pair;
  EXPECT_FALSE(pair.initiator->send(to_bytes("early"), pair.now));
  pair.establish();
  EXPECT_FALSE(pair.initiator->send(Bytes(link::MDU + 1, 1), pair.now));
  EXPECT_TRUE(pair.initiator->send(Bytes(link::MDU, 1), pair.now));
}

TEST(LinkPackets, ClosingFailsOutstandingReceipts) {
  LinkPair pair;
  pair.establish();
  int failed = 0;
  pair.initiator->send(
      to_bytes("a"), pair.now, {}, [&](const PacketReceiptRef&) { ++failed; }, 60.0);
  pair.initiator->close(pair.now);
  pair.drain();
  EXPECT_EQ(failed, 1);
}

TEST(LinkPackets, IdentifyRevealsTheInitiatorOnceAndOnlyWithAValidSignature) {
  LinkPair pair;
  std::vector<std::string> identified;
  pair.served->set_link_established_callback([&](const LinkRef& link) {
    link->set_remote_identified_callback(
        [&](const LinkRef&, const IdentityRef& identity) { identified.push_back(identity->hexhash()); });
  });
  pair.establish();
  auto first = Identity::create();
  auto second = Identity::create();
  EXPECT_TRUE(pair.initiator->identify(*first, pair.now));
  pair.pump();
  EXPECT_TRUE(pair.initiator->identify(*second, pair.now));
  pair.pump();
  EXPECT_EQ(identified, std::vector<std::string>{first->hexhash()});
  EXPECT_EQ(pair.responder->remote_identity()->hash(), first->hash());
  EXPECT_FALSE(pair.responder->identify(*first, pair.now));  // only the initiator identifies
  EXPECT_FALSE(pair.initiator->identify(*Identity::from_public_key(first->public_key()), pair.now));
}

// ---------------------------------------------------------------- requests

RequestHandler handler(const std::string& path, std::function<std::optional<Response>(const RequestContext&)> body) {
  RequestHandler h;
  h.path = path;
  h.generator = std::move(body);
  return h;
}

struct RequestOutcome {
  int responses = 0;
  int failures = 0;
  RequestReceiptRef receipt;
};

RequestReceiptRef ask(LinkPair& pair, RequestOutcome& outcome, const std::string& path, Bytes data = {},
                      double timeout = 15) {
  RequestReceipt::Callbacks callbacks;
  callbacks.response = [&outcome](const RequestReceiptRef& r) {
    ++outcome.responses;
    outcome.receipt = r;
  };
  callbacks.failed = [&outcome](const RequestReceiptRef& r) {
    ++outcome.failures;
    outcome.receipt = r;
  };
  return pair.initiator->request(path, data, std::move(callbacks), timeout, pair.now);
}

TEST(LinkRequests, ResponsesOfEverySizeArriveIntact) {
  // At MTU 500: one packet up to the MDU, a resource beyond (with hashmap
  // updates past 74 parts, compressed or not), several segments past 1 MiB.
  struct Case {
    const char* name;
    Bytes body;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one packet", Bytes(300, 'a')},
      {"compressible resource", Bytes(200'000, 'b')},
      {"incompressible resource", random_bytes_seeded(60'000, 1)},
      {"three segments", random_bytes_seeded(2'300'000, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkPair pair;
    Bytes packed = packed_bin(c.body);
    pair.served->register_request_handler(
        handler("/page/x.mu", [&](const RequestContext&) { return Response::value(packed); }));
    pair.establish();
    RequestOutcome outcome;
    auto receipt = ask(pair, outcome, "/page/x.mu");
    pair.pump();
    pair.advance(5);
    EXPECT_EQ(outcome.responses, 1);
    EXPECT_EQ(outcome.failures, 0);
    EXPECT_EQ(receipt->status(), RequestReceipt::Status::ready);
    EXPECT_EQ(receipt->response(), packed);
    EXPECT_EQ(pair.initiator->resources_in_flight(), 0u);
    EXPECT_EQ(pair.responder->resources_in_flight(), 0u);
  }
}

TEST(LinkRequests, RequestIdIsTheRequestPacketsTruncatedHash) {
  LinkPair pair;
  Bytes seen_id;
  pair.served->register_request_handler(handler("/page/index.mu", [&](const RequestContext& context) {
    seen_id = context.request_id;
    return Response::value(packed_str("ok"));
  }));
  pair.establish();
  RequestOutcome outcome;
  auto receipt = ask(pair, outcome, "/page/index.mu");
  pair.pump();
  const Packet& sent = pair.sent_by_initiator.back();
  EXPECT_EQ(sent.context, context::REQUEST);
  EXPECT_EQ(receipt->request_id(), sent.truncated_packet_hash());
  EXPECT_EQ(seen_id, receipt->request_id());
  EXPECT_EQ(response_value(receipt->response()).data, "ok");
}

TEST(LinkRequests, DataLargerThanAPacketTravelsAsAResource) {
  LinkPair pair;
  Bytes seen;
  pair.served->register_request_handler(handler("/echo", [&](const RequestContext& context) {
    seen = context.packed_data;
    return Response::value(context.packed_data);
  }));
  pair.establish();
  Bytes data = packed_bin(random_bytes_seeded(5000, 3));
  RequestOutcome outcome;
  auto receipt = ask(pair, outcome, "/echo", data);
  // Too large for a packet: known by the hash of its packed form.
  EXPECT_EQ(receipt->request_id(), truncated_hash(pack_request(pair.now, truncated_hash(to_bytes("/echo")), data)));
  pair.pump();
  pair.advance(2);
  EXPECT_EQ(seen, data);
  EXPECT_EQ(outcome.responses, 1);
  EXPECT_EQ(receipt->response(), data);
}

TEST(LinkRequests, UnknownPathsAndRefusedRequestsFailOnceAtTheTimeout) {
  LinkPair pair;
  RequestHandler listed = handler("/secret", [](const RequestContext&) { return Response::value(packed_str("s")); });
  listed.policy = RequestPolicy::allow_list;
  auto friend_identity = Identity::create();
  listed.allowed_identities = {friend_identity->hash()};
  pair.served->register_request_handler(listed);
  pair.served->register_request_handler(
      handler("/silent", [](const RequestContext&) -> std::optional<Response> { return std::nullopt; }));
  pair.establish();
  for (const char* path : {"/missing", "/secret", "/silent"}) {
    SCOPED_TRACE(path);
    RequestOutcome outcome;
    ask(pair, outcome, path, {}, 4.0);
    pair.pump();
    pair.advance(3.75);
    EXPECT_EQ(outcome.failures, 0);
    pair.advance(0.5);
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.receipt->status(), RequestReceipt::Status::failed);
    pair.advance(10);
    EXPECT_EQ(outcome.failures + outcome.responses, 1);
  }
  // Identified as a listed identity, the request is answered.
  pair.initiator->identify(*friend_identity, pair.now);
  pair.pump();
  RequestOutcome outcome;
  ask(pair, outcome, "/secret");
  pair.pump();
  EXPECT_EQ(outcome.responses, 1);
}

TEST(LinkRequests, FileResponsesCarryRawBytesAndMetadata) {
  LinkPair pair;
  Bytes file = random_bytes_seeded(3000, 4);
  Bytes metadata = hex("81a46e616d65c407646f632e706466");  // {"name": b"doc.pdf"}
  pair.served->register_request_handler(
      handler("/file/doc.pdf", [&](const RequestContext&) { return Response::file(file, metadata); }));
  pair.establish();
  RequestOutcome outcome;
  auto receipt = ask(pair, outcome, "/file/doc.pdf");
  pair.pump();
  pair.advance(2);
  ASSERT_EQ(outcome.responses, 1);
  EXPECT_EQ(receipt->response(), file);
  EXPECT_EQ(receipt->metadata(), metadata);
}

TEST(LinkRequests, AClosedLinkReportsTheCloseBeforeFailingItsRequests) {
  LinkPair pair;
  pair.served->register_request_handler(
      handler("/never", [](const RequestContext&) -> std::optional<Response> { return std::nullopt; }));
  pair.establish();
  std::vector<std::string> order;
  pair.initiator->set_closed_callback([&](const LinkRef&) { order.push_back("closed"); });
  RequestReceipt::Callbacks callbacks;
  callbacks.failed = [&](const RequestReceiptRef&) { order.push_back("failed"); };
  callbacks.response = [&](const RequestReceiptRef&) { order.push_back("response"); };
  pair.initiator->request("/never", {}, std::move(callbacks), 30, pair.now);
  pair.pump();
  pair.responder->close(pair.now);
  pair.pump();
  EXPECT_EQ(order, (std::vector<std::string>{"closed", "failed"}));
}

TEST(LinkRequests, ResponseResourceCutShortFailsTheRequest) {
  LinkPair pair;
  Bytes packed = packed_bin(random_bytes_seeded(300'000, 5));
  pair.served->register_request_handler(
      handler("/big", [&](const RequestContext&) { return Response::value(packed); }));
  pair.establish();
  RequestOutcome outcome;
  ask(pair, outcome, "/big");
  pair.pump(40);  // the transfer is under way
  pair.fault = [](Side from, const Packet& packet, std::size_t) {
    return from == Side::responder ? std::vector<Packet>{} : std::vector<Packet>{packet};
  };
  pair.advance(60, 0.5);
  EXPECT_EQ(outcome.responses, 0);
  EXPECT_EQ(outcome.failures, 1);
  EXPECT_EQ(pair.initiator->state(), LinkState::closed);
}

TEST(LinkRequests, AResponseOverTheLimitIsRejectedUnreadAndTheRequestSaysWhy) {
  // Just over the limit, and a file response of several segments far over it.
  struct Case {
    const char* name;
    Bytes body;
    bool file;
  };
  const Case cases[] = {
      {"one segment", random_bytes_seeded(100'100, 12), false},
      {"a file of three segments", random_bytes_seeded(2'200'000, 13), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link::Options small;
    small.max_incoming_resource_size = 100'000;
    LinkPair pair(small);
    const Bytes metadata = hex("81a46e616d65c407646f632e706466");  // {"name": b"doc.pdf"}
    Bytes packed = packed_bin(c.body);
    pair.served->register_request_handler(handler("/big", [&](const RequestContext&) {
      return c.file ? Response::file(c.body, metadata) : Response::value(packed);
    }));
    pair.establish();
    RequestOutcome outcome;
    auto receipt = ask(pair, outcome, "/big");
    pair.pump();
    pair.advance(2);
    EXPECT_EQ(outcome.responses, 0);
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(receipt->failure(), RequestReceipt::Failure::too_large);
    // A file goes as its metadata and bytes, a value as the packed [request id, value] pair.
    const std::uint64_t announced =
        c.file ? 3 + metadata.size() + c.body.size() : pack_response(receipt->request_id(), packed).size();
    EXPECT_EQ(receipt->response_size(), announced);
    // Refused at the advertisement: no part of it crossed, and the sender heard so.
    EXPECT_TRUE(std::none_of(pair.sent_by_responder.begin(), pair.sent_by_responder.end(),
                             [](const Packet& p) { return p.context == context::RESOURCE; }));
    EXPECT_TRUE(std::any_of(pair.sent_by_initiator.begin(), pair.sent_by_initiator.end(),
                            [](const Packet& p) { return p.context == context::RESOURCE_RCL; }));
    EXPECT_EQ(pair.responder->resources_in_flight(), 0u);
    EXPECT_EQ(pair.initiator->state(), LinkState::active);  // the link stays usable
  }
}

TEST(LinkRequests, AResponseReportsItsSizeAndProgressAcrossEverySegment) {
  LinkPair pair;
  Bytes packed = packed_bin(random_bytes_seeded(2'300'000, 14));  // three segments
  pair.served->register_request_handler(
      handler("/big", [&](const RequestContext&) { return Response::value(packed); }));
  pair.establish();
  std::vector<std::pair<double, std::optional<std::uint64_t>>> reports;
  RequestReceipt::Callbacks callbacks;
  int responses = 0;
  callbacks.response = [&](const RequestReceiptRef&) { ++responses; };
  callbacks.progress = [&](const RequestReceiptRef& r) { reports.emplace_back(r->progress(), r->response_size()); };
  auto receipt = pair.initiator->request("/big", {}, std::move(callbacks), 15, pair.now);
  pair.pump();
  pair.advance(5);
  ASSERT_EQ(responses, 1);
  EXPECT_EQ(receipt->failure(), RequestReceipt::Failure::none);
  // Reported as the parts came, a whole percent apart at most once each, never
  // going back, each with the size the response was announced with.
  ASSERT_GT(reports.size(), 50u);
  EXPECT_LE(reports.size(), 101u + 1);
  const std::uint64_t announced = pack_response(receipt->request_id(), packed).size();
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, announced);
    if (i > 0) {
      EXPECT_GE(reports[i].first, reports[i - 1].first + (i > 1 ? 0.01 : 0.0));
    }
  }
  EXPECT_GT(reports.back().first, 0.98);
  EXPECT_LE(reports.back().first, 1.0);
}

// ---------------------------------------------------------------- resources

TEST(LinkResources, PushedResourcesArriveWithMetadataUnderEachStrategy) {
  struct Case {
    ResourceStrategy strategy;
    bool app_says;
    bool arrives;
  };
  for (const Case& c :
       {Case{ResourceStrategy::accept_all, true, true}, Case{ResourceStrategy::accept_app, true, true},
        Case{ResourceStrategy::accept_app, false, false}, Case{ResourceStrategy::accept_none, true, false}}) {
    LinkPair pair;
    pair.establish();
    std::vector<ResourceResult> received;
    pair.initiator->set_resource_strategy(c.strategy);
    pair.initiator->set_resource_decision([&](const LinkRef&, const ResourceAdvertisement& adv) {
      EXPECT_EQ(adv.data_size, 1'200'000u + 3 + 5);
      return c.app_says;
    });
    pair.initiator->set_resource_concluded_callback(
        [&](const LinkRef&, const ResourceResult& result) { received.push_back(result); });
    Bytes data = random_bytes_seeded(1'200'000, 6);
    std::vector<resource::Status> sent;
    OutgoingResource::Options options;
    options.packed_metadata = packed_str("meta");
    ASSERT_TRUE(pair.responder->send_resource(
        data, options,
        [&](const LinkRef&, const ResourceResult& result) {
          sent.push_back(result.status);
          EXPECT_EQ(result.data_size, data.size() + 3 + 5);  // the metadata block counts
        },
        pair.now));
    pair.pump();
    pair.advance(30, 0.5);
    ASSERT_EQ(sent.size(), 1u);
    if (c.arrives) {
      EXPECT_EQ(sent[0], resource::Status::complete);
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].data, data);
      EXPECT_EQ(received[0].packed_metadata, packed_str("meta"));
    } else {
      // Ignored (re-advertised, then given up) or rejected: the sender learns either way.
      EXPECT_NE(sent[0], resource::Status::complete);
      EXPECT_TRUE(received.empty());
    }
  }
}

TEST(LinkResources, TransfersSurviveLossDuplicationAndReordering) {
  struct Case {
    const char* name;
    LinkPair::Fault fault;
  };
  std::vector<Packet> held;
  std::vector<Case> cases = {
      {"every 9th part lost",
       [](Side, const Packet& p, std::size_t i) {
         return p.context == context::RESOURCE && i % 9 == 0 ? std::vector<Packet>{} : std::vector<Packet>{p};
       }},
      {"every packet twice",
       [](Side, const Packet& p, std::size_t) {
         return std::vector<Packet>{p, p};
       }},
      {"parts swapped in pairs",
       [&held](Side, const Packet& p, std::size_t) {
         if (p.context != context::RESOURCE) return std::vector<Packet>{p};
         if (held.empty()) {
           held.push_back(p);
           return std::vector<Packet>{};
         }
         std::vector<Packet> out{p, held.front()};
         held.clear();
         return out;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    held.clear();
    LinkPair pair;
    pair.establish();
    Bytes data = random_bytes_seeded(150'000, 7);
    std::optional<ResourceResult> received;
    pair.initiator->set_resource_strategy(ResourceStrategy::accept_all);
    pair.initiator->set_resource_concluded_callback(
        [&](const LinkRef&, const ResourceResult& result) { received = result; });
    pair.fault = c.fault;
    pair.responder->send_resource(data, {}, {}, pair.now);
    pair.pump();
    for (int i = 0; i < 200 && !received; ++i) {
      pair.advance(0.5, 0.25);
      if (!held.empty() && i % 4 == 3) {  // a part held back with nothing behind it still arrives
        Packet late = held.front();
        held.clear();
        pair.initiator->receive(late, pair.now);
        pair.pump();
      }
    }
    ASSERT_TRUE(received);
    EXPECT_EQ(received->status, resource::Status::complete);
    EXPECT_EQ(received->data, data);
  }
}

TEST(LinkResources, ARepeatedAdvertisementBringsALostRequestBackAtOnce) {
  // A sender that missed our first part request advertises again after
  // rtt * 6 + 1 s, and gives up after four tries; our own part timeout, early
  // in a transfer of large parts, is later than that.
  Link::Options big;
  big.mtu = 262144;
  LinkPair pair(big);
  pair.latency = 0.002;
  pair.establish();
  pair.initiator->set_resource_strategy(ResourceStrategy::accept_all);
  std::optional<ResourceResult> received;
  pair.initiator->set_resource_concluded_callback([&](const LinkRef&, const ResourceResult& r) { received = r; });
  bool dropped = false;
  pair.fault = [&](Side, const Packet& p, std::size_t) {
    if (p.context == context::RESOURCE_REQ && !dropped) {
      dropped = true;
      return std::vector<Packet>{};
    }
    return std::vector<Packet>{p};
  };
  Bytes data = random_bytes_seeded(200'000, 11);
  pair.responder->send_resource(data, {}, {}, pair.now);
  pair.pump();
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(received);
  pair.advance(2.0, 0.25);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, data);
}

TEST(LinkResources, TooLargeTransfersAreRefusedAtTheAdvertisement) {
  Link::Options small;
  small.max_incoming_resource_size = 100'000;
  LinkPair pair(small);
  pair.establish();
  pair.initiator->set_resource_strategy(ResourceStrategy::accept_all);
  std::optional<resource::Status> sent;
  pair.responder->send_resource(
      random_bytes_seeded(100'001, 8), {}, [&](const LinkRef&, const ResourceResult& r) { sent = r.status; }, pair.now);
  pair.pump();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, resource::Status::rejected);
  EXPECT_TRUE(std::none_of(pair.sent_by_responder.begin(), pair.sent_by_responder.end(),
                           [](const Packet& p) { return p.context == context::RESOURCE; }));
}

TEST(LinkResources, ALostProofIsFetchedFromTheReceiversCache) {
  LinkPair pair;
  pair.establish();
  pair.initiator->set_resource_strategy(ResourceStrategy::accept_all);
  bool first_proof = true;
  pair.fault = [&](Side, const Packet& p, std::size_t) {
    if (p.context == context::RESOURCE_PRF && first_proof) {
      first_proof = false;
      return std::vector<Packet>{};
    }
    return std::vector<Packet>{p};
  };
  std::optional<resource::Status> sent;
  pair.responder->send_resource(
      random_bytes_seeded(20'000, 9), {}, [&](const LinkRef&, const ResourceResult& r) { sent = r.status; }, pair.now);
  pair.pump();
  EXPECT_FALSE(sent);
  pair.advance(15, 0.5);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, resource::Status::complete);
  EXPECT_TRUE(std::any_of(pair.sent_by_responder.begin(), pair.sent_by_responder.end(),
                          [](const Packet& p) { return p.context == context::CACHE_REQUEST; }));
}

TEST(LinkResources, ClosingTheLinkEndsEveryTransferInAFailure) {
  LinkPair pair;
  pair.establish();
  pair.initiator->set_resource_strategy(ResourceStrategy::accept_all);
  std::optional<resource::Status> sent;
  std::optional<resource::Status> received;
  pair.initiator->set_resource_concluded_callback(
      [&](const LinkRef&, const ResourceResult& r) { received = r.status; });
  pair.responder->send_resource(
      random_bytes_seeded(2'000'000, 10), {}, [&](const LinkRef&, const ResourceResult& r) { sent = r.status; },
      pair.now);
  pair.pump(30);
  pair.initiator->close(pair.now);
  pair.pump();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, resource::Status::failed);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, resource::Status::failed);
}

}  // namespace
}  // namespace meshlark::rns
