/*
 * Checks the decoding of arbitrary bytes into valid UTF-8, the decoding of a single character and
 * the encoding of code points. A table pairs raw bytes with the expected text, in which broken
 * sequences are replaced by U+FFFD in the same way as in Python. Each row is used three times: for
 * the decoded text, for the validity of that text and for the validity of the input.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace meshlark::base {
namespace {

using namespace std::literals;

// The views carry their own length, so a case can contain a NUL byte, as "nul and delete" does.
struct DecodeCase {
  std::string_view what;
  std::string_view bytes;
  std::string_view text;  // as Python's bytes.decode("utf-8", "replace") gives it, in UTF-8
};

// U+FFFD in UTF-8.
#define R_ "\xef\xbf\xbd"

// A lead byte and the valid continuation bytes after it become one replacement when the sequence
// breaks off, so E2 82 gives one. A byte that cannot follow starts afresh: after E0 the second
// byte must be A0 to BF, so E0 80 80 gives three. In "mixed truncations", F1 80 80, E1 80 and C2
// are three cut sequences and give one replacement each.
const DecodeCase kDecodeCases[] = {
    {"empty", ""sv, ""sv},
    {"ascii", "plain"sv, "plain"sv},
    {"nul and delete", "\x00\x7f"sv, "\x00\x7f"sv},
    {"two bytes", "\xc3\xa9"sv, "\xc3\xa9"sv},
    {"three bytes", "\xe2\x82\xac"sv, "\xe2\x82\xac"sv},
    {"four bytes", "\xf0\x9f\x93\xa1"sv, "\xf0\x9f\x93\xa1"sv},
    {"byte-order mark kept",
     "\xef\xbb\xbf"
     "bom"sv,
     "\xef\xbb\xbf"
     "bom"sv},
    {"lone continuation", "\x80"sv, R_ ""sv},
    {"lone last continuation", "\xbf"sv, R_ ""sv},
    {"overlong nul", "\xc0\x80"sv, R_ R_ ""sv},
    {"overlong C1", "\xc1\xbf"sv, R_ R_ ""sv},
    {"two-byte cut at end", "\xc2"sv, R_ ""sv},
    {"two-byte cut by ascii",
     "\xc2"
     "A"sv,
     R_ "A"sv},
    {"two-byte cut by lead", "\xc2\xc2\xa0"sv, R_ "\xc2\xa0"sv},
    {"overlong three-byte", "\xe0\x80\x80"sv, R_ R_ R_ ""sv},
    {"overlong three-byte highest", "\xe0\x9f\xbf"sv, R_ R_ R_ ""sv},
    {"lowest three-byte", "\xe0\xa0\x80"sv, "\xe0\xa0\x80"sv},
    {"three-byte cut at end is one replacement", "\xe2\x82"sv, R_ ""sv},
    {"three-byte cut by ascii",
     "\xe2\x82"
     "A"sv,
     R_ "A"sv},
    {"bad second byte",
     "\xe2"
     "A\x82"sv,
     R_ "A" R_ ""sv},
    {"last before surrogates", "\xed\x9f\xbf"sv, "\xed\x9f\xbf"sv},
    {"high surrogate", "\xed\xa0\x80"sv, R_ R_ R_ ""sv},
    {"low surrogate", "\xed\xbf\xbf"sv, R_ R_ R_ ""sv},
    {"private use", "\xee\x80\x80"sv, "\xee\x80\x80"sv},
    {"overlong four-byte", "\xf0\x80\x80\x80"sv, R_ R_ R_ R_ ""sv},
    {"overlong four-byte highest", "\xf0\x8f\xbf\xbf"sv, R_ R_ R_ R_ ""sv},
    {"lowest four-byte", "\xf0\x90\x80\x80"sv, "\xf0\x90\x80\x80"sv},
    {"four-byte cut after three", "\xf0\x90\x80"sv, R_ ""sv},
    {"four-byte cut after two", "\xf0\x90"sv, R_ ""sv},
    {"four-byte lead alone", "\xf0"sv, R_ ""sv},
    {"highest scalar", "\xf4\x8f\xbf\xbf"sv, "\xf4\x8f\xbf\xbf"sv},
    {"past U+10FFFF", "\xf4\x90\x80\x80"sv, R_ R_ R_ R_ ""sv},
    {"F5 lead", "\xf5\x80\x80\x80"sv, R_ R_ R_ R_ ""sv},
    {"FF FE", "\xff\xfe"sv, R_ R_ ""sv},
    {"five-byte form", "\xf8\x88\x80\x80\x80"sv, R_ R_ R_ R_ R_ ""sv},
    {"mixed truncations",
     "a\xf1\x80\x80\xe1\x80\xc2"
     "b\x80"
     "c"sv,
     "a" R_ R_ R_ "b" R_ "c"sv},
    {"truncations in a row",
     "\xe1\x80\xe2\xf0\x91\x92\xf1\xbf"
     "A"sv,
     R_ R_ R_ R_ "A"sv},
};

#undef R_

TEST(Utf8Test, DecodesLikePythonReplace) {
  for (const DecodeCase& c : kDecodeCases) {
    const std::string decoded = decode_utf8_replace(c.bytes);
    EXPECT_EQ(decoded, c.text) << c.what;
    EXPECT_TRUE(is_valid_utf8(decoded)) << c.what;
    // Broken input always differs from its decoded text: a lone C2 becomes the three bytes EF BF
    // BD. So the input must be valid exactly when decoding changes nothing.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.what;
  }
}

TEST(Utf8Test, DecodeCharReportsCodePointAndLength) {
  // The "!" after the character must not be counted: 3 of the 4 bytes belong to the euro sign.
  const Utf8Char euro = decode_utf8_char("\xe2\x82\xac!");
  EXPECT_EQ(euro.code_point, U'\u20ac');
  EXPECT_EQ(euro.length, 3u);
  EXPECT_TRUE(euro.valid);

  const Utf8Char cut = decode_utf8_char(
      "\xf0\x9f\x93"
      "x");
  EXPECT_EQ(cut.code_point, kReplacementCharacter);
  // The length covers only the broken bytes F0 9F 93, so a caller that moves on by it reads the x
  // next and loses nothing.
  EXPECT_EQ(cut.length, 3u);
  EXPECT_FALSE(cut.valid);
}

TEST(Utf8Test, AppendEncodesEveryLength) {
  std::string out;
  // These characters take 1, 2, 3 and 4 bytes in turn.
  for (char32_t c : {U'A', U'\u00e9', U'\u20ac', U'\U0001F4E1'}) append_utf8(out, c);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xa1");
  out.clear();
  // A surrogate and a value past U+10FFFF have no UTF-8 form. Each is written as U+FFFD, so the
  // output stays valid.
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace meshlark::base
