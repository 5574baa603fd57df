// The message format against messages packed by the reference lxmf 1.2.1
// (tests/lxmf/make_reference_vectors.py), in both directions: our packing
// gives the reference's bytes, and we take the reference's bytes apart with
// the same id and a valid signature.
#include <gtest/gtest.h>

#include <bit>

#include "lxmf/message.h"
#include "lxmf/msgpack_canonical.h"
#include "lxmf_fixture.h"
#include "rns/crypto/sha.h"

namespace meshlark::lxmf {
namespace {

using testing::DELIVERY_A;
using testing::DELIVERY_B;
using testing::hex;

constexpr const char* BASIC_PACKED =
    "cf0b2a4a8d2a0b6978b71290da7cc80efae321c442e3c9bdcd7a3e79d850e03cf999f49b5387b3e283014aac815b6934271ae19abb2a71"
    "cb074d310d5255eb45619000d333ea9bdb22c4556956d3e10d9fa73a3394c47ba98c08877307d8b70394cb41d954fc40200000c402486"
    "9c40548656c6c6f80";
constexpr const char* BINARY_PACKED =
    "cf0b2a4a8d2a0b6978b71290da7cc80efae321c442e3c9bdcd7a3e79d850e03cb7fa3bbadb945d64ca9d4f0a67347489ef28010f893a7d"
    "496fc5076a9c5f6734e6da5d3eaa0951a3c471cc6549a6d2c1a3729f62bd2daa108c9dbcfafd532e0494cb41d9841493900000c400c407"
    "fffe007261778080";
// Fields {0x0f: 1, 0x30: ab*32, 0xfe: "text é", 0x100: [-1, -200, 70000, 1.5, true, nil, {b"k": b"v"}, 2^40,
// -2^40]}, stamped with the ticket 00..0f.
constexpr const char* RICH_FIELDS =
    "840f0130c420ababababababababababababababababababababababababababababababababccfea77465787420c3a9cd010099ffd1ff"
    "38ce00011170cb3ff8000000000000c3c081c4016bc40176cf0000010000000000d3ffffff0000000000";
constexpr const char* RICH_PACKED =
    "cf0b2a4a8d2a0b6978b71290da7cc80efae321c442e3c9bdcd7a3e79d850e03c6b5970d60786da00d25041a567e502eae5815d4d9e6bda"
    "94a8f2757187bbe22df99e8797fed721ba239744c64de4e1d1bc1bfc3030ff981271436b0a079e0a0995cb41d954fc40200000c4064669"
    "656c6473c413776974682061207469636b6574207374616d70840f0130c420abababababababababababababababababababababababab"
    "ababababababababccfea77465787420c3a9cd010099ffd1ff38ce00011170cb3ff8000000000000c3c081c4016bc40176cf0000010000"
    "000000d3ffffff0000000000c410eed589cb846b0d7bfe2aa382aa0849bb";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct ReferenceCase {
  const char* name;
  MessageContent content;
  std::optional<Bytes> stamp;
  const char* message_id;
  std::string packed;  // empty: compare the id and the signature only
  std::string signature;
};

std::vector<ReferenceCase> reference_cases() {
  return {
      {"title and content",
       {1700000000.5, bytes_of("Hi"), bytes_of("Hello"), {0x80}},
       std::nullopt,
       "69a10e7bef371cdf9ac67ab0a72c3d70e0411301498d5d68b91caa4147acf70f",
       BASIC_PACKED,
       ""},
      {"no title, bytes that are not UTF-8",
       {1712345678.25, {}, hex("fffe0072617780"), {0x80}},
       std::nullopt,
       "1680e1c83b206e1fd120c77c22bf0baaec212d3b7dbaa15a67b8d4d28a386041",
       BINARY_PACKED,
       ""},
      {"rich fields and a ticket stamp",
       {1700000000.5, bytes_of("Fields"), bytes_of("with a ticket stamp"), hex(RICH_FIELDS)},
       hex("eed589cb846b0d7bfe2aa382aa0849bb"),
       "57a53f649d733751a9b943b3edc6c7e565b6f207ec653aa7c60c0ca36de877c4",
       RICH_PACKED,
       ""},
      {"long title and content (bin16)",
       {1700000123.0, Bytes(40, 'L'), Bytes(1000, 'x'), {0x80}},
       std::nullopt,
       "b5850a3b3086a90f021549fc75da8f6cb658b4af3ffeda9686bd74b077c6ea06",
       "",
       "d1947bab008ab6af49d0767f938754b18b05c8e75db88b6ae254c5c31aa49ae5b030df93ca03d844e771ff23f6407815cf864c9f467062"
       "8c6f11bbc0ebb52408"},
  };
}

TEST(MessagePack, GivesTheReferencesBytes) {
  auto a = testing::identity_a();
  for (const ReferenceCase& c : reference_cases()) {
    std::optional<ByteView> stamp;
    if (c.stamp) stamp = ByteView(*c.stamp);
    PackedMessage packed = pack_message(hex(DELIVERY_B), hex(DELIVERY_A), *a, c.content, stamp);
    EXPECT_EQ(rns::to_hex(packed.message_id), c.message_id) << c.name;
    if (!c.packed.empty()) {
      EXPECT_EQ(rns::to_hex(packed.packed), c.packed) << c.name;
    }
    if (!c.signature.empty()) {
      EXPECT_EQ(rns::to_hex(packed.signature), c.signature) << c.name;
    }
  }
}

TEST(MessageUnpack, TakesReferenceMessagesApartWithTheirIdAndSignature) {
  auto a = testing::identity_a();
  for (const ReferenceCase& c : reference_cases()) {
    if (c.packed.empty()) continue;
    std::string error;
    auto m = unpack_message(hex(c.packed), &error);
    ASSERT_TRUE(m) << c.name << ": " << error;
    EXPECT_EQ(rns::to_hex(m->destination_hash), DELIVERY_B) << c.name;
    EXPECT_EQ(rns::to_hex(m->source_hash), DELIVERY_A) << c.name;
    EXPECT_EQ(rns::to_hex(m->message_id), c.message_id) << c.name;
    EXPECT_TRUE(signature_valid(*m, *a)) << c.name;
    EXPECT_EQ(m->timestamp, c.content.timestamp) << c.name;
    EXPECT_EQ(m->title, c.content.title) << c.name;
    EXPECT_EQ(m->content, c.content.content) << c.name;
    EXPECT_EQ(m->fields, c.content.fields) << c.name;
    EXPECT_EQ(m->stamp, c.stamp) << c.name;
  }
}

TEST(MessageUnpack, SignatureStates) {
  auto a = testing::identity_a();
  auto b = testing::identity_b();
  auto m = unpack_message(hex(BASIC_PACKED));
  ASSERT_TRUE(m);
  EXPECT_TRUE(signature_valid(*m, *a));
  EXPECT_FALSE(signature_valid(*m, *b)) << "another identity's key";

  Bytes tampered = hex(BASIC_PACKED);
  tampered.back() ^= 0x01;  // the empty fields map 0x80 becomes 0x81, a map missing its entry
  Bytes changed_content = hex(BASIC_PACKED);
  changed_content[changed_content.size() - 2] ^= 0x20;  // "Hello" -> "HellO"
  auto altered = unpack_message(changed_content);
  ASSERT_TRUE(altered);
  EXPECT_NE(altered->message_id, m->message_id);
  EXPECT_FALSE(signature_valid(*altered, *a));
  EXPECT_FALSE(unpack_message(tampered)) << "truncated fields map";
}

TEST(MessagePack, StampChangesNeitherIdNorSignature) {
  // The protocol notes' stamp 0x139 (valid at cost 8) on the basic message.
  auto a = testing::identity_a();
  MessageContent content{1700000000.5, bytes_of("Hi"), bytes_of("Hello"), {0x80}};
  Bytes stamp(32, 0);
  stamp[30] = 0x01;
  stamp[31] = 0x39;
  PackedMessage plain = pack_message(hex(DELIVERY_B), hex(DELIVERY_A), *a, content);
  PackedMessage stamped = pack_message(hex(DELIVERY_B), hex(DELIVERY_A), *a, content, ByteView(stamp));
  EXPECT_EQ(stamped.message_id, plain.message_id);
  EXPECT_EQ(stamped.signature, plain.signature);
  EXPECT_EQ(rns::to_hex(stamped.payload), "95cb41d954fc40200000c4024869c40548656c6c6f80c420" + rns::to_hex(stamp));
  auto back = unpack_message(stamped.packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message_id, plain.message_id);
  EXPECT_TRUE(signature_valid(*back, *a));
  EXPECT_EQ(back->stamp, stamp);
}

TEST(MessageUnpack, UnstampedPayloadIsHashedAsReceivedStampedOneReencoded) {
  // A looser encoder: float32 timestamp and a str title.
  const Bytes dest = hex(DELIVERY_B), src = hex(DELIVERY_A), sig(64, 0x11);
  const Bytes loose = hex("94ca4f4ab7d6a24869c40548656c6c6f80");
  auto m = unpack_message(rns::concat(dest, src, sig, loose));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_id, rns::crypto::sha256(rns::concat(dest, src, loose)));
  EXPECT_EQ(m->title, bytes_of("Hi")) << "a str title keeps its bytes";
  ASSERT_TRUE(m->timestamp);

