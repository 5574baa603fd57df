#include "base/hex.h"

namespace meshlark::base {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The ASCII whitespace that Python's bytes.fromhex skips.
bool is_hex_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string hexrep(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::string prettyhexrep(const Bytes& bytes) { return "<" + hexrep(bytes) + ">"; }

std::optional<Bytes> hex_decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_hex_separator(text[i])) {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    int high = digit_value(text[i]);
    int low = digit_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    i += 2;
  }
  return out;
}

DecodedHash decode_hash(std::string_view text) {
  if (auto bytes = hex_decode(text)) return {std::move(bytes), {}};
  // Say where it went wrong, reading the text the way the decoder does.
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_hex_separator(text[i])) {
      ++i;
      continue;
    }
    if (digit_value(text[i]) < 0) return {std::nullopt, "non-hexadecimal character at position " + std::to_string(i)};
    if (i + 1 >= text.size()) return {std::nullopt, "odd number of hexadecimal digits"};
    if (digit_value(text[i + 1]) < 0)
      return {std::nullopt, "non-hexadecimal character at position " + std::to_string(i + 1)};
    i += 2;
  }
  return {std::nullopt, "not hexadecimal"};
}

}  // namespace meshlark::base
