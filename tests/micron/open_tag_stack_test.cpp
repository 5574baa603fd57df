/*
 * Checks the stack of open tags, which removes the oldest entry of a kind but closes what is left
 * newest first. A fixed example shows the rule, then random operations compare the stack with a
 * simple list after each step.
 */
#include "micron/open_tag_stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace meshlark::micron {
namespace {

// The plain model: a list with erase of the oldest matching entry.
struct ModelStack {
  // Oldest entry first, the order in which entries() is compared.
  std::vector<ClosingTag> entries;
  bool remove_oldest(ClosingTag tag) {
    auto it = std::find(entries.begin(), entries.end(), tag);
    if (it == entries.end()) return false;
    entries.erase(it);
    return true;
  }
  std::string close_all() {
    std::string out;
    // Walks backwards, so inner tags close before the outer ones.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) out += closing_tag_text(*it);
    entries.clear();
    return out;
  }
};

TEST(OpenTagStackTest, RemovesOldestAndClosesNewestFirst) {
  OpenTagStack stack;
  stack.push(ClosingTag::kStrong);
  stack.push(ClosingTag::kSpan);
  stack.push(ClosingTag::kUnderline);
  stack.push(ClosingTag::kSpan);
  // Takes out the span at index 1, not the one pushed last.
  EXPECT_TRUE(stack.remove_oldest(ClosingTag::kSpan));
  EXPECT_EQ(stack.entries(), (std::vector{ClosingTag::kStrong, ClosingTag::kUnderline, ClosingTag::kSpan}));
  std::string out;
  stack.close_all(out);
  EXPECT_EQ(out, "</span></u></strong>");
  EXPECT_TRUE(stack.entries().empty());
  EXPECT_FALSE(stack.remove_oldest(ClosingTag::kStrong));
}

TEST(OpenTagStackTest, MatchesPlainListOnRandomOperations) {
  // The fixed seed makes a failing round and step repeatable.
  std::mt19937 random(12345);
  const ClosingTag kinds[] = {ClosingTag::kStrong, ClosingTag::kUnderline, ClosingTag::kSpan};
  // Shared by all rounds while the model starts fresh, so close_all must leave the stack empty and
  // usable again.
  OpenTagStack stack;
  for (int round = 0; round < 300; ++round) {
    ModelStack model;
    const int operations = static_cast<int>(random() % 60);
    for (int i = 0; i < operations; ++i) {
      const ClosingTag tag = kinds[random() % 3];
      if (random() % 2 == 0) {
        stack.push(tag);
        model.entries.push_back(tag);
      } else {
        ASSERT_EQ(stack.remove_oldest(tag), model.remove_oldest(tag));
      }
      ASSERT_EQ(stack.entries(), model.entries) << "round " << round << " step " << i;
      // Asks for every kind, not only the one just changed.
      for (ClosingTag kind : kinds) {
        ASSERT_EQ(stack.contains(kind),
                  std::find(model.entries.begin(), model.entries.end(), kind) != model.entries.end());
      }
    }
    std::string out;
    stack.close_all(out);
    ASSERT_EQ(out, model.close_all()) << "round " << round;
  }
}

}  // namespace
}  // namespace meshlark::micron