  const Bytes loose_stamped = hex("95ca4f4ab7d6a24869c40548656c6c6f80c401aa");
  auto s = unpack_message(rns::concat(dest, src, sig, loose_stamped));
  ASSERT_TRUE(s);
  MsgpackWriter canonical4;
  canonical4.array_header(4);
  canonical4.float64(static_cast<double>(std::bit_cast<float>(0x4f4ab7d6u)));
  canonical4.str("Hi");
  canonical4.bin(bytes_of("Hello"));
  canonical4.map_header(0);
  EXPECT_EQ(s->message_id, rns::crypto::sha256(rns::concat(dest, src, canonical4.bytes())));
  EXPECT_EQ(s->stamp, hex("aa"));
}

TEST(MessageUnpack, RefusesWhatIsNoMessage) {
  const std::string head = std::string(DELIVERY_B) + std::string(DELIVERY_A) + std::string(128, '0');
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"shorter than the header", std::string(DELIVERY_B) + std::string(DELIVERY_A)},
      {"header only", head},
      {"payload not an array", head + "81c0c0"},
      {"three elements", head + "93cb41d954fc40200000c400c400"},
      {"fields an integer", head + "94cb41d954fc40200000c400c40005"},
      {"trailing byte after the payload", head + "94cb41d954fc40200000c400c40080c0"},
      {"truncated payload", head + "94cb41d954fc40200000c400c4"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(unpack_message(hex(c.hex), &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  // Nil fields and a non-number timestamp are accepted, as the reference does.
  auto nil_fields = unpack_message(hex(head + "94c0c400c400c0"));
  ASSERT_TRUE(nil_fields);
  EXPECT_EQ(nil_fields->fields, Bytes{0x80});
  EXPECT_FALSE(nil_fields->timestamp);
}

TEST(MessagePack, RefusesFieldsThatAreNotOneMap) {
  auto a = testing::identity_a();
  for (const char* fields : {"", "90", "80c0", "05"}) {
    MessageContent content{1.0, {}, {}, hex(fields)};
    EXPECT_THROW(pack_message(hex(DELIVERY_B), hex(DELIVERY_A), *a, content), std::invalid_argument) << fields;
  }
  MessageContent content{1.0, {}, {}, {0x80}};
  EXPECT_THROW(pack_message(hex("00"), hex(DELIVERY_A), *a, content), std::invalid_argument);
}

}  // namespace
}  // namespace meshlark::lxmf
