/*
 * Checks the exact, case-sensitive names of the two Micron dialects and the guess, from a page's
 * text, whether it is written in the standard one.
 */
#include "micron/dialect.h"

#include <gtest/gtest.h>

#include <string_view>

namespace meshlark::micron {
namespace {

TEST(DialectTest, NamesReadBothWaysAndNothingElse) {
  EXPECT_EQ(parse_dialect("meshlark"), MicronDialect::kMeshlark);
  EXPECT_EQ(parse_dialect("standard"), MicronDialect::kStandard);
  for (std::string_view other : {"", "Standard", " standard", "micron", "meshlark "}) {
    EXPECT_EQ(parse_dialect(other), std::nullopt) << other;
  }
  EXPECT_EQ(dialect_name(MicronDialect::kMeshlark), "meshlark");
  EXPECT_EQ(dialect_name(MicronDialect::kStandard), "standard");
}

// One sign is enough: a "#!" header at the start of a line, a link with a full 32-digit hash, or a
// three-digit hex colour that either contains a letter or has no backtick after it. Colour names
// such as "red" do not count as hex.
TEST(DialectTest, SignsOfStandardMicron) {
  const struct {
    std::string_view page;
    bool standard;
  } cases[] = {
      {"#!c=0\n>Title", true},
      {"text\n#!bg=222", true},
      {"text #!bg=222 in a line", false},
      {"`[Home`72914442a3689add83a09a767963f57c:/page/index.mu]", true},
      {"72914442a3689add83a09a767963f57:/page/index.mu", false},  // 31 digits
      {"`Ff00Red`f", true},
      {"`F222`Bddd", false},  // no letter, a backtick after: Meshlark writes colours so too
      {"`F222 grey", true},   // no backtick after the digits
      {"`Fred`x`F196`y`F12`z", false},
      {"`Fblue`x", false},
      {"`[Home`:/page/other.mu]", false},  // a same-node link reads in both
      {"> Heading\n`!bold`!!`", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shows_standard_micron_signs(c.page), c.standard) << c.page;
}

}  // namespace
}  // namespace meshlark::micron
