/*
 * Checks which characters count as whitespace, the trim functions that remove them, and the values
 * of decimal digits in many scripts. Two tables list characters that must and must not be
 * whitespace, and both the classification and the trimming are tested against them. Two tests also
 * go through all code points up to 0x10FFFF, which catches wrong answers for characters that no
 * table names.
 */
#include "base/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace meshlark::base {
namespace {

const char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
                            0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                            0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// Neighbours of the set and characters often mistaken for whitespace.
const char32_t kNotSpaces[] = {0x00,   0x08,   0x0E,   0x1B,   0x21,   0x84,   0x86,   0x9F,   0xA1,   0x180E, 0x1FFF,
                               0x200B, 0x200C, 0x200D, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF, 0xFFFD, 0x1F4E1};

std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

TEST(UnicodeSpaceTest, ExactlyTheWhitespaceSet) {
  for (char32_t c : kSpaces) EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : kNotSpaces) EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
  // The loop above shows that the 29 listed characters are all accepted. If the full count is also
  // 29, no other character is.
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_unicode_space(c) ? 1 : 0;
  EXPECT_EQ(count, static_cast<int>(std::size(kSpaces)));
}

TEST(TrimTest, RemovesEveryWhitespaceCharacterAtBothEnds) {
  for (char32_t c : kSpaces) {
    const std::string s = utf8(c);
    // The space between a and b must survive, and two whitespace characters in a row at the end
    // must both go.
    EXPECT_EQ(trim(s + "a b" + s + s), "a b") << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(trim_left(s + "x" + s), "x" + s) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(trim_right(s + "x" + s), s + "x") << std::hex << static_cast<unsigned>(c);
    EXPECT_TRUE(is_blank(s + s));
  }
}

TEST(TrimTest, KeepsOtherCharacters) {
  for (char32_t c : kNotSpaces) {
    // For U+0000 this is a string of one NUL byte, so trimming has to go by length and must not
    // treat the NUL as the end.
    const std::string s = utf8(c);
    EXPECT_EQ(trim(" " + s + " "), s) << std::hex << static_cast<unsigned>(c);
    EXPECT_FALSE(is_blank(s)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(TrimTest, IllFormedBytesAreNotWhitespace) {
  // A continuation byte of U+0085 or U+00A0 on its own, and cut sequences.
  EXPECT_EQ(trim("\x85"), "\x85");
  EXPECT_EQ(trim("\xa0 "), "\xa0");
  EXPECT_EQ(trim("\x80\x80"), "\x80\x80");
  // These are the first two bytes of U+3000 (E3 80 80). Cut short, they are not whitespace.
  EXPECT_EQ(trim("\xe3\x80"), "\xe3\x80");
  // The last two bytes form U+0085 and are removed; the lone E2 before them stays.
  EXPECT_EQ(trim("x\xe2\xc2\x85"), "x\xe2");
  EXPECT_EQ(trim(""), "");
  EXPECT_TRUE(is_blank(""));
}

TEST(DecimalDigitTest, DigitsOfManyScripts) {
  struct Case {
    char32_t c;
    int value;
  };
  // Many cases sit at the edges of a run of digits: 0x0669 is 9 and 0x066A is no digit. At 0x1D7D7
  // one run ends with 9 and the next begins with 0. Superscript two (0x00B2), a circled digit
  // (0x2462) and a Roman numeral (0x216B) have number values but are not decimal digits. Values
  // past 0x10FFFF give -1 as well.
  const Case cases[] = {
      {U'0', 0},    {U'9', 9},    {U'/', -1},   {U':', -1},     {U'a', -1},     {0x0660, 0},
      {0x0669, 9},  {0x066A, -1}, {0x065F, -1}, {0x06F4, 4},    {0x0967, 1},    {0x0E53, 3},
      {0xFF10, 0},  {0xFF19, 9},  {0xFF1A, -1}, {0x104A0, 0},   {0x1D7CE, 0},   {0x1D7D7, 9},
      {0x1D7D8, 0}, {0x1D7FF, 9}, {0x1E950, 0}, {0x1FBF0, 0},   {0x1FBF9, 9},   {0x1FBFA, -1},
      {0x00B2, -1}, {0x2462, -1}, {0x216B, -1}, {0x10FFFF, -1}, {0x110000, -1}, {0xFFFFFFFF, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(decimal_digit_value(c.c), c.value) << std::hex << static_cast<unsigned>(c.c);
}

TEST(DecimalDigitTest, EveryDigitHasItsValueAtItsPlaceInARunOfTen) {
  int digits = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const int value = decimal_digit_value(c);
    if (value < 0) continue;
    ++digits;
    ASSERT_LE(value, 9);
    // Digit runs run 0..9 in code point order.
    EXPECT_EQ(decimal_digit_value(c - static_cast<char32_t>(value)), 0) << std::hex << static_cast<unsigned>(c);
  }
  // A run that is cut short or too long would leave a remainder. For the check above, 0x0663 has
  // value 3, and 0x0663 - 3 = 0x0660 must have value 0.
  EXPECT_EQ(digits % 10, 0);
  EXPECT_GE(digits, 650);  // Unicode 14 has 660
}

}  // namespace
}  // namespace meshlark::base
