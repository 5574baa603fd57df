/*
 * Lower-cases and shortens UTF-8 text by stepping through it with decode_utf8_char. Non-ASCII
 * letters depend on a locale looked up once; without it they stay as they are, while A-Z is still
 * lowered.
 */
#include "base/text.h"

#include <exception>
#include <locale>

#include "base/utf8.h"

namespace meshlark::base {
namespace {

// The C library's Unicode case table, when the C.UTF-8 locale is present.
const std::ctype<wchar_t>* unicode_ctype() {
  // The locale is built on first use and never deleted, so the facet taken from it stays valid
  // until exit. A failed lookup is remembered as null and not repeated.
  static const std::locale* locale = []() -> const std::locale* {
    try {
      return new std::locale("C.UTF-8");
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return locale != nullptr ? &std::use_facet<std::ctype<wchar_t>>(*locale) : nullptr;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lower(std::string_view text) {
  const auto* ctype = unicode_ctype();
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto c = decode_utf8_char(text);
    if (!c.valid) {
      out.append(text.substr(0, c.length));
    } else if (c.code_point < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(c.code_point)));
    } else if (ctype != nullptr) {
      append_utf8(out, static_cast<char32_t>(ctype->tolower(static_cast<wchar_t>(c.code_point))));
    } else {
      out.append(text.substr(0, c.length));
    }
    // The length is at least 1 for non-empty text, so the loop ends even on ill-formed bytes.
    text.remove_prefix(c.length);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  // Each ill-formed piece counts as one character. A count past the end returns the whole text.
  for (std::size_t n = 0; n < count && end < text.size(); ++n) end += decode_utf8_char(text.substr(end)).length;
  return std::string(text.substr(0, end));
}

}  // namespace meshlark::base
