// UTF-8 decoding that never fails: each ill-formed sequence becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace meshlark::base {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One character read from the front of some bytes.
struct Utf8Char {
  char32_t code_point;  // U+FFFD when the bytes there are ill-formed
  std::size_t length;   // bytes consumed, at least 1 unless `bytes` was empty
  bool valid;           // false when code_point is a replacement, not read
};

// Reads the character at the front of `bytes` (for empty bytes: U+FFFD,
// length 0, not valid). An
// ill-formed sequence is consumed as its maximal subpart: the longest prefix
// that could begin a well-formed sequence, or else a single byte. This is the
// split Python's bytes.decode("utf-8", "replace") makes, so both produce the
// same number of U+FFFD characters for the same input.
Utf8Char decode_utf8_char(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subpart by
// U+FFFD; the result is always well-formed UTF-8. Well-formed input comes back
// unchanged (a leading byte-order mark included).
std::string decode_utf8_replace(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no surrogates, nothing beyond U+10FFFF,
// no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value (surrogates and values past
// U+10FFFF are written as U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace meshlark::base
