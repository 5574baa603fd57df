/*
 * Text, time and JSON helpers for messaging. lower and first_chars step through UTF-8 one
 * character at a time and keep bytes that do not decode as they are. The JSON helpers read
 * loosely, with truthy deciding which values text_field treats as absent. decode_hash leaves the
 * decoding to hex_decode and scans the text a second time only to explain a failure.
 */
#include "messaging/text.h"

#include <chrono>
#include <locale>

#include "base/hex.h"
#include "micron/unicode_text.h"
#include "micron/utf8.h"

namespace meshlark::messaging {
namespace {

// The C library's Unicode case table, when the C.UTF-8 locale is present.
const std::ctype<wchar_t>* unicode_ctype() {
  // Built on first use and never deleted, so the facet taken from it stays valid for the life of
  // the process. std::locale throws for a name the system lacks; the null is then kept, and the
  // lookup is not repeated.
  static const std::locale* locale = [] () -> const std::locale* {
    try {
      return new std::locale("C.UTF-8");
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return locale != nullptr ? &std::use_facet<std::ctype<wchar_t>>(*locale) : nullptr;
}

bool is_hex_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string trimmed(std::string_view text) { return std::string(micron::trim(text)); }

std::string lower(std::string_view text) {
  const auto* ctype = unicode_ctype();
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto c = micron::decode_utf8_char(text);
    if (!c.valid) {
      // Copied unchanged. The loop relies on length being at least 1 for invalid input too, or it
      // would never end.
      out.append(text.substr(0, c.length));
    } else if (c.code_point < 0x80) {
      char ascii = static_cast<char>(c.code_point);
      // ASCII letters are handled without the locale, so they are lowered on every system: 'C'
      // lies 2 past 'A' and becomes 'c', 2 past 'a'.
      out.push_back(ascii >= 'A' && ascii <= 'Z' ? static_cast<char>(ascii - 'A' + 'a') : ascii);
    } else if (ctype != nullptr) {
      // Encoded afresh, since the lower-case form can differ in byte length from the original.
      micron::append_utf8(out, static_cast<char32_t>(ctype->tolower(static_cast<wchar_t>(c.code_point))));
    } else {
      // Without the case table other letters keep their case: "É" stays as it is while "E" becomes
      // "e".
      out.append(text.substr(0, c.length));
    }
    text.remove_prefix(c.length);
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  // Counts characters, not bytes, so a valid one is not cut in two: "é1" with a count of 1 gives
  // the two bytes of "é". A count past the end returns the whole text.
  for (std::size_t n = 0; n < count && end < text.size(); ++n) end += micron::decode_utf8_char(text.substr(end)).length;
  return std::string(text.substr(0, end));
}

std::string decode_utf8(std::string_view bytes) { return micron::decode_utf8_replace(bytes); }

std::string time_text(double seconds) { return base::format_double(seconds); }

double now_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Whole microseconds divided down to seconds, so 1500000 becomes 1.5.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count()) / 1e6;
}

bool truthy(const base::Json& value) {
  // Zero and emptiness decide, not meaning: 0, "", [] and {} are false, while the texts "0" and
  // "false" are true.
  switch (value.type()) {
    case base::Json::value_t::null:
    case base::Json::value_t::discarded:
      return false;
    case base::Json::value_t::boolean:
      return value.get<bool>();
    case base::Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case base::Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case base::Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case base::Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case base::Json::value_t::array:
    case base::Json::value_t::object:
    case base::Json::value_t::binary:
      return !value.empty();
  }
  return false;
}

std::optional<std::string> text_field(const base::Json& body, const char* key) {
  if (!body.is_object()) return std::string();
  auto found = body.find(key);
  // Falsy values are sorted out before the type is looked at, so {"to": 0} reads as empty text,
  // while {"to": 5} gives nullopt.
  if (found == body.end() || !truthy(*found)) return std::string();
  if (!found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

DecodedHash decode_hash(std::string_view text) {
  if (auto bytes = base::hex_decode(text)) return {std::move(bytes), {}};
  // Say where it went wrong, reading the text the way the decoder does.
  std::size_t i = 0;
  // Reads digits in pairs and skips separators only between pairs. "a b" therefore fails at
  // position 1, counted from 0, while "ab c" reports an odd number of digits.
  while (i < text.size()) {
    if (is_hex_separator(text[i])) {
      ++i;
      continue;
    }
    if (!is_hex_digit(text[i])) return {std::nullopt, "non-hexadecimal character at position " + std::to_string(i)};
    if (i + 1 >= text.size()) return {std::nullopt, "odd number of hexadecimal digits"};
    if (!is_hex_digit(text[i + 1]))
      return {std::nullopt, "non-hexadecimal character at position " + std::to_string(i + 1)};
    i += 2;
  }
  // Reached when the decoder refused the text but this scan found no fault to point at.
  return {std::nullopt, "not hexadecimal"};
}

}  // namespace meshlark::messaging
