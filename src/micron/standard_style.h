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
Color parse_color_value(std::string_view value);

// The grey that "g" followed by `percent` (0..99) names: the percentage of
// white rounded to the nearest step of the terminal's grey ramp (#080808,
// #121212, ... #eeeeee, ten apart), pure black and white at the ends.
Color grey_color(int percent);

// "#" and six lower-case hexadecimal digits.
inline std::array<char, 7> hex_text(Color color) {
  constexpr char kDigits[] = "0123456789abcdef";
  const std::uint32_t rgb = color.rgb;
  return {'#',
          kDigits[(rgb >> 20) & 0xF], kDigits[(rgb >> 16) & 0xF],
          kDigits[(rgb >> 12) & 0xF], kDigits[(rgb >> 8) & 0xF],
          kDigits[(rgb >> 4) & 0xF],  kDigits[rgb & 0xF]};
}

}  // namespace meshlark::micron
