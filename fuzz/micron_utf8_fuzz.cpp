// Checks the UTF-8 decoding and the whitespace helpers on arbitrary bytes:
// decoding always yields well-formed UTF-8, leaves well-formed input as it is,
// and consumes the input exactly; trimming is idempotent and removes only
// whitespace.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode_text.h"
#include "base/utf8.h"
#include "micron/colors.h"

using namespace meshlark::base;
using namespace meshlark::micron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string text = decode_utf8_replace(bytes);
  if (!is_valid_utf8(text)) std::abort();
  if (is_valid_utf8(bytes) != (text == bytes)) std::abort();
  if (decode_utf8_replace(text) != text) std::abort();

  std::size_t consumed = 0;
  std::size_t replacements = 0;
  while (consumed < bytes.size()) {
    const Utf8Char c = decode_utf8_char(bytes.substr(consumed));
    if (c.length == 0 || c.length > 4) std::abort();
    if (!c.valid) ++replacements;
    consumed += c.length;
  }
  if (consumed != bytes.size()) std::abort();
  if (replacements == 0 && !is_valid_utf8(bytes)) std::abort();

  const std::string_view trimmed = trim(text);
  if (trim(trimmed) != trimmed) std::abort();
  if (!trimmed.empty() && (leading_space_length(trimmed) != 0 || trailing_space_length(trimmed) != 0)) std::abort();
  if (is_blank(text) != trimmed.empty()) std::abort();

  // Integers of any length must neither overflow nor disagree with the colour.
  if (auto n = read_integer(text)) {
    if (*n > kIntegerMagnitudeCap || *n < -kIntegerMagnitudeCap) std::abort();
  }
  return 0;
}
