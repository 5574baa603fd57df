// Unicode character classes used across the server: the whitespace set that
// every trim uses, and the decimal digits of every script.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace meshlark::base {

// The Unicode white-space characters: U+0009..U+000D, U+001C..U+001F, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000. (Zero-width space U+200B, U+180E and U+FEFF are not among them.)
constexpr bool is_unicode_space(char32_t c) {
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Byte length of the whitespace character that `text` (UTF-8) starts with,
// or 0 when it does not start with one.
std::size_t leading_space_length(std::string_view text);
// Byte length of the whitespace character that `text` (UTF-8) ends with, or 0.
std::size_t trailing_space_length(std::string_view text);

// `text` without whitespace at either end. Bytes that are not well-formed
// UTF-8 are never taken for whitespace.
std::string_view trim(std::string_view text);
// trim as a string of its own.
inline std::string trimmed(std::string_view text) { return std::string(trim(text)); }
std::string_view trim_left(std::string_view text);
std::string_view trim_right(std::string_view text);

// True when `text` is empty or holds nothing but whitespace.
bool is_blank(std::string_view text);

// The value 0..9 of a decimal digit of any script (general category Nd, e.g.
// U+0660 ARABIC-INDIC DIGIT ZERO or U+1D7CE MATHEMATICAL BOLD DIGIT ZERO), or
// -1 for any other character.
int decimal_digit_value(char32_t c);

}  // namespace meshlark::base
