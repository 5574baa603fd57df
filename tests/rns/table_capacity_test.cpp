// The stack's tables under a flood of announces for fresh destinations: they
// stay within their capacity, drop what was heard longest ago, and keep what
// is heard again.
#include <gtest/gtest.h>

#include "rns/known_destinations.h"
#include "rns/path_table.h"

namespace meshlark::rns {
namespace {

Bytes destination(int n) {
  Bytes out(16, 0);
  out[0] = static_cast<std::uint8_t>(n >> 8);
  out[1] = static_cast<std::uint8_t>(n);
  return out;
}

Bytes random_hash(int n) {
  Bytes out(10, 0x5a);
  out[9] = static_cast<std::uint8_t>(n);
  return out;
}

TEST(KnownDestinationsCapacity, AFloodDropsTheLeastRecentlyHeardAndTheirRatchets) {
  KnownDestinations known(10);
  const IdentityRef honest = Identity::create();
  const IdentityRef flooder = Identity::create();
  const Bytes kept = destination(9999);
  known.remember(kept, honest, Bytes(32, 1), to_bytes("honest"), 0);
  known.remember_ratchet(destination(0), Bytes(32, 0xA0), 0);
  for (int i = 0; i < 100; ++i) {
    known.remember(destination(i), flooder, Bytes(32, 2), std::nullopt, 1 + i);
    if (i % 5 == 0) known.remember(kept, honest, Bytes(32, 1), to_bytes("honest"), 1 + i);
    ASSERT_LE(known.size(), 10u);
  }
  EXPECT_EQ(known.recall(kept)->hash(), honest->hash());
  EXPECT_EQ(known.recall_app_data(kept), to_bytes("honest"));
  EXPECT_TRUE(known.recall(destination(99)));
  EXPECT_FALSE(known.recall(destination(0)));
  EXPECT_FALSE(known.recall_ratchet(destination(0), 1));
  // A destination heard again is updated in place, not counted twice.
  const std::size_t before = known.size();
  known.remember(destination(99), flooder, Bytes(32, 3), std::nullopt, 500);
  EXPECT_EQ(known.size(), before);
}

TEST(PathTableCapacity, AFloodDropsThePathsMadeLongestAgo) {
  PathTable paths(10);
  const Bytes kept = destination(9999);
  for (int i = 0; i < 100; ++i) {
    paths.update(destination(i), 1, destination(i), random_hash(i), Bytes(32, 1), 1000 + i, 3600);
    if (i % 5 == 0) paths.update(kept, 2, kept, random_hash(i), Bytes(32, 2), 1000 + i, 3600);
    ASSERT_LE(paths.size(), 10u);
  }
  EXPECT_TRUE(paths.has(kept));
  EXPECT_EQ(paths.get(kept)->hops, 2);
  EXPECT_TRUE(paths.has(destination(99)));
  EXPECT_FALSE(paths.has(destination(0)));
  // Replacing a known path makes no room.
  const std::size_t before = paths.size();
  paths.update(destination(99), 3, destination(99), random_hash(7), Bytes(32, 1), 2000, 3600);
  EXPECT_EQ(paths.size(), before);
  EXPECT_EQ(paths.get(destination(99))->hops, 3);
}

}  // namespace
}  // namespace meshlark::rns
