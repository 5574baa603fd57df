// Stamps: workblocks and stamps against values the reference lxmf produced,
// the exact validity boundary, generation and its cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lxmf/stamps.h"
#include "lxmf_fixture.h"
#include "rns/crypto/hkdf.h"
#include "rns/crypto/random.h"
#include "rns/crypto/sha.h"

namespace meshlark::lxmf {
namespace {

using rns::crypto::Sha256Digest;
using testing::hex;

constexpr const char* MESSAGE_ID = "69a10e7bef371cdf9ac67ab0a72c3d70e0411301498d5d68b91caa4147acf70f";

// Expanded once and kept in a static, since several tests share the block and building its 768000
// bytes takes 3000 HKDF rounds.
const Bytes& message_workblock() {
  static const Bytes workblock = stamp_workblock(hex(MESSAGE_ID), WORKBLOCK_EXPAND_ROUNDS);
  return workblock;
}

Bytes stamp_of_counter(std::uint32_t counter) {
  Bytes stamp(32, 0);
  // Writes the counter big-endian into the last four bytes: 0x139 puts 0x39 in byte 31 and 0x01 in
  // byte 30, and the rest stays zero.
  for (int i = 0; i < 4; ++i) stamp[31 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return stamp;
}

TEST(Sha256Prefix, EqualsOneShotHashingForAnySplit) {
  const Bytes data = rns::to_bytes("The quick brown fox jumps over the lazy dog, again and again and again.");
  // SHA-256 works on blocks of 64 bytes, so 63 and 64 sit on either side of a full block. The text
  // is 71 bytes long; the last split puts it all in the prefix and leaves an empty rest.
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, data.size()}) {
    rns::crypto::Sha256Prefix prefix(ByteView(data).subspan(0, split));
    rns::crypto::Sha256Prefix copy = prefix;
    const Sha256Digest first = prefix.digest(ByteView(data).subspan(split));
    const Sha256Digest again = copy.digest(ByteView(data).subspan(split));
    const Bytes expected = rns::crypto::sha256(data);
    EXPECT_EQ(Bytes(first.begin(), first.end()), expected) << split;
    EXPECT_EQ(again, first) << "a copy continues from the same prefix";
  }
}

TEST(StampWorkblock, MatchesTheReference) {
  // Values from the protocol notes, computed with the reference.
  const Bytes& workblock = message_workblock();
  // At 256 bytes a round this is 3000 rounds; the propagation block below, with 256000 bytes, has
  // 1000.
  ASSERT_EQ(workblock.size(), 768000u);
  EXPECT_EQ(rns::to_hex(rns::slice(workblock, 0, 32)),
            "131e48ba465f104ebfb033410253fb861f2ee36dfe78c0fd95eaf2194b01cd3f");
  EXPECT_EQ(rns::to_hex(rns::crypto::sha256(workblock)),
            "3e2cf1294d2a72d75978a71b1640a8184eeb345535938ab9f0b8e4865d4f00f6");

  const Bytes transient_id = rns::crypto::sha256(rns::to_bytes("example"));
  const Bytes pn = stamp_workblock(transient_id, WORKBLOCK_EXPAND_ROUNDS_PN);
  ASSERT_EQ(pn.size(), 256000u);
  EXPECT_EQ(rns::to_hex(rns::crypto::sha256(pn)), "7e3dab75dfeaab59743d3b5d5281e2af574a9c4e5f468bfa5b5389060c81d2f9");

  // Each round is HKDF over the material, salted with SHA-256(material || msgpack(n)).
  const Bytes material = hex(MESSAGE_ID);
  // The numbers sit at the edges of the msgpack encodings: 127 is the last to fit in one byte, 128
  // to 255 take a 0xcc prefix, and 256 becomes cd 01 00. One wrong width would change the salt and
  // the whole round.
  for (int n : {0, 127, 128, 255, 256}) {
    Bytes packed_n = n < 128   ? Bytes{static_cast<std::uint8_t>(n)}
                     : n < 256 ? Bytes{0xcc, static_cast<std::uint8_t>(n)}
                               : Bytes{0xcd, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    const Bytes round = rns::crypto::hkdf_sha256(256, material, rns::crypto::sha256(rns::concat(material, packed_n)));
    EXPECT_EQ(rns::slice(workblock, static_cast<std::size_t>(n) * 256, 256), round) << "round " << n;
  }
  EXPECT_TRUE(stamp_workblock(material, 0).empty());
}

TEST(StampValidity, ReferenceStampsAndValues) {
  const Bytes& workblock = message_workblock();
  // The first counter valid at cost 8 is 0x139, worth 10; the all-zero stamp is worth 0.
  EXPECT_TRUE(stamp_valid(stamp_of_counter(0x139), 8, workblock));
  EXPECT_EQ(stamp_value(workblock, stamp_of_counter(0x139)), 10);
  EXPECT_FALSE(stamp_valid(stamp_of_counter(0x139), 11, workblock));
  EXPECT_EQ(stamp_value(workblock, Bytes(32, 0)), 0);
  // Going through the 313 counters from 0 to 312 shows that 0x139 is the first hit and not just a
  // valid one.
  for (std::uint32_t counter = 0; counter < 0x139; ++counter) {
    ASSERT_FALSE(stamp_valid(stamp_of_counter(counter), 8, workblock)) << counter;
  }
  // Stamps the reference's generator made (cost 12 and a propagation stamp at 13).
  const Bytes reference_stamp = hex("d1a87598d18d03af90e7a3970f00910050234324bf6987edd2ff4b6dea479989");
  EXPECT_TRUE(stamp_valid(reference_stamp, 12, workblock));
  EXPECT_EQ(stamp_value(workblock, reference_stamp), 15);
  const Bytes pn_workblock = stamp_workblock(rns::crypto::sha256(rns::to_bytes("example")), WORKBLOCK_EXPAND_ROUNDS_PN);
  const Bytes pn_stamp = hex("5bc086c7a0189aedc7cd27268d3df50d4545d9648acaa682fc2b0556fec2e696");
  EXPECT_TRUE(stamp_valid(pn_stamp, 13, pn_workblock));
  EXPECT_EQ(stamp_value(pn_workblock, pn_stamp), 13);
  EXPECT_FALSE(stamp_valid(pn_stamp, 14, pn_workblock));
}

TEST(StampValidity, DigestBoundaryIsAtMostTwoToTheRest) {
  // Bit 0 is the most significant. Bit 7 gives 0x01 in byte 0, which is 2^248; bit 8 gives 0x80 in
  // byte 1, which is 2^247.
  auto digest_with_bit = [](int bit) {  // 2^(255 - bit) as a big-endian digest
    Sha256Digest d{};
    d[bit / 8] = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    return d;
  };
  // A digest passes when it is at most 2^(256 - cost). At cost 8 the limit is 2^248, which has
  // seven leading zero bits and still passes, so counting eight zero bits would be wrong by that
  // one value. At 256 the limit is 1, which lets zero and one through; above 256 even zero is
  // refused.
  struct Case {
    const char* name;
    Sha256Digest digest;
    int cost;
    bool valid;
  } cases[] = {
      {"exactly 2^(256-8) is valid at 8", digest_with_bit(7), 8, true},
      {"2^(256-8) is not valid at 9", digest_with_bit(7), 9, false},
      {"8 leading zeros is valid at 8", digest_with_bit(8), 8, true},
      {"all ones invalid at 1",
       [] {
         Sha256Digest d;
         d.fill(0xff);
         return d;
       }(),
       1, false},
      {"all ones valid at 0",
       [] {
         Sha256Digest d;
         d.fill(0xff);
         return d;
       }(),
       0, true},
      {"2^255 valid at 1", digest_with_bit(0), 1, true},
      {"zero valid at 256", Sha256Digest{}, 256, true},
      {"one valid at 256", digest_with_bit(255), 256, true},
      {"two invalid at 256", digest_with_bit(254), 256, false},
      {"nothing is valid above 256", Sha256Digest{}, 257, false},
  };
  for (const Case& c : cases) EXPECT_EQ(digest_meets_cost(c.digest, c.cost), c.valid) << c.name;

  Sha256Digest just_above = digest_with_bit(7);
  // The difference from the limit is in the last byte, so a comparison that stops early would let
  // this digest pass.
  just_above[31] = 0x01;  // 2^(256-8) + 1
  EXPECT_FALSE(digest_meets_cost(just_above, 8));
}

TEST(TicketStamp, MatchesTheReference) {
  EXPECT_EQ(rns::to_hex(ticket_stamp(hex("000102030405060708090a0b0c0d0e0f"), hex(MESSAGE_ID))),
            "4424eb22c98779c6322ae5122c27a46f");
}

TEST(StampGeneration, FindsValidStampsOnEveryThreadCount) {
  // Sixteen rounds instead of the full count keep the block at 4096 bytes, and at cost 10 about
  // one stamp in 1024 fits, so the searches end soon.
  const Bytes workblock = stamp_workblock(rns::to_bytes("generation test"), 16);
  std::atomic<bool> cancel{false};
  for (unsigned threads : {1u, 2u, 4u}) {
    auto result = generate_stamp(workblock, 10, cancel, threads);
    ASSERT_TRUE(result) << threads;
    EXPECT_EQ(result->stamp.size(), STAMP_SIZE);
    EXPECT_TRUE(stamp_valid(result->stamp, 10, workblock)) << threads;
    EXPECT_GE(result->value, 10);
    EXPECT_EQ(result->value, stamp_value(workblock, result->stamp));
    EXPECT_GE(result->attempts, 1u);
  }
}

TEST(StampGeneration, CancelStopsASearchThatWouldNotEnd) {
  const Bytes workblock = stamp_workblock(rns::to_bytes("cancel test"), 4);
  std::atomic<bool> cancel{false};
  // Sets the flag while the search runs; a cost of 200 would take about 2^200 tries, so cancelling
  // is what ends it. The thread holds a reference to cancel and is joined before that goes out of
  // scope.
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel = true;
  });
  auto result = generate_stamp(workblock, 200, cancel, 2);
  canceller.join();
  EXPECT_FALSE(result);

