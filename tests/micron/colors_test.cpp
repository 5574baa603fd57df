/*
 * Checks how a colour value written in a page becomes a hex colour, along with the integer reader
 * and the validity test that go with it. A value is either a listed name, matched exactly, or an
 * integer from 0 to 255 that picks a palette entry; anything else gives the grey #aaaaaa. Two
 * tables feed one parameterised test, and the plain tests cover the whole palette, the name table
 * and very large numbers.
 */
#include "micron/colors.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace meshlark::micron {
namespace {

// Both views point at string literals, so copies made by GoogleTest stay valid.
struct ColorCase {
  std::string_view value;
  std::string_view hex;
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by its value;
// otherwise it would print the raw bytes of the struct.
void PrintTo(const ColorCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }

class Color256Test : public ::testing::TestWithParam<ColorCase> {};

TEST_P(Color256Test, Converts) { EXPECT_EQ(color256_to_hex(GetParam().value), GetParam().hex); }

// The documented edge cases of the colour mapping.
const ColorCase kEdgeCases[] = {
    {"red", "#ff5555"}, {"grey", "#aaaaaa"}, {"Red", "#aaaaaa"}, {" red", "#aaaaaa"}, {"", "#aaaaaa"},
    {"7", "#c0c0c0"},   {"8", "#808080"},    {"16", "#000000"},  {"17", "#00005f"},   {"21", "#0000ff"},
    {"46", "#00ff00"},  {"59", "#5f5f5f"},   {"196", "#ff0000"}, {"231", "#ffffff"},  {"232", "#080808"},
    {"244", "#808080"}, {"255", "#eeeeee"},  {" 9 ", "#ff0000"}, {"+12", "#0000ff"},  {"007", "#c0c0c0"},
    {"-0", "#000000"},  {"1_6", "#000000"},  {"12_", "#aaaaaa"}, {"1__6", "#aaaaaa"}, {"0x10", "#aaaaaa"},
    {"1e2", "#aaaaaa"}, {"12.0", "#aaaaaa"},
};

// Entries from 16 form a 6x6x6 cube: 59 - 16 = 43 = 36 + 6 + 1, so each channel is at level 1, 5f.
// From 232 on they are greys in steps of 10: 244 gives 8 + 12 * 10 = 128, hex 80.
INSTANTIATE_TEST_SUITE_P(EdgeCases, Color256Test, ::testing::ValuesIn(kEdgeCases));

// Names, the palette's corners, the integer rule and what lies outside 0..255.
const ColorCase kMoreCases[] = {
    {"green", "#55ff55"},
    {"blue", "#5599ff"},
    {"yellow", "#ffff55"},
    {"cyan", "#55ffff"},
    {"magenta", "#ff55ff"},
    {"white", "#ffffff"},
    {"black", "#000000"},
    {"orange", "#ffaa55"},
    {"pink", "#ff88cc"},
    {"red ", "#aaaaaa"},
    {"gray", "#aaaaaa"},
    {"0", "#000000"},
    {"15", "#ffffff"},
    {"100", "#878700"},  // m=84: red 2, green 2, blue 0
    {"230", "#ffffd7"},
    {"233", "#121212"},
    {"-1", "#aaaaaa"},
    {"256", "#aaaaaa"},
    {"-256", "#aaaaaa"},
    {"99999999999999999999999999999999999999", "#aaaaaa"},
    {"-99999999999999999999999999999999999999", "#aaaaaa"},
    {"0000000000000000000000000000000000000012", "#0000ff"},
    {"1_2_3", "#87ffff"},
    {"_12", "#aaaaaa"},
    {"+", "#aaaaaa"},
    {"-", "#aaaaaa"},
    {"+-1", "#aaaaaa"},
    {"- 1", "#aaaaaa"},
    {"1 2", "#aaaaaa"},
    {" ", "#aaaaaa"},
    {"\t\n 5\r\x0b\x0c", "#800080"},
    {"\u3000"
     "5\u00a0",
     "#800080"},
    {"\u200b"
     "5",
     "#aaaaaa"},                          // zero-width space is no whitespace
    {"\u0661\u0662", "#0000ff"},          // Arabic-Indic 12
    {"\uff11\uff12", "#0000ff"},          // fullwidth 12
    {"\U0001D7CF\U0001D7D0", "#0000ff"},  // mathematical bold 12
    {"\U0001FBF1\U0001FBF2", "#0000ff"},  // segmented 12
    {"1\u0662", "#0000ff"},               // scripts may mix
    {"\u00b2", "#aaaaaa"},                // superscript two is No, not Nd
    {"\u216b", "#aaaaaa"},                // roman numeral twelve is Nl
    {"\xff", "#aaaaaa"},                  // not UTF-8
};

// Here "1_2_3" reads as 123, and 123 - 16 = 107 = 2 * 36 + 5 * 6 + 5, which gives 87ffff.
INSTANTIATE_TEST_SUITE_P(MoreCases, Color256Test, ::testing::ValuesIn(kMoreCases));

TEST(Color256Test, EveryPaletteEntryIsAHexColour) {
  for (int n = 0; n <= 255; ++n) {
    // The argument is a temporary string that is gone after this statement, so the returned view
    // must not point into it.
    const std::string_view hex = color256_to_hex(std::to_string(n));
    ASSERT_EQ(hex.size(), 7u) << n;
    EXPECT_EQ(hex[0], '#');
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef", 1), std::string_view::npos) << n;
  }
}

TEST(NamedColorsTest, OrderAndLookup) {
  ASSERT_EQ(NAMED_COLORS.size(), 11u);
  EXPECT_EQ(NAMED_COLORS.front().name, "red");
  EXPECT_EQ(NAMED_COLORS.back().name, "pink");
  for (const NamedColor& c : NAMED_COLORS) {
    EXPECT_EQ(find_named_color(c.name), c.hex);
    EXPECT_EQ(color256_to_hex(c.name), c.hex);
  }
  // Lookup is case-sensitive.
  EXPECT_FALSE(find_named_color("RED"));
}

TEST(ReadIntegerTest, ValuesAndCap) {
  EXPECT_EQ(read_integer("42"), 42);
  EXPECT_EQ(read_integer("-42"), -42);
  EXPECT_EQ(read_integer("1_000_000"), 1000000);
  EXPECT_EQ(read_integer("999999999999999999"), 999999999999999999);
  // Numbers too long for the result type saturate instead of wrapping, so they stay outside the
  // palette range.
  EXPECT_EQ(read_integer(std::string(5000, '9')), kIntegerMagnitudeCap);
  EXPECT_EQ(read_integer("-" + std::string(5000, '9')), -kIntegerMagnitudeCap);
  // Leading zeros do not count towards the cap.
  EXPECT_EQ(read_integer(std::string(5000, '0') + "7"), 7);
  // Reaching the cap must not end the scan, or the bad last character would go unnoticed.
  EXPECT_FALSE(read_integer(std::string(5000, '9') + "x"));
}

// The hex value alone cannot tell validity, since "grey" and unreadable text both give #aaaaaa.
TEST(TextColorTest, Validity) {
  EXPECT_TRUE(is_valid_text_color("red"));
  EXPECT_TRUE(is_valid_text_color("0"));
  EXPECT_TRUE(is_valid_text_color(" 255 "));
  EXPECT_TRUE(is_valid_text_color("-0"));
  EXPECT_FALSE(is_valid_text_color("256"));
  EXPECT_FALSE(is_valid_text_color("-1"));
  EXPECT_FALSE(is_valid_text_color("Red"));
  EXPECT_FALSE(is_valid_text_color(""));
}

}  // namespace
}  // namespace meshlark::micron
