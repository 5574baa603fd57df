// The heard-nodes and heard-peers tables under more announces than they hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browse/sighting_table.h"

namespace meshlark::browse {
namespace {

LocalTime at(int second) { return LocalTime(std::chrono::seconds(1'700'000'000 + second)); }

std::vector<std::string> hashes(const SightingTable& table) {
  std::vector<std::string> out;
  for (const auto& record : table.snapshot_newest_first()) out.push_back(record.hash);
  return out;
}

TEST(SightingTableCapacity, ANewHashAtAFullTableReplacesTheStalestRecord) {
  SightingTable table(3);
  table.record("a", "A", at(1));
  table.record("b", "B", at(2));
  table.record("c", "C", at(3));
  table.record("a", "", at(4));  // a heard again: b is now the stalest
  table.record("d", "D", at(5));
  EXPECT_EQ(hashes(table), (std::vector<std::string>{"d", "a", "c"}));
  EXPECT_EQ(table.find("a")->count, 2);
  EXPECT_EQ(table.find("a")->name, "A");
  EXPECT_FALSE(table.find("b"));
}

TEST(SightingTableCapacity, KnownHashesAtAFullTableReplaceNothing) {
  SightingTable table(2);
  table.record("a", "A", at(1));
  table.record("b", "B", at(1));
  for (int i = 0; i < 10; ++i) table.record(i % 2 ? "a" : "b", "", at(2 + i));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find("a")->count + table.find("b")->count, 12);
}

TEST(SightingTableCapacity, AmongEqualSightingsTheOneFirstSeenEarliestGoes) {
  SightingTable table(2);
  table.record("old", "", at(1));
  table.record("new", "", at(5));
  table.record("old", "", at(9));
  table.record("new", "", at(9));
  table.record("next", "", at(10));
  EXPECT_EQ(hashes(table), (std::vector<std::string>{"next", "new"}));
}

TEST(SightingTableCapacity, AFloodOfFreshHashesStaysAtCapacityAndKeepsWhatAnnouncesAgain) {
  SightingTable table(100);
  for (int i = 0; i < 10'000; ++i) {
    table.record("flood" + std::to_string(i), "", at(i));
    if (i % 50 == 0) table.record("honest", "Honest", at(i));
  }
  EXPECT_EQ(table.size(), 100u);
  ASSERT_TRUE(table.find("honest"));
  EXPECT_EQ(table.find("honest")->name, "Honest");
  EXPECT_EQ(table.find("honest")->count, 200);
}

TEST(SightingTableCapacity, TheDefaultHoldsFiveThousand) {
  SightingTable table;
  for (int i = 0; i < 6000; ++i) table.record(std::to_string(i), "", at(i));
  EXPECT_EQ(table.size(), SightingTable::kDefaultCapacity);
  EXPECT_FALSE(table.find("999"));
  EXPECT_TRUE(table.find("1000"));
}

}  // namespace
}  // namespace meshlark::browse
