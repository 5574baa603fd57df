#include "micron/standard_slug.h"

namespace meshlark::micron {
namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool hex_run(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_hex(text[i])) return false;
  }
  return true;
}

// Length of the code removed at `at` (a backtick), or 0 when the backtick
// starts none: colours (`Frgb, `FTrrggbb, also with B), anchors (`:name) and
// the one-character codes ! * _ = f b a c r l ` < > {.
std::size_t code_length(std::string_view text, std::size_t at) {
  const std::size_t next = at + 1;
  if (next >= text.size()) return 0;
  const char c = text[next];
  if (c == 'F' || c == 'B') {
    if (next + 1 < text.size() && text[next + 1] == 'T' && hex_run(text, next + 2, 6)) return 8;
    if (hex_run(text, next + 1, 3)) return 5;
  }
  if (c == ':') {
    std::size_t end = next + 1;
    while (end < text.size() && (is_ascii_alnum(text[end]) || text[end] == '_' || text[end] == '-')) ++end;
    return end - at;
  }
  constexpr std::string_view kSingle = "!*_=fbacrl`<>{";
  return kSingle.find(c) != std::string_view::npos ? 2 : 0;
}

}  // namespace

std::string heading_slug(std::string_view heading) {
  // Written into a buffer the heading's size, which the slug never exceeds
  // (a separator only stands for a character dropped before it).
  std::string slug(heading.size(), '\0');
  char* const start = slug.data();
  char* at = start;
  bool separate = false;
  for (std::size_t i = 0; i < heading.size();) {
    const char c = heading[i];
    if (c == '`') {
      if (const std::size_t n = code_length(heading, i)) {
        i += n;
        continue;
      }
    }
    if (is_ascii_alnum(c)) {
      if (separate && at != start) *at++ = '-';
      *at++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      separate = false;
    } else {
      separate = true;
    }
    ++i;
  }
  slug.resize(static_cast<std::size_t>(at - start));
  return slug;
}

}  // namespace meshlark::micron
