#include "rns/path_table.h"

#include <gtest/gtest.h>

#include "rns/constants.h"

namespace meshlark::rns {
namespace {

Bytes blob(std::uint8_t tag, std::uint64_t emitted) {
  Bytes out(5, tag);
  for (int shift = 32; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(emitted >> shift));
  return out;
}

TEST(PathTable, AcceptanceRules) {
  const Bytes dest(16, 0xAB);
  const double now = 5000;
  struct Case {
    const char* name;
    std::uint8_t hops;
    Bytes random;
    double at;
    bool unresponsive;
    bool accept;
  } cases[] = {
      // stored: 3 hops, emitted 1000 (blob tag 1), expires at now + lifetime
      {"same announce again", 3, blob(1, 1000), now, false, false},
      {"newer, same hops", 3, blob(2, 1001), now, false, true},
      {"newer, fewer hops", 1, blob(2, 1001), now, false, true},
      {"same second, fewer hops", 1, blob(2, 1000), now, false, false},
      {"older, fewer hops", 1, blob(2, 999), now, false, false},
      {"newer, more hops", 6, blob(2, 1001), now, false, true},
      {"older, more hops", 6, blob(2, 999), now, false, false},
      {"older, more hops, path expired", 6, blob(2, 999), now + PATH_EXPIRY_SECONDS, false, true},
      {"known blob, path expired", 6, blob(1, 1000), now + PATH_EXPIRY_SECONDS, false, false},
      {"same second, more hops, unresponsive path", 6, blob(2, 1000), now, true, true},
      {"same second, more hops, responsive path", 6, blob(2, 1000), now, false, false},
  };
  for (const Case& c : cases) {
    PathTable table;
    table.update(dest, 3, Bytes(16, 0xEE), blob(1, 1000), Bytes(32, 0), now, PATH_EXPIRY_SECONDS);
    if (c.unresponsive) table.mark_unresponsive(dest);
    EXPECT_EQ(table.should_accept(dest, c.hops, c.random, c.at), c.accept) << c.name;
  }
  PathTable empty;
  EXPECT_TRUE(empty.should_accept(dest, 100, blob(1, 1), now)) << "unknown destination";
}

TEST(PathTable, KeepsRandomHashesAcrossUpdatesWithinTheirLimit) {
  PathTable table;
  const Bytes dest(16, 1);
  for (std::uint64_t i = 0; i < MAX_RANDOM_BLOBS + 10; ++i) {
    table.update(dest, 1, Bytes(16, 2), blob(static_cast<std::uint8_t>(i), 1000 + i), Bytes(32, 0), 0, 100);
  }
  auto entry = table.get(dest);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->random_blobs.size(), MAX_RANDOM_BLOBS);
  EXPECT_TRUE(table.knows_random_hash(dest, blob(MAX_RANDOM_BLOBS + 9, 1000 + MAX_RANDOM_BLOBS + 9)));
  EXPECT_FALSE(table.knows_random_hash(dest, blob(0, 1000))) << "the oldest was let go";
  EXPECT_FALSE(table.should_accept(dest, 1, blob(0, 1000), 0)) << "still older than the timebase";
}

TEST(PathTable, Expiry) {
  PathTable table;
  table.update(Bytes(16, 1), 1, Bytes(16, 2), blob(1, 1), Bytes(32, 0), 0, 100);
  table.update(Bytes(16, 3), 1, Bytes(16, 2), blob(1, 1), Bytes(32, 0), 50, 100);
  EXPECT_EQ(table.expire(99), 0u);
  EXPECT_EQ(table.expire(100), 1u);
  EXPECT_FALSE(table.has(Bytes(16, 1)));
  EXPECT_TRUE(table.has(Bytes(16, 3)));
}

}  // namespace
}  // namespace meshlark::rns
