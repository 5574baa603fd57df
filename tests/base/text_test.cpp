/*
 * Checks the text helpers that lower-case, trim and shorten text, and the decoding of hash text
 * into bytes. Non-ASCII input is spelled as byte escapes, so broken sequences can be tested too.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/hex.h"
#include "base/unicode_text.h"

namespace meshlark::base {
namespace {

TEST(Text, LowerCaseTrimAndShortening) {
  EXPECT_EQ(lower("A1B2 Propagated"), "a1b2 propagated");
  // The literal is split because a hex escape takes in all hex digits that follow: "\x89C" would
  // be read as one escape.
  EXPECT_EQ(lower("\xC3\x89"
                  "CLAIR \xD0\x9F\xD0\xA0"),
            "\xC3\xA9"
            "clair \xD0\xBF\xD1\x80");  // ÉCLAIR ПР
  EXPECT_EQ(lower("A\xFF"
                  "B"),
            "a\xFF"
            "b")
      << "bytes that are not UTF-8 pass unchanged";
  EXPECT_EQ(trimmed("\xE3\x80\x80 x y \xC2\xA0\n"), "x y");
  EXPECT_EQ(trimmed("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx") << "zero-width space is not whitespace";
  // The limit counts characters, not bytes: 2 of these 3 characters are 4 of the 6 bytes.
  EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9") << "never splits a character";
  EXPECT_EQ(first_chars("abc", 16), "abc");
}

TEST(Text, HashDecodingSaysWhyItFailed) {
  const struct {
    const char* text;
    // No value means that decoding failed; empty text succeeds with 0 bytes.
    std::optional<std::size_t> size;
    const char* error;
  } cases[] = {
      {"", 0, ""},
      {"00ff", 2, ""},
      {" 00 FF\n", 2, ""},
      {"abc", std::nullopt, "odd number of hexadecimal digits"},
      {"0 0", std::nullopt, "non-hexadecimal character at position 1"},
      {"zz", std::nullopt, "non-hexadecimal character at position 0"},
      {"00\xC2\xA0"
       "11",
       std::nullopt, "non-hexadecimal character at position 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_hash(c.text);
    EXPECT_EQ(decoded.bytes ? std::optional<std::size_t>(decoded.bytes->size()) : std::nullopt, c.size);
    EXPECT_EQ(decoded.error, c.error);
  }
}

}  // namespace
}  // namespace meshlark::base
