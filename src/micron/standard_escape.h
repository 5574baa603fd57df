// HTML escaping of short pieces of a longer text, sixteen bytes at a time
// even at their ends: the bytes after a piece, up to `readable_end`, may be
// read (never written or used). Same rule as html_escape.h. Inline: the
// renderer calls it for every piece of text, most of them short.
#pragma once

#include <array>
#include <cstring>
#include <string_view>

#include "base/html_escape.h"
#include "micron/html_writer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace meshlark::micron {

namespace escape_detail {
inline constexpr std::size_t kLongestEntity = 6;  // "&quot;", "&#x27;"
inline constexpr std::size_t kBlock = 16;
inline constexpr std::size_t kWritten = 8;  // bytes written for one character

// What each byte becomes, padded to eight bytes, its length in the last: a
// copy and an add rather than a branch for each escaped character.
constexpr std::array<std::array<char, kWritten>, 256> make_replacements() {
  std::array<std::array<char, kWritten>, 256> table{};
  for (int c = 0; c < 256; ++c) {
    auto& entry = table[static_cast<std::size_t>(c)];
    const std::string_view entity = base::html_entity(static_cast<char>(c));
    if (entity.empty()) {
      entry[0] = static_cast<char>(c);
      entry[kWritten - 1] = 1;
    } else {
      for (std::size_t i = 0; i < entity.size(); ++i) entry[i] = entity[i];
      entry[kWritten - 1] = static_cast<char>(entity.size());
    }
  }
  return table;
}
inline constexpr std::array<std::array<char, kWritten>, 256> kReplacements = make_replacements();
static_assert(kLongestEntity < kWritten);
}  // namespace escape_detail

// Appends `text` escaped. `readable_end` is at or after the end of `text`,
// within the same buffer.
[[gnu::always_inline]] inline void append_escaped_within(HtmlWriter& out, std::string_view text,
                                                         const char* readable_end) {
  using escape_detail::kBlock;
  using escape_detail::kLongestEntity;
  using escape_detail::kWritten;
  if (text.empty()) return;
  const char* data = text.data();
  const std::size_t size = text.size();
  // Room for every byte as the longest reference, and a block written whole.
  char* const start = out.reserve(size * kLongestEntity + kBlock);
  char* dst = start;
  std::size_t i = 0;
  while (i < size) {
#if defined(__SSE2__)
    if (data + i + kBlock <= readable_end) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      __m128i hits = _mm_cmpeq_epi8(block, _mm_set1_epi8('&'));
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('<')));
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('>')));
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('"')));
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('\'')));
      // Bytes past the text do not count (no branch: most pieces are short,
      // and whether this is their last block is hard to predict).
      const std::size_t left = size - i;
      const std::size_t step = left < kBlock ? left : kBlock;
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits)) & ((1u << step) - 1);
      // The whole block goes out; only the bytes before the first hit count.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), block);
      if (mask == 0) {
        dst += step;
        i += step;
        continue;
      }
      const auto clean = static_cast<std::size_t>(__builtin_ctz(mask));
      dst += clean;
      i += clean;
    }
#endif
    // Eight bytes go out, within the room reserved: the block's sixteen
    // cover what follows the longest reference.
    const auto& replacement = escape_detail::kReplacements[static_cast<unsigned char>(data[i])];
    std::memcpy(dst, replacement.data(), kWritten);
    dst += static_cast<std::size_t>(replacement[kWritten - 1]);
    ++i;
  }
  out.commit(static_cast<std::size_t>(dst - start));
}

}  // namespace meshlark::micron