  std::atomic<bool> already{true};
  EXPECT_FALSE(generate_stamp(workblock, 200, already, 1)) << "cancelled before it began";

  std::atomic<bool> never{false};
  // A search that gives up returns no result, so the number of tries comes back through this
  // pointer argument.
  std::uint64_t attempts = 0;
  EXPECT_FALSE(generate_stamp(workblock, 200, never, 2, &attempts, 0.05)) << "gives up at its time limit";
  EXPECT_GT(attempts, 0u);
}

TEST(StampWorkblock, ParallelRoundsEqualOneThread) {
  const Bytes material = rns::crypto::sha256(rns::to_bytes("parallel"));
  // 37 does not divide evenly by 2 or 3, so the threads cannot get equal shares, and the rounds
  // must still land in order.
  const Bytes one = stamp_workblock(material, 37, 1);
  for (unsigned threads : {2u, 3u, 0u}) EXPECT_EQ(stamp_workblock(material, 37, threads), one) << threads;
  EXPECT_EQ(stamp_workblock(material, 2, 8), stamp_workblock(material, 2, 1)) << "more threads than rounds";
}

TEST(PropagationEntry, AcceptsItsStampAndRejectsTampering) {
  // destination hash || 150 bytes of "ciphertext", then a stamp over the hash of both.
  Bytes data = rns::crypto::random_bytes(16 + 150);
  // Hashed before the stamp is appended: the stamp is made over this id, so the id cannot cover
  // the stamp itself.
  const Bytes transient_id = rns::crypto::sha256(data);
  std::atomic<bool> cancel{false};
  auto stamp = generate_stamp(stamp_workblock(transient_id, WORKBLOCK_EXPAND_ROUNDS_PN), 8, cancel);
  ASSERT_TRUE(stamp);
  const Bytes entry = rns::concat(data, stamp->stamp);

  auto check = validate_propagation_entry(entry, 8);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->transient_id, transient_id);
  EXPECT_EQ(check->value, stamp->value);
  EXPECT_FALSE(validate_propagation_entry(entry, stamp->value + 1)) << "worth less than the cost";

  struct Case {
    const char* name;
    Bytes entry;
  } rejected[] = {
      {"stamp changed",
       [&] {
         Bytes e = entry;
         e.back() ^= 0x01;
         return e;
       }()},
      {"message changed",
       [&] {
         Bytes e = entry;
         // Byte 20 lies behind the 16-byte destination hash, in the ciphertext. Changing it
         // changes the transient id and with it the workblock the stamp is checked against.
         e[20] ^= 0x80;
         return e;
       }()},
      {"stamp missing", data},
      {"no longer than overhead and stamp", Bytes(LXMF_OVERHEAD + STAMP_SIZE, 0)},
  };
  // A wrong stamp may still meet cost 8 by chance (1 in 256); cost 8 above
  // the stamp's value makes every case certain.
  for (const Case& c : rejected) EXPECT_FALSE(validate_propagation_entry(c.entry, stamp->value + 8)) << c.name;
  // Pairs with the last rejected case, which has exactly the overhead and the stamp: the length
  // has to be greater than that sum.
  EXPECT_TRUE(validate_propagation_entry(Bytes(LXMF_OVERHEAD + STAMP_SIZE + 1, 0), 0))
      << "one byte longer is checked, and cost 0 accepts anything";
}

