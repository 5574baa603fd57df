#include "micron/standard_escape.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace meshlark::micron {

void append_escaped_within(HtmlWriter& out, std::string_view text, const char* readable_end) {
#if defined(__SSE2__)
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;  // start of the bytes not yet written
  std::size_t i = 0;
  while (i < size && data + i + 16 <= readable_end) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i hits = _mm_cmpeq_epi8(block, _mm_set1_epi8('&'));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('<')));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('>')));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('"')));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8('\'')));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (size - i < 16) mask &= (1u << (size - i)) - 1;  // bytes past the text do not count
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      out.append(text.substr(run, at - run));
      out.append_entity(data[at]);
      run = at + 1;
      mask &= mask - 1;
    }
    i += 16;
  }
  if (i >= size) {
    out.append(text.substr(run));
    return;
  }
  out.append_escaped(text.substr(run));
#else
  (void)readable_end;
  out.append_escaped(text);
#endif
}

}  // namespace meshlark::micron
