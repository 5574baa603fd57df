#include "rns/path_request.h"

#include <gtest/gtest.h>

#include "vectors_fixture.h"

namespace meshlark::rns {
namespace {

using testing::hex;

TEST(PathRequest, BuildsTheReferenceBytes) {
  Packet packet = build_path_request(hex("37db3d4a55697ce40368bf880c560702"), hex("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(to_hex(packet.pack()),
            "08006b9f66014d9853faab220fba47d027610037db3d4a55697ce40368bf880c560702000102030405060708090a0b0c0d0e0f");
  Packet fresh = build_path_request(hex("37db3d4a55697ce40368bf880c560702"));
  EXPECT_EQ(fresh.data.size(), 32u);
  EXPECT_NE(fresh.data, build_path_request(hex("37db3d4a55697ce40368bf880c560702")).data) << "fresh tags";
  EXPECT_THROW(build_path_request(Bytes(15, 0)), std::invalid_argument);
}

TEST(PathRequest, ParsesEveryLength) {
  Bytes dest(16, 0xD0), transport(16, 0x77), tag(16, 0x7A);
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
    std::optional<Bytes> transport_id;
    Bytes tag;
  } cases[] = {
      {"too short", Bytes(15, 1), false, std::nullopt, {}},
      {"tagless", dest, false, std::nullopt, {}},
      {"client form", concat(dest, tag), true, std::nullopt, tag},
      {"short tag", concat(dest, Bytes(3, 9)), true, std::nullopt, Bytes(3, 9)},
      {"transport form", concat(dest, transport, tag), true, transport, tag},
      {"overlong tag truncated", concat(dest, transport, tag, Bytes(5, 1)), true, transport, tag},
  };
  for (const Case& c : cases) {
    auto parsed = parse_path_request(c.data);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->destination_hash, dest) << c.name;
    EXPECT_EQ(parsed->transport_id, c.transport_id) << c.name;
    EXPECT_EQ(parsed->tag, c.tag) << c.name;
  }
}

}  // namespace
}  // namespace meshlark::rns
