#include <gtest/gtest.h>

#include <deque>

#include "link_fixture.h"
#include "rns/bz2_codec.h"
#include "rns/crypto/token.h"
#include "rns/hash.h"
#include "rns/request_codec.h"
#include "rns/resource_advertisement.h"
#include "rns/resource_receiver.h"
#include "rns/resource_sender.h"
#include "vectors_fixture.h"

namespace meshlark::rns {
namespace {

using testing::hex;
using testing::packed_bin;
using testing::packed_str;
using testing::random_bytes_seeded;

// ---------------------------------------------------------------- bz2

TEST(Bz2, CompressesAsTheReferenceAndRoundTrips) {
  Bytes text;
  for (int i = 0; i < 50; ++i) {
    Bytes line = to_bytes("hello world\n");
    text.insert(text.end(), line.begin(), line.end());
  }
  // Python: bz2.compress(b"hello world\n" * 50, 9)
  EXPECT_EQ(to_hex(bz2_compress(text)),
            "425a6839314159265359895aec8c00007cd180001040000644908020004052a86688419311ea2c4588b11691711711688ba8"
            "b117517e2ee48a70a12112b5d918");
  for (const Bytes& data : {Bytes{}, text, random_bytes_seeded(300'000, 1)}) {
    Bz2Result back = bz2_decompress(bz2_compress(data), data.size());
    ASSERT_TRUE(back.data);
    EXPECT_EQ(*back.data, data);
  }
}

TEST(Bz2, UntrustedInputIsBoundedAndChecked) {
  Bytes zeros(8 * 1024 * 1024, 0);
  Bytes bomb = bz2_compress(zeros);
  ASSERT_LT(bomb.size(), 1000u);
  struct Case {
    const char* name;
    Bytes input;
    std::size_t cap;
    std::optional<Bz2Error> error;
  };
  Bytes truncated(bomb.begin(), bomb.begin() + static_cast<std::ptrdiff_t>(bomb.size() / 2));
  Bytes trailing = concat(bz2_compress(to_bytes("abc")), to_bytes("garbage"));
  for (const Case& c : {Case{"bomb beyond the cap", bomb, 1024 * 1024, Bz2Error::too_large},
                        Case{"exactly at the cap", bomb, zeros.size(), std::nullopt},
                        Case{"one byte short of the cap", bomb, zeros.size() - 1, Bz2Error::too_large},
                        Case{"truncated stream", truncated, zeros.size(), Bz2Error::truncated},
                        Case{"not bz2 at all", to_bytes("definitely not bzip2 data"), 1000, Bz2Error::corrupt},
                        Case{"empty input", Bytes{}, 1000, Bz2Error::truncated},
                        Case{"bytes after the stream are ignored", trailing, 1000, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    Bz2Result result = bz2_decompress(c.input, c.cap);
    if (c.error) {
      EXPECT_FALSE(result.data);
      EXPECT_EQ(result.error, *c.error);
    } else {
      EXPECT_TRUE(result.data);
    }
  }
}

// ---------------------------------------------------------------- MessagePack

// Arrays and maps nested around the depth limit: the element readers accept
// a container exactly when the whole-value reader does (a fuzzer found an
// array one level too deep that the element reader took).
TEST(RequestCodec, ContainerReadersAgreeWithTheWholeValueReaderAtTheDepthLimit) {
  for (std::size_t depth = 28; depth <= 36; ++depth) {
    Bytes array(depth, 0x91);  // [[[ ... 1 ... ]]]
    array.push_back(0x01);
    Bytes map;
    for (std::size_t i = 0; i < depth; ++i) map.insert(map.end(), {0x81, 0x00});  // {0: {0: ... 1}}
    map.push_back(0x01);
    EXPECT_EQ(msgpack_array_elements(array).has_value(), msgpack_is_value(array)) << depth;
    EXPECT_EQ(msgpack_map_entries(map).has_value(), msgpack_is_value(map)) << depth;
  }
  Bytes deepest(32, 0x91);
  deepest.push_back(0x01);
  EXPECT_TRUE(msgpack_is_value(deepest));
  deepest.insert(deepest.begin(), 0x91);
  EXPECT_FALSE(msgpack_is_value(deepest));
  EXPECT_FALSE(msgpack_array_elements(deepest).has_value());
}

TEST(RequestCodec, ResponseValuesAsTheAppSeesThem) {
  using Kind = ResponseValue::Kind;
  struct Case {
    const char* packed;
    Kind kind;
    std::string data;
  };
  for (const Case& c : {Case{"c403616263", Kind::bytes, "abc"}, Case{"a3616263", Kind::text, "abc"},
                        Case{"c400", Kind::bytes, ""}, Case{"c0", Kind::nothing, ""}, Case{"2a", Kind::other, "42"},
                        Case{"d0d6", Kind::other, "-42"}, Case{"c3", Kind::other, "True"},
                        Case{"cb3ff8000000000000", Kind::other, "1.5"}, Case{"cb4000000000000000", Kind::other, "2.0"},
                        Case{"9201a161", Kind::other, "[1, 'a']"}, Case{"81a16bc40100", Kind::other, "{'k': b'\\x00'}"},
                        Case{"c3c3", Kind::nothing, ""} /* two values: malformed */,
                        Case{"c405ab", Kind::nothing, ""} /* truncated */}) {
    SCOPED_TRACE(c.packed);
    ResponseValue value = response_value(hex(c.packed));
    EXPECT_EQ(value.kind, c.kind);
    EXPECT_EQ(value.data, c.data);
  }
}

TEST(RequestCodec, RequestsAndResponsesRoundTripAndRejectMalformedInput) {
  Bytes path_hash = truncated_hash(to_bytes("/page/index.mu"));
  Bytes data = packed_str("field");
  auto request = unpack_request(pack_request(1700000000.5, path_hash, data));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->requested_at, 1700000000.5);
  EXPECT_EQ(request->path_hash, path_hash);
  EXPECT_EQ(request->packed_data, data);
  EXPECT_EQ(pack_request(1.0, path_hash, {}).back(), 0xc0) << "no data is nil";

  auto response = unpack_response(pack_response(Bytes(16, 7), packed_bin(Bytes(70'000, 1))));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id, Bytes(16, 7));
  EXPECT_EQ(response->packed_value, packed_bin(Bytes(70'000, 1)));

  for (const char* bad : {"92cb3ff0000000000000c410fb40abf359b3f25fa0086107c5eee516" /* two elements */,
                          "93cb3ff0000000000000c408fb40abf359b3f25fc0" /* short path hash */,
                          "93a131c410fb40abf359b3f25fa0086107c5eee516c0" /* time as text */,
                          "dd7fffffff" /* an array claiming two billion elements */}) {
    EXPECT_FALSE(unpack_request(hex(bad))) << bad;
  }
  EXPECT_FALSE(unpack_response(hex("92a16bc0")));  // id as text
  EXPECT_FALSE(msgpack_array_elements(hex("dd7fffffff")));
  EXPECT_FALSE(msgpack_map_entries(hex("df7fffffff")));
}

// ---------------------------------------------------------------- advertisements

ResourceAdvertisement sample_advertisement() {
  ResourceAdvertisement adv;
  adv.transfer_size = 3040;
  adv.data_size = 3022;
  adv.parts = 7;
  adv.hash = Bytes(32, 0xaa);
  adv.random_hash = hex("01020304");
  adv.original_hash = Bytes(32, 0xaa);
  adv.request_id = Bytes(16, 0x55);
  adv.flags = resource::FLAG_ENCRYPTED | resource::FLAG_COMPRESSED | resource::FLAG_IS_RESPONSE;
  adv.hashmap = Bytes(7 * 4, 0x11);
  return adv;
}

TEST(ResourceAdvertisement, PacksInTheReferencesKeyOrderAndRoundTrips) {
  ResourceAdvertisement adv = sample_advertisement();
  Bytes packed = adv.pack();
  // Map of 11, keys t d n h r o i l q f m, each a 1-character str.
  EXPECT_EQ(packed[0], 0x8b);
  EXPECT_EQ(to_hex(ByteView(packed).first(10)), "8ba174cd0be0a164cd0b");
  auto back = ResourceAdvertisement::unpack(packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pack(), packed);
  EXPECT_TRUE(back->is_response());
  EXPECT_FALSE(back->is_request());
  EXPECT_TRUE(back->compressed());
  adv.request_id.reset();
  EXPECT_FALSE(ResourceAdvertisement::unpack(adv.pack())->is_response()) << "the flag counts only with an id";
}

TEST(ResourceAdvertisement, RejectsWhatCannotBeAResource) {
  struct Case {
    const char* name;
    std::function<void(ResourceAdvertisement&)> change;
  };
  for (const Case& c : std::vector<Case>{
           {"transfer beyond three segments", [](auto& a) { a.transfer_size = 3 * 1048575 + 1; }},
           {"short hash", [](auto& a) { a.hash.pop_back(); }},
           {"long random hash", [](auto& a) { a.random_hash.push_back(0); }},
           {"segment beyond the total", [](auto& a) { a.segment_index = 3, a.total_segments = 2; }},
           {"segment zero", [](auto& a) { a.segment_index = 0; }},
           {"ragged hashmap", [](auto& a) { a.hashmap.push_back(1); }},
           {"short request id", [](auto& a) { a.request_id = Bytes(8, 1); }},
       }) {
    ResourceAdvertisement adv = sample_advertisement();
    c.change(adv);
    EXPECT_FALSE(ResourceAdvertisement::unpack(adv.pack())) << c.name;
  }
  Bytes missing_key = sample_advertisement().pack();
  missing_key[0] = 0x8a;  // claims 10 entries: the last key ("m") is cut off
  missing_key.resize(missing_key.size() - (2 + 2 + 28));
  EXPECT_FALSE(ResourceAdvertisement::unpack(missing_key));
}

// ---------------------------------------------------------------- sender and receiver on a loop

// Two ends of a link's resource traffic, sharing one key: what one sends, the
// other may be handed by the test.
class LoopIO : public ResourceIO {
 public:
  explicit LoopIO(const Bytes& key) : token_(key) {}
  std::size_t send_packet(PacketType type, std::uint8_t context, ByteView payload) override {
    bool clear = type == PacketType::proof || context == context::RESOURCE || context == context::CACHE_REQUEST;
    sent.push_back({context, clear ? Bytes(payload.begin(), payload.end()) : token_.encrypt(payload)});
    return HEADER_MINSIZE + sent.back().second.size();
  }
  Bytes packet_hash(PacketType, std::uint8_t context, ByteView payload) const override {
    return full_hash(concat(Bytes{context}, payload));
  }
  Bytes encrypt(ByteView plaintext) const override { return token_.encrypt(plaintext); }
  std::optional<Bytes> decrypt(ByteView token) const override { return token_.decrypt(token); }
  double link_rtt() const override { return 0.01; }
  bool active() const override { return true; }

  std::optional<Bytes> take(std::uint8_t context) {
    for (auto it = sent.begin(); it != sent.end(); ++it) {
      if (it->first != context) continue;
      Bytes data = it->second;
      sent.erase(it);
      return data;
    }
    return std::nullopt;
  }
  std::deque<std::pair<std::uint8_t, Bytes>> sent;

 private:
  crypto::Token token_;
};

struct Loop {
  Bytes key = random_bytes_seeded(64, 42);
  LoopIO sender_io{key}, receiver_io{key};
  double now = 1000;

  std::unique_ptr<IncomingResource> receive_advertisement(IncomingResource::Limits limits = {}) {
    auto adv = ResourceAdvertisement::unpack(*sender_io.decrypt(*sender_io.take(context::RESOURCE_ADV)));
    auto incoming = IncomingResource::accept(*adv, resource::sdu_for_mtu(MTU), {}, 0.01, 200, limits, now);
    if (incoming) incoming->start(receiver_io, now);
    return incoming;
  }
  // Moves traffic both ways until neither side has anything to say.
  void run(OutgoingResource& out, IncomingResource& in) {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto request = receiver_io.take(context::RESOURCE_REQ)) {
        Bytes plaintext = *receiver_io.decrypt(*request);
        out.on_request(sender_io, plaintext, full_hash(*request), now);
        moved = true;
      }
      while (auto hmu = sender_io.take(context::RESOURCE_HMU)) {
        in.on_hashmap_update(receiver_io, *receiver_io.decrypt(*hmu), now);
        moved = true;
      }
      while (auto part = sender_io.take(context::RESOURCE)) {
        in.on_part(receiver_io, *part, HEADER_MINSIZE + part->size(), now);
        moved = true;
      }
      if (auto proof = receiver_io.take(context::RESOURCE_PRF)) {
        out.on_proof(sender_io, *proof, now);
        moved = true;
      }
    }
  }
};

TEST(ResourceTransfer, ManyPartsWithHashmapUpdatesComplete) {
  Loop loop;
  Bytes data = random_bytes_seeded(200'000, 3);  // ~432 parts: five hashmap segments
  OutgoingResource out(data, {}, resource::sdu_for_mtu(MTU));
  out.start(loop.sender_io, loop.now);
  auto in = loop.receive_advertisement();
  ASSERT_TRUE(in);
  loop.run(out, *in);
  EXPECT_EQ(in->status(), resource::Status::complete);
  EXPECT_EQ(out.status(), resource::Status::complete);
  EXPECT_EQ(in->take_data(), data);
}

TEST(ResourceTransfer, DataThatDoesNotMatchItsHashIsCorruptAndRejected) {
  Loop loop;
  OutgoingResource out(random_bytes_seeded(5000, 4), {}, resource::sdu_for_mtu(MTU));
  out.start(loop.sender_io, loop.now);
  Bytes adv_token = *loop.sender_io.take(context::RESOURCE_ADV);
  auto adv = ResourceAdvertisement::unpack(*loop.sender_io.decrypt(adv_token));
  adv->hash[0] ^= 0xff;  // claims another hash for the same parts
  adv->original_hash = adv->hash;
  auto in = IncomingResource::accept(*adv, resource::sdu_for_mtu(MTU), {}, 0.01, 200, {}, loop.now);
  in->start(loop.receiver_io, loop.now);
  // (A link would route the requests by hash; here they go straight to the sender.)
  while (auto request = loop.receiver_io.take(context::RESOURCE_REQ)) {
    Bytes plaintext = *loop.receiver_io.decrypt(*request);
    out.on_request(loop.sender_io, plaintext, full_hash(*request), loop.now);
    while (auto part = loop.sender_io.take(context::RESOURCE)) in->on_part(loop.receiver_io, *part, 500, loop.now);
  }
  EXPECT_EQ(in->status(), resource::Status::corrupt);
  auto rejection = loop.receiver_io.take(context::RESOURCE_RCL);
  ASSERT_TRUE(rejection);
  EXPECT_EQ(*loop.receiver_io.decrypt(*rejection), adv->hash);
}

TEST(ResourceTransfer, ADecompressionBombIsCorruptNotMemory) {
  Loop loop;
  OutgoingResource out(Bytes(4 * 1024 * 1024, 0), {}, resource::sdu_for_mtu(MTU));  // four zero-filled segments
  out.start(loop.sender_io, loop.now);
  IncomingResource::Limits limits;
  limits.max_decompressed = 64 * 1024;
  auto in = loop.receive_advertisement(limits);
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->advertisement().compressed());
  loop.run(out, *in);
  EXPECT_EQ(in->status(), resource::Status::corrupt);
}

TEST(ResourceTransfer, ASenderThatSendsMoreThanItAnnouncedIsCutOff) {
  // The sender's advertisement names a data size below what it sends.
  struct Case {
    const char* name;
    Bytes data;
    std::uint64_t announced;
    bool accepted;             // the advertisement is taken at all
    resource::Status ends_as;  // when it is
  };
  const Case cases[] = {
      {"far more, uncompressed: refused before any part", random_bytes_seeded(50'000, 6), 1'000, false, {}},
      {"a few bytes more, uncompressed", random_bytes_seeded(5'000, 7), 4'990, true, resource::Status::corrupt},
      {"more once inflated", Bytes(200'000, 'z'), 10'000, true, resource::Status::corrupt},
      {"what it announced", random_bytes_seeded(5'000, 8), 5'000, true, resource::Status::complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    OutgoingResource out(c.data, {}, resource::sdu_for_mtu(MTU));
    out.start(loop.sender_io, loop.now);
    auto adv = ResourceAdvertisement::unpack(*loop.sender_io.decrypt(*loop.sender_io.take(context::RESOURCE_ADV)));
    ASSERT_TRUE(adv);
    adv->data_size = c.announced;
    // No limit of the receiver's own is in the way: only the announced size.
    auto in = IncomingResource::accept(*adv, resource::sdu_for_mtu(MTU), {}, 0.01, 200, {}, loop.now);
    EXPECT_EQ(in != nullptr, c.accepted);
    if (!in) continue;
    in->start(loop.receiver_io, loop.now);
    loop.run(out, *in);
    EXPECT_EQ(in->status(), c.ends_as);
    if (c.ends_as == resource::Status::corrupt) {
      EXPECT_TRUE(loop.receiver_io.take(context::RESOURCE_RCL));
    }
  }
}

TEST(ResourceTransfer, ASenderOutOfStepCancels) {
  Loop loop;
  OutgoingResource out(random_bytes_seeded(100'000, 5), {}, resource::sdu_for_mtu(MTU));
  out.start(loop.sender_io, loop.now);
  loop.sender_io.take(context::RESOURCE_ADV);
  // "My hashmap ends at part 10": not where any hashmap segment ends.
  Bytes request = concat(Bytes{resource::HASHMAP_IS_EXHAUSTED}, Bytes{0, 0, 0, 0}, out.hash());
  out.on_request(loop.sender_io, request, Bytes(32, 1), loop.now);
  EXPECT_EQ(out.status(), resource::Status::failed);
  EXPECT_TRUE(loop.sender_io.take(context::RESOURCE_ICL));
}

TEST(ResourceTransfer, RepeatedRequestPacketsAreAnsweredOnce) {
  Loop loop;
  OutgoingResource out(random_bytes_seeded(10'000, 6), {}, resource::sdu_for_mtu(MTU));
  out.start(loop.sender_io, loop.now);
  auto in = loop.receive_advertisement();
  Bytes request = *loop.receiver_io.take(context::RESOURCE_REQ);
  Bytes plaintext = *loop.receiver_io.decrypt(request);
  out.on_request(loop.sender_io, plaintext, full_hash(request), loop.now);
  std::size_t parts = loop.sender_io.sent.size();
  EXPECT_GT(parts, 0u);
  out.on_request(loop.sender_io, plaintext, full_hash(request), loop.now);
  EXPECT_EQ(loop.sender_io.sent.size(), parts);
}

TEST(ResourceTransfer, EveryTimerEndsInAConclusion) {
  // Unanswered advertisement: re-sent 4 times, then cancelled.
  Loop loop;
  OutgoingResource out(random_bytes_seeded(10'000, 7), {}, resource::sdu_for_mtu(MTU));
  out.start(loop.sender_io, loop.now);
  int advertisements = 0;
  for (int i = 0; i < 100 && !out.concluded(); ++i) {
    loop.now += 0.5;
    out.tick(loop.sender_io, loop.now);
  }
  while (loop.sender_io.take(context::RESOURCE_ADV)) ++advertisements;
  EXPECT_EQ(advertisements, 1 + 4);
  EXPECT_EQ(out.status(), resource::Status::failed);

  // A receiver whose sender went silent: 16 retries, then cancelled.
  Loop silent;
  OutgoingResource quiet(random_bytes_seeded(10'000, 8), {}, resource::sdu_for_mtu(MTU));
  quiet.start(silent.sender_io, silent.now);
  auto in = silent.receive_advertisement();
  int requests = 0;
  for (int i = 0; i < 2000 && !in->concluded(); ++i) {
    silent.now += 0.25;
    in->tick(silent.receiver_io, silent.now);
  }
  while (silent.receiver_io.take(context::RESOURCE_REQ)) ++requests;
  EXPECT_EQ(in->status(), resource::Status::failed);
  EXPECT_EQ(requests, 1 + 16);
  EXPECT_TRUE(silent.receiver_io.take(context::RESOURCE_RCL));
}

}  // namespace
}  // namespace meshlark::rns
