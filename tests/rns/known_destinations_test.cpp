#include "rns/known_destinations.h"

#include <gtest/gtest.h>

namespace meshlark::rns {
namespace {

TEST(KnownDestinations, RemembersLatestAppDataAndRefusesAnotherKey) {
  KnownDestinations known;
  IdentityRef first = Identity::create();
  IdentityRef other = Identity::create();
  Bytes dest(16, 7);
  EXPECT_EQ(known.remember(dest, first, Bytes(32, 1), to_bytes("one"), 1), KnownDestinations::Result::stored);
  EXPECT_EQ(known.remember(dest, first, Bytes(32, 2), std::nullopt, 2), KnownDestinations::Result::stored);
  EXPECT_FALSE(known.recall_app_data(dest).has_value()) << "the latest announce had none";
  EXPECT_EQ(known.remember(dest, other, Bytes(32, 3), to_bytes("impostor"), 3),
            KnownDestinations::Result::key_conflict);
  EXPECT_EQ(known.recall(dest)->hash(), first->hash());
  EXPECT_FALSE(known.recall_app_data(dest).has_value());
  EXPECT_EQ(known.recall_by_identity_hash(first->hash())->hash(), first->hash());
  EXPECT_FALSE(known.recall_by_identity_hash(other->hash()));
  EXPECT_FALSE(known.recall(Bytes(16, 8)));
}

TEST(KnownDestinations, NewestRatchetUntilItExpires) {
  KnownDestinations known;
  Bytes dest(16, 1);
  known.remember_ratchet(dest, Bytes(32, 0xA1), 100);
  known.remember_ratchet(dest, Bytes(32, 0xA2), 200);
  EXPECT_EQ(known.recall_ratchet(dest, 300), Bytes(32, 0xA2));
  EXPECT_FALSE(known.recall_ratchet(dest, 200 + 30 * 24 * 3600.0).has_value());
  EXPECT_FALSE(known.recall_ratchet(Bytes(16, 2), 0).has_value());
}

}  // namespace
}  // namespace meshlark::rns
