#include "rns/network_stamp.h"

#include <gtest/gtest.h>

#include "rns/announce.h"
#include "rns/announce_stamp.h"
#include "rns/crypto/ed25519.h"
#include "rns/identity.h"
#include "vectors_fixture.h"

namespace meshlark::rns {
namespace {

using testing::hex;

std::string target_hex(int fp) {
  const StampTarget target = target_from_fp(fp);
  return to_hex(Bytes(target.bytes.begin(), target.bytes.end()));
}

TEST(NetworkStampArithmetic, CostsRoundToTheGridAndClamp) {
  struct Case {
    double cost;
    int fp;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 256}, Case{8.5, 2176}, Case{0.5, 128}, Case{-1, 0}, Case{101, 25600},
                        Case{19.8, 5069}, Case{15.8, 4045}, Case{12.5, 3200}, Case{100, 25600}}) {
    EXPECT_EQ(cost_to_fp(c.cost), c.fp) << c.cost;
  }
  for (int cost = 0; cost <= 100; ++cost) EXPECT_EQ(cost_to_fp(cost), cost * 256);
  for (int fp = 0; fp <= STAMP_FP_MAX; ++fp) {
    auto bytes = fp_to_bytes(fp);
    ASSERT_EQ(fp_from_bytes(bytes[0], bytes[1]), fp);
  }
  EXPECT_EQ(fp_to_bytes(cost_to_fp(17.8)), (std::array<std::uint8_t, 2>{0x11, 0xcd}));
}

TEST(NetworkStampArithmetic, TargetsMatchTheReference) {
  struct Case {
    int fp;
    const char* prefix;
  };
  const Case cases[] = {
      {256, "8000000000000000000000000000000000000000000000000000000000000000"},
      {2048, "0100000000000000000000000000000000000000000000000000000000000000"},
      {3200, "000b504f333c0000000000000000000000000000000000000000000000000000"},
      {4045, "000125e857118000000000000000000000000000000000000000000000000000"},
      {5069, "0000125e85711800000000000000000000000000000000000000000000000000"},
      {6016, "0000016a09e66780000000000000000000000000000000000000000000000000"},
      {6400, "0000008000000000000000000000000000000000000000000000000000000000"},
      {25600, "0000000000000000000000001000000000000000000000000000000000000000"},
      {1, "ff4ecb5940"},
      {255, "8058d7d2c0"},
      {257, "7fa765aca0"},
      {8448, "0000000080"},
      {8455, "000000007d98c9e620"},
  };
  for (const Case& c : cases) {
    std::string full = c.prefix;
    full.resize(64, '0');
    EXPECT_EQ(target_hex(c.fp), full) << c.fp;
  }
  EXPECT_TRUE(target_from_fp(0).accepts_everything);
  EXPECT_THROW(target_from_fp(-1), std::invalid_argument);
  EXPECT_THROW(target_from_fp(25601), std::invalid_argument);
  for (int fp = 1; fp <= STAMP_FP_MAX; ++fp) {
    ASSERT_LT(target_from_fp(fp).bytes, target_from_fp(fp - 1).bytes) << fp;
  }
}

TEST(NetworkStampArithmetic, ValuesOfSpecialProducts) {
  StampProduct zero{};
  EXPECT_EQ(product_value_fp(zero), 65536);
  StampProduct one{};
  one[31] = 1;
  EXPECT_EQ(product_value_fp(one), 65535);
  StampProduct all{};
  all.fill(0xFF);
  EXPECT_EQ(product_value_fp(all), 0);
}

TEST(NetworkStampArithmetic, DetachedStampValuesMatchTheReference) {
  const Bytes material = to_bytes("rns-rs fractional stamp vectors");
  struct Case {
    const char* stamp;
    int fp;
  };
  for (const Case& c : {Case{"cd04a4754498e06db5a13c5f371f", 88}, Case{"af5570f5a1810b7af78caf4bc70a", 236},
                        Case{"cd2662154e6d76b2b2b92e70c0ca", 668}, Case{"14ac577cdb2ef6d986078b4054cc", 886},
                        Case{"dd677f19feae7d8e78334c0096d7", 1125}, Case{"d279f9164d2bf5ad26307e1a1f86", 2268},
                        Case{"1d726593f982f447e8a65d82f51b", 4271}}) {
    EXPECT_EQ(detached_stamp_value_fp(material, hex(c.stamp)), c.fp) << c.stamp;
    // Valid at its own value, never one step above it.
    EXPECT_TRUE(detached_stamp_meets(material, hex(c.stamp), c.fp)) << c.stamp;
    EXPECT_FALSE(detached_stamp_meets(material, hex(c.stamp), c.fp + 1)) << c.stamp;
  }
}

