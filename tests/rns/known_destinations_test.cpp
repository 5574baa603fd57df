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

TEST(KnownDestinations, EntriesPutBackKeepTheirKeyAndAppDataButNeverOverrideOrOverfill) {
  KnownDestinations earlier;
  IdentityRef a = Identity::create();
  IdentityRef b = Identity::create();
  earlier.remember(Bytes(16, 1), a, Bytes(32, 1), to_bytes("A"), 10);
  earlier.remember(Bytes(16, 2), b, Bytes(32, 2), std::nullopt, 20);
  const auto entries = earlier.entries();
  ASSERT_EQ(entries.size(), 2u);

  KnownDestinations next(2);
  IdentityRef heard_since = Identity::create();
  next.remember(Bytes(16, 2), heard_since, Bytes(32, 3), to_bytes("now"), 30);
  const std::uint64_t before = next.changes();
  std::size_t restored = 0;
  for (const auto& entry : entries) restored += next.restore(entry, Identity::from_public_key(entry.public_key));
  EXPECT_EQ(restored, 1u);
  EXPECT_EQ(next.changes(), before + 1);
  EXPECT_EQ(next.recall(Bytes(16, 1))->public_key(), a->public_key());
  EXPECT_EQ(next.recall_app_data(Bytes(16, 1)), to_bytes("A"));
  EXPECT_EQ(next.get(Bytes(16, 1))->last_heard, 10);
  EXPECT_EQ(next.recall(Bytes(16, 2))->public_key(), heard_since->public_key()) << "heard since start-up wins";

  // A full table takes nothing back, and an unusable key is no identity.
  KnownDestinations full(1);
  full.remember(Bytes(16, 9), b, Bytes(32, 9), std::nullopt, 40);
  EXPECT_FALSE(full.restore(entries[0], Identity::from_public_key(entries[0].public_key)));
  EXPECT_FALSE(next.restore({Bytes(16, 5), Bytes(10, 0), std::nullopt, 1}, Identity::from_public_key(Bytes(10, 0))));
  EXPECT_EQ(full.size(), 1u);
}

}  // namespace
}  // namespace meshlark::rns
