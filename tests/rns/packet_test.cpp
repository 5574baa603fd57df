#include "rns/packet.h"

#include <gtest/gtest.h>

#include "rns/constants.h"
#include "vectors_fixture.h"

namespace meshlark::rns {
namespace {

using testing::hex;

// Raw packets of every header form a client meets, taken from the protocol's vectors.
struct RawCase {
  const char* name;
  const char* raw;
  PacketType type;
  DestinationType destination_type;
  std::uint8_t context;
  const char* packet_hash;  // empty when not pinned
};

const RawCase RAW_CASES[] = {
    {"announce",
     "010037db3d4a55697ce40368bf880c56070200"
     "4219d9ce29da42bc823b66b24a051c65b482f062a436bdeb3793bbfa629249301cd07b674027511e73469c4edec93634c2965fdeeae8e1c50"
     "db4b912c616501b"
     "6ec60bc318e2c0f0d9080102030405006553f100"
     "8161bd895d49d322bff67e41693a0b028ff8ef0c5ca5892e028ad36bc2b4ce80e87d09af6b50cb181674847a85a29a1dbef00b4b4a6f5db5b"
     "b515d0d2bfdbf05"
     "74657374",
     PacketType::announce, DestinationType::single, context::NONE,
     "f654fdf8c774c22b26b53d27a43f60dd52ad3b278dba94412f1af0e02297aafb"},
    {"path request",
     "08006b9f66014d9853faab220fba47d027610037db3d4a55697ce40368bf880c560702000102030405060708090a0b0c0d0e0f",
     PacketType::data, DestinationType::plain, context::NONE, ""},
    {"link request",
     "020037db3d4a55697ce40368bf880c560702007b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f13a09aa5f47a6"
     "759802ff955f8dc2d2a14a5c99d23be97f864127ff9383455a4f02001f4",
     PacketType::link_request, DestinationType::single, context::NONE, ""},
    {"link request proof",
     "0f00607ab9934c64ce3ced254701a0f051c1ff14d65b905d02c5ff060599d6ba6c88b5b3ef664b03927bb2070938f12d8b211cfbca4863581"
     "df3a65f6b958b0f6dbaa5dd109736d509cc8316a3a924a8dddc037b0d47d93427f8311160781c7c733fd89f88970aef490d8aa0ee19a4cb8a"
     "1b142001f4",
     PacketType::proof, DestinationType::link, context::LRPROOF, ""},
    {"link data",
     "0c00607ab9934c64ce3ced254701a0f051c100000000000000000000000000000000008fe215446ef3b3814592ed44cffce178913dc4e0f12"
     "4d20138c9f72254eebe282d658880c8873e8b10a293baafeebe03",
     PacketType::data, DestinationType::link, context::NONE,
     "1373f3b18e03fcb5bfdf9c5ed2e3bc71d4cb18ce97f10de44d8026573926b36b"},
    {"keepalive", "0c00607ab9934c64ce3ced254701a0f051c1faff", PacketType::data, DestinationType::link,
     context::KEEPALIVE, ""},
};

TEST(Packet, UnpacksAndRepacksEveryForm) {
  for (const RawCase& c : RAW_CASES) {
    Bytes raw = hex(c.raw);
    UnpackResult result = unpack_packet(raw);
    ASSERT_TRUE(result.packet) << c.name;
    const Packet& p = *result.packet;
    EXPECT_EQ(p.packet_type, c.type) << c.name;
    EXPECT_EQ(p.destination_type, c.destination_type) << c.name;
    EXPECT_EQ(p.context, c.context) << c.name;
    EXPECT_EQ(p.header_type, HeaderType::header_1) << c.name;
    EXPECT_EQ(p.pack(), raw) << c.name;
    if (*c.packet_hash) {
      EXPECT_EQ(to_hex(p.packet_hash()), c.packet_hash) << c.name;
    }
  }
}

TEST(Packet, Header2RewriteKeepsTheHashAndRoundTrips) {
  Packet p = *unpack_packet(hex(RAW_CASES[0].raw)).packet;
  Bytes hash = p.packet_hash();
  Packet relayed = p;
  relayed.header_type = HeaderType::header_2;
  relayed.transport_type = TransportType::transport;
  relayed.transport_id = Bytes(16, 0xAB);
  relayed.hops = 3;
  relayed.context_flag = true;  // excluded from the hash with the upper flag bits
  Bytes raw = relayed.pack();
  EXPECT_EQ(raw[0], 0x71);
  EXPECT_EQ(raw.size(), hex(RAW_CASES[0].raw).size() + 16);
  Packet back = *unpack_packet(raw).packet;
  EXPECT_EQ(back.header_type, HeaderType::header_2);
  EXPECT_EQ(back.transport_id, Bytes(16, 0xAB));
  EXPECT_EQ(back.destination_hash, p.destination_hash);
  EXPECT_EQ(back.hops, 3);
  EXPECT_EQ(back.data, p.data);
  EXPECT_EQ(back.packet_hash(), hash);
  EXPECT_EQ(back.truncated_packet_hash(), Bytes(hash.begin(), hash.begin() + 16));
}

TEST(Packet, UnpackRejections) {
  Bytes valid = hex(RAW_CASES[5].raw);
  struct Case {
    const char* name;
    Bytes raw;
    UnpackError error;
  } cases[] = {
      {"empty", {}, UnpackError::too_short},
      {"shorter than a header", Bytes(valid.begin(), valid.begin() + 18), UnpackError::too_short},
      {"HEADER_2 cut inside the transport id", concat(hex("5000"), Bytes(20, 1)), UnpackError::too_short},
      {"IFAC flag",
       [&] {
         Bytes b = valid;
         b[0] |= 0x80;
         return b;
       }(),
       UnpackError::ifac_set},
      {"hops 128",
       [&] {
         Bytes b = valid;
         b[1] = 128;
         return b;
       }(),
       UnpackError::hops_exceeded},
  };
  for (const Case& c : cases) {
    UnpackResult result = unpack_packet(c.raw);
    EXPECT_FALSE(result.packet) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
  }
  Bytes hops127 = valid;
  hops127[1] = 127;
  EXPECT_TRUE(unpack_packet(hops127).packet);
  EXPECT_TRUE(unpack_packet(Bytes(valid.begin(), valid.begin() + 19)).packet) << "a bare header is a packet";
}

TEST(Packet, PackRefusesInconsistentFields) {
  Packet p;
  p.destination_hash = Bytes(15, 0);
  EXPECT_THROW(p.pack(), std::logic_error);
  p.destination_hash = Bytes(16, 0);
  p.header_type = HeaderType::header_2;
  EXPECT_THROW(p.pack(), std::logic_error) << "HEADER_2 without transport id";
  p.header_type = HeaderType::header_1;
  p.transport_id = Bytes(16, 0);
  EXPECT_THROW(p.pack(), std::logic_error) << "HEADER_1 with transport id";
}

TEST(Packet, FlagsOfCommonFirstBytes) {
  struct Case {
    HeaderType header;
    bool context_flag;
    TransportType transport;
    DestinationType destination;
    PacketType type;
    std::uint8_t flags;
  } cases[] = {
      {HeaderType::header_1, false, TransportType::broadcast, DestinationType::single, PacketType::data, 0x00},
      {HeaderType::header_2, false, TransportType::transport, DestinationType::single, PacketType::data, 0x50},
      {HeaderType::header_1, false, TransportType::broadcast, DestinationType::plain, PacketType::data, 0x08},
      {HeaderType::header_1, true, TransportType::broadcast, DestinationType::single, PacketType::announce, 0x21},
      {HeaderType::header_2, true, TransportType::transport, DestinationType::single, PacketType::announce, 0x71},
      {HeaderType::header_2, false, TransportType::transport, DestinationType::single, PacketType::link_request, 0x52},
      {HeaderType::header_1, false, TransportType::broadcast, DestinationType::single, PacketType::proof, 0x03},
      {HeaderType::header_1, false, TransportType::broadcast, DestinationType::link, PacketType::proof, 0x0F},
  };
  for (const Case& c : cases) {
    Packet p;
    p.header_type = c.header;
    p.context_flag = c.context_flag;
    p.transport_type = c.transport;
    p.destination_type = c.destination;
    p.packet_type = c.type;
    EXPECT_EQ(p.flags(), c.flags);
  }
}

}  // namespace
}  // namespace meshlark::rns

namespace meshlark::rns {
static_assert(MDU == 464);
static_assert(ENCRYPTED_MDU == 383);
static_assert(HEADER_MINSIZE == 19 && HEADER_MAXSIZE == 35);
}  // namespace meshlark::rns
