// Finding the next of a few interesting bytes in a text, sixteen bytes at a
// time where SSE2 is available. The renderer's inner loops run on this.
#pragma once

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace meshlark::base {

#if defined(__SSE2__)
namespace byte_scan_detail {
template <char First, char... Rest>
inline __m128i match_any(__m128i block) {
  __m128i hits = _mm_cmpeq_epi8(block, _mm_set1_epi8(First));
  if constexpr (sizeof...(Rest) > 0) hits = _mm_or_si128(hits, match_any<Rest...>(block));
  return hits;
}
}  // namespace byte_scan_detail
#endif

// Position of the first byte at or after `from` that is one of `Stops`, or
// text.size() when there is none.
template <char... Stops>
std::size_t find_first_of_bytes(std::string_view text, std::size_t from) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    if (const int mask = _mm_movemask_epi8(byte_scan_detail::match_any<Stops...>(block)))
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < size; ++i) {
    const char c = data[i];
    if (((c == Stops) || ...)) return i;
  }
  return size;
}

}  // namespace meshlark::base
