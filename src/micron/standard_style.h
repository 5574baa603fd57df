// Text styles of standard Micron: foreground and background colours, bold,
// underline and italic, and how colour codes name colours.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace meshlark::micron {

// A colour: a 24-bit RGB value, or unset, meaning the page's own colour (the
// one its directives give, else the theme's).
struct Color {
  std::uint32_t rgb = 0;
  bool is_set = false;

  static constexpr Color of(std::uint32_t value) { return {value & 0xFFFFFF, true}; }
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

struct Style {
  Color fg;
  Color bg;
  bool bold = false;
  bool underline = false;
  bool italic = false;

  friend constexpr bool operator==(const Style&, const Style&) = default;
};

// The styles of heading levels 1, 2 and 3 (deeper levels take level 3's):
// dark text on a grey bar, darker for deeper levels.
inline constexpr std::array<Style, 3> kHeadingStyles{{
    {Color::of(0x222222), Color::of(0xbbbbbb)},
    {Color::of(0x111111), Color::of(0x999999)},
    {Color::of(0x000000), Color::of(0x777777)},
}};

// The colour a colour value names. `value` holds the characters after the
// code letter: three of them are three hexadecimal digits (each doubled, so
// "f80" is #ff8800) or "g" and two decimal digits (a grey, see grey_color);
// six of them are six hexadecimal digits. A digit may be a decimal digit of
// any script. Anything else, other lengths included, names no colour: the
// result is unset.
inline Color parse_color_value(std::string_view value);

// ---- implementation of parse_color_value: the common cases inline

namespace style_detail {

// Hexadecimal digit values of ASCII bytes, -1 for the others.
constexpr std::array<std::int8_t, 128> make_hex_values() {
  std::array<std::int8_t, 128> values{};
  for (int c = 0; c < 128; ++c) {
    values[static_cast<std::size_t>(c)] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
                                          : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                                          : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                                                 : -1;
  }
  return values;
}
inline constexpr std::array<std::int8_t, 128> kHexValues = make_hex_values();

}  // namespace style_detail

Color grey_color(int percent);
// Colour values with characters beyond ASCII, or none at all.
Color parse_color_value_unicode(std::string_view value);

// Three or six ASCII hexadecimal digits, or "g" and two ASCII digits: the
// common cases, here; the others go to parse_color_value_unicode.
inline Color parse_color_value(std::string_view value) {
  if (value.size() == 3 && value[0] == 'g') {
    if (value[1] < '0' || value[1] > '9' || value[2] < '0' || value[2] > '9') return parse_color_value_unicode(value);
    return grey_color((value[1] - '0') * 10 + (value[2] - '0'));
  }
  if (value.size() != 3 && value.size() != 6) return parse_color_value_unicode(value);
  std::uint32_t rgb = 0;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 128 || style_detail::kHexValues[byte] < 0) return parse_color_value_unicode(value);
    const auto d = static_cast<std::uint32_t>(style_detail::kHexValues[byte]);
    rgb = value.size() == 3 ? (rgb << 8 | d << 4 | d) : (rgb << 4 | d);
  }
  return Color::of(rgb);
}

// The grey that "g" followed by `percent` (0..99) names: the percentage of
// white rounded to the nearest step of the terminal's grey ramp (#080808,
// #121212, ... #eeeeee, ten apart), pure black and white at the ends.
Color grey_color(int percent);

// "#" and six lower-case hexadecimal digits.
inline std::array<char, 7> hex_text(Color color) {
  constexpr char kDigits[] = "0123456789abcdef";
  const std::uint32_t rgb = color.rgb;
  return {'#',
          kDigits[(rgb >> 20) & 0xF],
          kDigits[(rgb >> 16) & 0xF],
          kDigits[(rgb >> 12) & 0xF],
          kDigits[(rgb >> 8) & 0xF],
          kDigits[(rgb >> 4) & 0xF],
          kDigits[rgb & 0xF]};
}

}  // namespace meshlark::micron