TEST(NetworkStampArithmetic, TheTargetIsTheLargestProductThatMeetsTheCost) {
  for (int fp = 1; fp <= STAMP_FP_MAX; fp += 37) {
    StampProduct at = target_from_fp(fp).bytes;
    StampProduct above = at;
    for (int i = 31; i >= 0 && ++above[static_cast<std::size_t>(i)] == 0; --i) {
    }
    EXPECT_FALSE(product_meets(above, target_from_fp(fp))) << fp;
    EXPECT_TRUE(product_meets(at, target_from_fp(fp))) << fp;
  }
}

const char* const ID0_DESTINATION = "37db3d4a55697ce40368bf880c560702";
const char* const LXMF_DELIVERY_NAME_HASH = "6ec60bc318e2c0f0d908";

TEST(DestinationStamp, MaterialAndValueMatchTheReference) {
  const Bytes material =
      destination_stamp_material(hex(ID0_DESTINATION), hex(testing::ID0_PUBLIC_KEY), hex(LXMF_DELIVERY_NAME_HASH));
  ASSERT_EQ(material.size(), 90u);
  const Bytes stamp = hex("00000000000000000000018bb185");
  const StampProduct product = detached_stamp_product(material, stamp);
  EXPECT_EQ(to_hex(Bytes(product.begin(), product.end())),
            "000000434beaa67a20800384c187b7516567bcd0decb0b42979eec30b53b7c24");
  EXPECT_EQ(detached_stamp_value_fp(material, stamp), 6637);
  EXPECT_TRUE(detached_stamp_meets(material, stamp, cost_to_fp(23.5)));
  EXPECT_TRUE(detached_stamp_meets(material, stamp, cost_to_fp(25.0)));
  EXPECT_FALSE(detached_stamp_meets(material, stamp, cost_to_fp(26.0)));
  EXPECT_EQ(detached_stamp_value_fp(material, hex("0000000000000000000000000126")), cost_to_fp(9.0078125));
  EXPECT_EQ(to_hex(announce_stamp_trailer(stamp, cost_to_fp(12.5))), "c10000000000000000000000018bb185800c");
}

Destination id0_delivery() {
  return Destination(Identity::from_private_key(hex(testing::FIXED_IDENTITIES[0].private_key)), Direction::in,
                     DestinationType::single, "lxmf", {"delivery"});
}

Packet stamped_announce(std::optional<Bytes> app_data) {
  AnnounceOptions options;
  options.app_data = std::move(app_data);
  options.random_hash = hex("0102030405006553f100");
  options.stamp_trailer = announce_stamp_trailer(hex("00000000000000000000018bb185"), cost_to_fp(12.5));
  return build_announce(id0_delivery(), options);
}

TEST(DestinationStamp, StampedAnnouncesMatchTheReferenceBytes) {
  Packet with_data = stamped_announce(to_bytes("test"));
  EXPECT_EQ(
      to_hex(with_data.pack()),
      "010037db3d4a55697ce40368bf880c56070200"
      "4219d9ce29da42bc823b66b24a051c65b482f062a436bdeb3793bbfa629249301cd07b674027511e73469c4edec93634c2965fdeea"
      "e8e1c50db4b912c616501b6ec60bc318e2c0f0d9080102030405006553f100"
      "6fd64eb2cab8d8f678e6cb6a3c065110ce0c24be455c74e6ff6446a7ae81658d40ba9f9654c9b1842845bc41ba2eecd5d545c3879ab5"
      "61bdef6fbef590255c0974657374c10000000000000000000000018bb185800c");
  EXPECT_EQ(to_hex(with_data.packet_hash()), "e757dbc9895a476e8b3ea67247de8d5cd4099d8411d9a3f55ec939265e943b67");
  Packet without_data = stamped_announce(std::nullopt);
  EXPECT_EQ(without_data.pack().size(), 185u);
  EXPECT_EQ(to_hex(slice(without_data.data, 84, 64)),
            "201e46ff61e5e5ef568ef4f9f00334b61cffe62bd0b55914d83ccc1810ce99ee06b0d674c8fc59bb1291382e4f4b1f78e5fb6d38ae"
            "47dcc1c1e36d03becd3307");
}

