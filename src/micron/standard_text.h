// Character-level helpers of the standard Micron renderer: the characters a
// page may not carry into the document, code point stepping, and the letters
// that make up anchor names.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace meshlark::micron {

// `text` without the characters that are dropped before a page is parsed:
// C0 controls other than tab and line feed (carriage returns included), DEL,
// C1 controls, zero-width space U+200B, the direction marks U+200E/U+200F, the
// bidirectional embeddings U+202A..U+202E, the invisible format characters
// U+2060..U+206F, U+FEFF and the specials U+FFF0..U+FFF8. Joiners (U+200C,
// U+200D), combining marks and variation selectors stay: a browser draws
// them. Returns `text` itself when nothing is dropped, else a view of
// `storage`, which then holds the cleaned text.
std::string_view strip_undrawable(std::string_view text, std::string& storage);

// Byte length of the character starting at `at` (1 for a byte that does not
// start a well-formed UTF-8 sequence; 0 at the end).
std::size_t char_length_at(std::string_view text, std::size_t at);

// Position after `count` characters from `at`, or npos when the text ends first.
std::size_t advance_chars(std::string_view text, std::size_t at, std::size_t count);

// Number of characters in `text`, counting each ill-formed byte as one.
std::size_t char_count(std::string_view text);

// Position of the first `c` at or after `from`, or npos: eight bytes at a
// time in a register, then a plain loop; quicker than a library search on the
// short texts of links and fields.
inline std::size_t find_char(std::string_view text, char c, std::size_t from = 0) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  const std::uint64_t pattern = kOnes * static_cast<unsigned char>(c);
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    word ^= pattern;  // the bytes equal to `c` are now zero
    // Marks the lowest zero byte exactly (higher marks may be false).
    if (const std::uint64_t zero = (word - kOnes) & ~word & kHighs) {
      return i + static_cast<std::size_t>(std::countr_zero(zero) / 8);
    }
  }
  for (; i < text.size(); ++i) {
    if (text[i] == c) return i;
  }
  return std::string_view::npos;
}

// Whether `c` is a letter or number of any script (Python's str.isalnum()).
bool is_alphanumeric(char32_t c);

// Whether `c` may stand in an explicit anchor name: alphanumeric, "_" or "-".
bool is_anchor_name_char(char32_t c);

}  // namespace meshlark::micron
