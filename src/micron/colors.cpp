#include "micron/colors.h"

#include <algorithm>

#include "base/unicode_text.h"
#include "base/utf8.h"

namespace meshlark::micron {
namespace {

using HexText = std::array<char, 7>;

constexpr HexText hex_color(int red, int green, int blue) {
  constexpr char kDigits[] = "0123456789abcdef";
  return {'#',
          kDigits[red >> 4],
          kDigits[red & 0xF],
          kDigits[green >> 4],
          kDigits[green & 0xF],
          kDigits[blue >> 4],
          kDigits[blue & 0xF]};
}

// The sixteen base colours, then the 6x6x6 cube (levels 0, 95, 135, 175, 215,
// 255), then the grey ramp 8, 18, ..., 238.
constexpr std::array<HexText, 256> make_palette() {
  constexpr int kBase[16][3] = {
      {0x00, 0x00, 0x00}, {0x80, 0x00, 0x00}, {0x00, 0x80, 0x00}, {0x80, 0x80, 0x00},
      {0x00, 0x00, 0x80}, {0x80, 0x00, 0x80}, {0x00, 0x80, 0x80}, {0xc0, 0xc0, 0xc0},
      {0x80, 0x80, 0x80}, {0xff, 0x00, 0x00}, {0x00, 0xff, 0x00}, {0xff, 0xff, 0x00},
      {0x00, 0x00, 0xff}, {0xff, 0x00, 0xff}, {0x00, 0xff, 0xff}, {0xff, 0xff, 0xff},
  };
  constexpr auto level = [](int l) { return l == 0 ? 0 : 55 + 40 * l; };
  std::array<HexText, 256> palette{};
  for (int n = 0; n < 16; ++n) palette[n] = hex_color(kBase[n][0], kBase[n][1], kBase[n][2]);
  for (int n = 16; n <= 231; ++n) {
    const int m = n - 16;
    palette[n] = hex_color(level(m / 36), level(m / 6 % 6), level(m % 6));
  }
  for (int n = 232; n <= 255; ++n) {
    const int v = 8 + 10 * (n - 232);
    palette[n] = hex_color(v, v, v);
  }
  return palette;
}

constexpr std::array<HexText, 256> kPalette = make_palette();

}  // namespace

std::optional<std::string_view> find_named_color(std::string_view name) {
  const auto* found =
      std::find_if(NAMED_COLORS.begin(), NAMED_COLORS.end(), [&](const NamedColor& c) { return c.name == name; });
  if (found == NAMED_COLORS.end()) return std::nullopt;
  return found->hex;
}

std::optional<std::int64_t> read_integer(std::string_view text) {
  text = base::trim(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::int64_t magnitude = 0;
  bool expect_digit = true;  // at the start and after an underscore
  while (!text.empty()) {
    const base::Utf8Char c = base::decode_utf8_char(text);
    text.remove_prefix(c.length);
    const int digit = c.valid ? base::decimal_digit_value(c.code_point) : -1;
    if (digit >= 0) {
      magnitude = magnitude > (kIntegerMagnitudeCap - digit) / 10 ? kIntegerMagnitudeCap : magnitude * 10 + digit;
      expect_digit = false;
    } else if (c.code_point == U'_' && !expect_digit) {
      expect_digit = true;
    } else {
      return std::nullopt;
    }
  }
  if (expect_digit) return std::nullopt;  // no digits, or an underscore at the end
  return negative ? -magnitude : magnitude;
}

std::optional<std::string_view> text_color_to_hex(std::string_view value) {
  if (auto named = find_named_color(value)) return named;
  const std::optional<std::int64_t> n = read_integer(value);
  if (!n || *n < 0 || *n > 255) return std::nullopt;
  const HexText& hex = kPalette[static_cast<std::size_t>(*n)];
  return std::string_view(hex.data(), hex.size());
}

std::string_view color256_to_hex(std::string_view value) { return text_color_to_hex(value).value_or(kFallbackColor); }

bool is_valid_text_color(std::string_view value) { return text_color_to_hex(value).has_value(); }

}  // namespace meshlark::micron