// The trailer is removed whatever its stamp is worth (applications would
// otherwise read 18 bytes of it as app data); the stamp is judged on its own.
TEST(DestinationStamp, ReceiversStripEveryTrailerAndJudgeItsStampApart) {
  struct Case {
    const char* name;
    std::optional<Bytes> app_data;
    double required;
    bool meets;
    std::optional<Bytes> seen;
  };
  const Case cases[] = {
      {"app data and a good stamp", to_bytes("test"), 23.5, true, to_bytes("test")},
      {"only a good stamp", std::nullopt, 23.5, true, std::nullopt},
      {"a stamp below the cost", to_bytes("test"), 26.0, false, to_bytes("test")},
      {"only a stamp below the cost", std::nullopt, 26.0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    ParsedAnnounce parsed = validate_announce(stamped_announce(c.app_data));
    ASSERT_EQ(parsed.status, AnnounceStatus::valid) << c.name;
    AnnounceStamp stamp = examine_announce_stamp(parsed.announce, cost_to_fp(c.required));
    EXPECT_TRUE(stamp.stamped) << c.name;
    EXPECT_EQ(stamp.value_fp, 6637) << c.name;
    EXPECT_EQ(stamp.meets_cost, c.meets) << c.name;
    EXPECT_EQ(stamp.app_data, c.seen) << c.name;
    if (c.meets) {
      EXPECT_EQ(stamp.link_cost_fp, cost_to_fp(12.5)) << c.name;
    } else {
      EXPECT_FALSE(stamp.link_cost_fp) << c.name << ": no link cost is learnt from a stamp short of the cost";
    }
  }
}

TEST(DestinationStamp, UnknownTrailersAreLeftAlone) {
  Bytes trailer = announce_stamp_trailer(hex("00000000000000000000018bb185"), cost_to_fp(12.5));
  struct Case {
    const char* name;
    Bytes app_data;
  };
  Bytes wrong_marker = trailer;
  wrong_marker[0] = 0xC2;
  Bytes reserved_bit = trailer;
  reserved_bit[17] |= 0x80;
  Bytes cost_over_100 = trailer;
  cost_over_100[16] = 0x01;
  cost_over_100[17] = 0x64;
  for (const Case& c : {Case{"short", to_bytes("a msgpack name")}, Case{"wrong marker", wrong_marker},
                        Case{"reserved bit", reserved_bit}, Case{"cost over 100", cost_over_100}}) {
    Announce announce;
    announce.destination_hash = hex(ID0_DESTINATION);
    announce.public_key = hex(testing::ID0_PUBLIC_KEY);
    announce.name_hash = hex(LXMF_DELIVERY_NAME_HASH);
    announce.app_data = c.app_data;
    AnnounceStamp stamp = examine_announce_stamp(announce, cost_to_fp(23.5));
    EXPECT_FALSE(stamp.stamped) << c.name;
    EXPECT_EQ(stamp.app_data, c.app_data) << c.name;
    EXPECT_FALSE(stamp.link_cost_fp) << c.name;
  }
}

TEST(KeyStamp, LinkRequestKeyMatchesTheReference) {
  const Bytes initiator_ed25519 = hex("a09aa5f47a6759802ff955f8dc2d2a14a5c99d23be97f864127ff9383455a4f0");
  const Bytes material = concat(hex(ID0_DESTINATION), initiator_ed25519);
  auto key =
      crypto::X25519PrivateKey::from_bytes(hex("3333333333333333333333333333333333333333333333333333333300009725"));
  ASSERT_TRUE(key);
  EXPECT_EQ(to_hex(key->public_key().bytes()), "0737072f933555667ef0b5ac2f6fbbc5b1e1ed93300583bb2482bc97031ebf69");
  EXPECT_EQ(key_stamp_value_fp(material, key->public_key().bytes()), cost_to_fp(14.37890625));
  EXPECT_TRUE(key_stamp_meets(material, key->public_key().bytes(), cost_to_fp(12.5)));
}

TEST(KeyStamp, IdentityValues) {
  // An identity's value: its X25519 public key over its Ed25519 public key.
  auto value_of = [](const Bytes& public_key) {
    return key_stamp_value_fp(slice(public_key, 32, 32), slice(public_key, 0, 32));
  };
  EXPECT_EQ(value_of(hex(testing::ID0_PUBLIC_KEY)), 229);
  Bytes counting(64);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(value_of(Identity::from_private_key(counting)->public_key()), cost_to_fp(3.890625));
}

TEST(StampSearch, FindsStampsThatMeetTheCost) {
  const Bytes material = to_bytes("search material");
  for (unsigned threads : {1u, 2u}) {
    StampSearch search;
    search.threads = threads;
    auto stamp = search_detached_stamp(material, cost_to_fp(10.3), search);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size(), NETWORK_STAMP_SIZE);
    EXPECT_TRUE(detached_stamp_meets(material, *stamp, cost_to_fp(10.3)));
    auto key = search_key_stamp(material, cost_to_fp(4.5), search);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key_stamp_meets(material, key->public_key().bytes(), cost_to_fp(4.5)));
  }
}

TEST(StampSearch, StopsWhenCancelledOrOutOfTime) {
  std::atomic<bool> cancel{true};
  StampSearch cancelled;
  cancelled.cancel = &cancel;
  EXPECT_FALSE(search_detached_stamp(to_bytes("x"), cost_to_fp(90), cancelled));
  EXPECT_FALSE(search_key_stamp(to_bytes("x"), cost_to_fp(90), cancelled));
  StampSearch brief;
  brief.time_limit = 0.05;
  EXPECT_FALSE(search_detached_stamp(to_bytes("x"), cost_to_fp(90), brief));
}

}  // namespace
}  // namespace meshlark::rns
