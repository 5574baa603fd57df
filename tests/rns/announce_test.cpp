/*
 * Checks that announce packets are built and validated correctly, using two recorded byte strings
 * and altered copies of one of them. build_announce turns a Destination and AnnounceOptions into a
 * Packet, and validate_announce turns a Packet into a status with the parsed fields and the
 * identity. The recorded strings serve both directions: as expected output of the builder and,
 * once unpacked, as input to the validator. Fixed keys and a fixed random hash make those bytes
 * reproducible; tests that draw fresh values check statuses and sizes instead.
 */
#include "rns/announce.h"

#include <gtest/gtest.h>

#include "rns/crypto/x25519.h"
#include "vectors_fixture.h"

namespace meshlark::rns {
namespace {

using testing::hex;

// A 19-byte header (flags, hops, 16-byte destination hash, context) comes first, then the 64-byte
// public key, 10-byte name hash, 10-byte random hash, 64-byte signature and the app data "test".
// Without the app data the payload is 64 + 10 + 10 + 64 = 148 bytes, a figure the tests below rely
// on.
const char* const ANNOUNCE_ID0 =
    "010037db3d4a55697ce40368bf880c56070200"
    "4219d9ce29da42bc823b66b24a051c65b482f062a436bdeb3793bbfa629249301cd07b674027511e73469c4edec93634c2965fdeeae8e1c50d"
    "b4b912c616501b"
    "6ec60bc318e2c0f0d9080102030405006553f100"
    "8161bd895d49d322bff67e41693a0b028ff8ef0c5ca5892e028ad36bc2b4ce80e87d09af6b50cb181674847a85a29a1dbef00b4b4a6f5db5bb"
    "515d0d2bfdbf05"
    "74657374";

// The flag byte is 0x21 instead of 0x01, and a 32-byte ratchet key sits between random hash and
// signature, so the payload before the app data grows from 148 to 180 bytes.
const char* const ANNOUNCE_ID0_RATCHET =
    "210037db3d4a55697ce40368bf880c56070200"
    "4219d9ce29da42bc823b66b24a051c65b482f062a436bdeb3793bbfa629249301cd07b674027511e73469c4edec93634c2965fdeeae8e1c50d"
    "b4b912c616501b"
    "6ec60bc318e2c0f0d9080102030405006553f100"
    "8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f"
    "220c82a9b7e5264b9b02a3adaf8bff9884382fc1955fd5b48ad4c8ef0181c628481e23c3009b62ebe7241bd449cc89e93f5495a4276c3a1066"
    "461d7f8314ad0a"
    "74657374";

// Built from the private key because announcing needs a signature. The recorded strings hold only
// for this identity and this name.
Destination id0_delivery() {
  return Destination(Identity::from_private_key(hex(testing::FIXED_IDENTITIES[0].private_key)), Direction::in,
                     DestinationType::single, "lxmf", {"delivery"});
}

TEST(Announce, BuildsTheReferenceBytes) {
  Destination destination = id0_delivery();
  AnnounceOptions options;
  options.app_data = to_bytes("test");
  // The last five bytes, 00 65 53 f1 00, are the emission time in big-endian order: 0x6553f100 =
  // 1700000000. Pinning the whole hash is what makes the signature, and so the packet, repeatable.
  options.random_hash = hex("0102030405006553f100");
  Packet plain = build_announce(destination, options);
  EXPECT_EQ(to_hex(plain.pack()), ANNOUNCE_ID0);
  EXPECT_EQ(to_hex(plain.packet_hash()), "f654fdf8c774c22b26b53d27a43f60dd52ad3b278dba94412f1af0e02297aafb");

  // The option takes the public half of the ratchet key; these 32 bytes appear unchanged in the
  // recorded packet.
  options.ratchet =
      crypto::X25519PrivateKey::from_bytes(hex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0"))
          ->public_key()
          .bytes();
  EXPECT_EQ(to_hex(build_announce(destination, options).pack()), ANNOUNCE_ID0_RATCHET);

  options.path_response = true;
  EXPECT_EQ(build_announce(destination, options).context, context::PATH_RESPONSE);
}

TEST(Announce, FreshRandomHashCarriesTheEmissionTime) {
  AnnounceOptions options;
  // With no random_hash given, the builder makes one and has to embed this time in it, which the
  // validator side then reads back.
  options.emission_time = 1700000000;
  Packet packet = build_announce(id0_delivery(), options);
  ParsedAnnounce parsed = validate_announce(packet);
  ASSERT_EQ(parsed.status, AnnounceStatus::valid);
  EXPECT_EQ(parsed.announce.emission_time(), 1700000000u);
  EXPECT_FALSE(parsed.announce.app_data.has_value()) << "no app data stays absent";
  EXPECT_EQ(packet.data.size(), 148u);
}

TEST(Announce, ValidatesTheReferenceAnnounces) {
  struct Case {
    const char* name;
    const char* raw;
    bool ratchet;
  } cases[] = {{"plain", ANNOUNCE_ID0, false}, {"with ratchet", ANNOUNCE_ID0_RATCHET, true}};
  for (const Case& c : cases) {
    // Dereferenced without a check: the recorded strings are known to unpack.
    Packet packet = *unpack_packet(hex(c.raw)).packet;
    ParsedAnnounce parsed = validate_announce(packet);
    ASSERT_EQ(parsed.status, AnnounceStatus::valid) << c.name;
    EXPECT_EQ(parsed.identity->hexhash(), testing::FIXED_IDENTITIES[0].hash) << c.name;
    EXPECT_EQ(parsed.announce.app_data, to_bytes("test")) << c.name;
    EXPECT_EQ(parsed.announce.ratchet.has_value(), c.ratchet) << c.name;
    EXPECT_EQ(parsed.announce.emission_time(), 1700000000u) << c.name;
    if (c.ratchet) {
      EXPECT_EQ(to_hex(*parsed.announce.ratchet), "8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f");
    }
  }
}

TEST(Announce, RejectsForgeriesAndMalformedPackets) {
  const Bytes good = hex(ANNOUNCE_ID0);
  // Unpacks a fresh packet for each case, so one case's change never leaks into the next.
  auto mutate = [&](auto change) {
    Packet packet = *unpack_packet(good).packet;
    change(packet);
    return packet;
  };
  // The expected statuses also pin the order of checks. Payload offset 100 lies in the signature,
  // which spans 84 to 147. With the ratchet flag set, 180 bytes are needed: the 152 present are
  // truncated, while padding to 190 passes the length check and fails on the signature. A changed
  // destination hash reports bad_signature, not hash_mismatch, because the hash is part of the
  // signed data and the signature result comes first.
  struct Case {
    const char* name;
    Packet packet;
    AnnounceStatus status;
  } cases[] = {
      {"signature byte flipped", mutate([](Packet& p) { p.data[100] ^= 1; }), AnnounceStatus::bad_signature},
      {"app data changed", mutate([](Packet& p) { p.data.back() ^= 1; }), AnnounceStatus::bad_signature},
      {"app data stripped", mutate([](Packet& p) { p.data.resize(148); }), AnnounceStatus::bad_signature},
      {"ratchet flag on a short announce", mutate([](Packet& p) { p.context_flag = true; }), AnnounceStatus::truncated},
      {"ratchet flag on a long announce", mutate([](Packet& p) {
         p.context_flag = true;
         p.data.resize(190, 0);
       }),
       AnnounceStatus::bad_signature},
      {"another destination hash", mutate([](Packet& p) { p.destination_hash[0] ^= 1; }),
       AnnounceStatus::bad_signature},
      {"truncated", mutate([](Packet& p) { p.data.resize(147); }), AnnounceStatus::truncated},
      {"PLAIN destination", mutate([](Packet& p) { p.destination_type = DestinationType::plain; }),
       AnnounceStatus::not_single},
      {"data packet", mutate([](Packet& p) { p.packet_type = PacketType::data; }), AnnounceStatus::not_an_announce},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_announce(c.packet).status, c.status) << c.name;
}

TEST(Announce, ValidSignatureOverAWrongDestinationHashIsAHashMismatch) {
  // The owner signs an announce whose destination hash is not derived from
  // its name hash and identity: the signature holds, the hash does not.
  IdentityRef identity = Identity::create();
  Destination real(identity, Direction::in, DestinationType::single, "lxmf", {"delivery"});
  Announce forged;
  forged.destination_hash = Bytes(16, 0x42);
  forged.public_key = identity->public_key();
  forged.name_hash = real.name_hash();
  forged.random_hash = hex("0102030405006553f100");
  // Must come after the other fields are set, since signed_data reads them.
  forged.signature = identity->sign(forged.signed_data());
  Packet packet;
  packet.packet_type = PacketType::announce;
  packet.destination_hash = forged.destination_hash;
  // Concatenated in wire order; the validator finds fields by offset.
  packet.data = concat(forged.public_key, forged.name_hash, forged.random_hash, forged.signature);
  EXPECT_EQ(validate_announce(packet).status, AnnounceStatus::hash_mismatch);
}

TEST(Announce, BuildRefusesWhatCannotAnnounce) {
  // This destination lacks the private key and has direction out.
  Destination public_only(Identity::from_public_key(Identity::create()->public_key()), Direction::out,
                          DestinationType::single, "lxmf", {"delivery"});
  EXPECT_THROW(build_announce(public_only, {}), std::invalid_argument);
  AnnounceOptions too_big;
  too_big.app_data = Bytes(400, 1);
  EXPECT_THROW(build_announce(id0_delivery(), too_big), std::invalid_argument);
  AnnounceOptions largest;
  // 500 - 19 - 148 = 333 bytes of app data exactly fill a 500-byte packet without a ratchet; the
  // 400 above would make 567.
  largest.app_data = Bytes(500 - 19 - 148, 1);
  EXPECT_NO_THROW(build_announce(id0_delivery(), largest));
}

}  // namespace
}  // namespace meshlark::rns