// Destination material of the reference identity ID0 as lxmf.delivery
// (hash || public key || name hash), and a path request's material
// (destination hash || tag), as Reticulum's network stamps use them unexpanded.
const Bytes& destination_material() {
  // The literals join into one string before hex reads them, which matters because the key is
  // split in the middle of a byte: its first part has 105 digits. The lengths are 16, 64 and 10
  // bytes.
  static const Bytes material =
      hex("37db3d4a55697ce40368bf880c560702"
          "4219d9ce29da42bc823b66b24a051c65b482f062a436bdeb3793bbfa629249301cd07b674027511e73469c4edec93634c2965fdee"
          "ae8e1c50db4b912c616501b"
          "6ec60bc318e2c0f0d908");
  return material;
}
const Bytes& path_request_material() {
  static const Bytes material = hex("37db3d4a55697ce40368bf880c560702000102030405060708090a0b0c0d0e0f");
  return material;
}

std::string target_hex(const StampTarget& target) { return rns::to_hex(ByteView(target.data(), target.size())); }

TEST(StampSearch, TargetsOfIntegerCosts) {
  // The target is 2^(256 - cost) as 32 big-endian bytes: cost 25 gives 2^231, an 8 followed by 57
  // zero digits. For cost 0 that would be 2^256, which does not fit, so zero and negative costs
  // get the largest value, which lets each digest pass.
  const std::pair<int, std::string> cases[] = {
      {1, "80" + std::string(62, '0')},  {8, "01" + std::string(62, '0')}, {25, "0000008" + std::string(57, '0')},
      {256, std::string(63, '0') + "1"}, {0, std::string(64, 'f')},        {-3, std::string(64, 'f')},
  };
  for (const auto& [cost, expected] : cases) EXPECT_EQ(target_hex(cost_target(cost)), expected) << cost;
}

TEST(StampSearch, CountingFromZeroFindsTheFirstValidCounter) {
  struct Case {
    const char* name;
    Bytes material;
    int cost;
    const char* first;  // the first 14-byte big-endian counter meeting the cost (by the reference's rule)
    int value;
  } cases[] = {
      {"destination material, cost 9", destination_material(), 9, "0000000000000000000000000126", 9},
      {"path request material, cost 12", path_request_material(), 12, "000000000000000000000000212d", 13},
      {"path request material, cost 14", path_request_material(), 14, "000000000000000000000000f199", 14},
  };
  for (const Case& c : cases) {
    std::atomic<bool> cancel{false};
    StampSearchOptions options;
    options.stamp_length = 14;
    // One thread counting from zero makes the order of tries fixed, which the exact stamp and
    // attempt count below rely on.
    options.threads = 1;
    options.count_from_zero = true;
    auto found = search_stamp(c.material, cost_target(c.cost), cancel, options);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(rns::to_hex(found->stamp), c.first) << c.name;
    // Counter 0 is the first try, so a hit at 0x126, which is 294, comes after 295 attempts.
    EXPECT_EQ(found->attempts, std::stoull(c.first, nullptr, 16) + 1) << c.name;
    EXPECT_EQ(found->value, c.value) << c.name;
    EXPECT_TRUE(stamp_valid(found->stamp, c.cost, c.material)) << c.name;
  }
  // The reference's destination stamp for ID0 at value 25 meets 25 and not 26.
  const Bytes reference = hex("00000000000000000000018bb185");
  EXPECT_TRUE(stamp_valid(reference, 25, destination_material()));
  EXPECT_FALSE(stamp_valid(reference, 26, destination_material()));
}

TEST(StampSearch, EveryThreadLayoutFindsAValidStamp) {
  for (unsigned threads : {2u, 3u}) {
    for (bool from_zero : {true, false}) {
      std::atomic<bool> cancel{false};
      StampSearchOptions options;
      options.stamp_length = 14;
      options.threads = threads;
      options.count_from_zero = from_zero;
      auto found = search_stamp(destination_material(), cost_target(12), cancel, options);
      ASSERT_TRUE(found);
      ASSERT_EQ(found->stamp.size(), 14u);
      EXPECT_TRUE(stamp_valid(found->stamp, 12, destination_material())) << threads << from_zero;
    }
  }
  std::atomic<bool> cancel{false};
  // Nothing sets cancel and no time limit is passed, so the call has to turn the cost down itself;
  // a search would not come back.
  EXPECT_FALSE(generate_stamp(path_request_material(), 257, cancel, 1)) << "no stamp is worth more than 256";
}

}  // namespace
}  // namespace meshlark::lxmf
