#include "micron/standard_style.h"

#include <optional>

#include "base/unicode_text.h"
#include "base/utf8.h"
#include "micron/standard_text.h"

namespace meshlark::micron {
namespace {

constexpr int kGreySteps = 26;  // black, the 24-step ramp, white

constexpr int grey_step_value(int step) {
  if (step == 0) return 0;
  if (step == kGreySteps - 1) return 255;
  return 8 + 10 * (step - 1);
}

// A percentage's level (0..255, rounded half up), then the nearest step,
// a level exactly half-way between two steps going to the upper one.
constexpr std::array<std::uint8_t, 100> make_grey_levels() {
  std::array<std::uint8_t, 100> levels{};
  for (int percent = 0; percent < 100; ++percent) {
    const int level = (percent * 255 * 2 + 100) / 200;
    int step = 0;
    while (step + 1 < kGreySteps && level >= (grey_step_value(step) + grey_step_value(step + 1) + 1) / 2) {
      ++step;
    }
    levels[percent] = static_cast<std::uint8_t>(grey_step_value(step));
  }
  return levels;
}

constexpr std::array<std::uint8_t, 100> kGreyLevels = make_grey_levels();

// The value of one digit, hexadecimal (ASCII) or decimal (any script), or -1.
int digit_value(char32_t c, bool hexadecimal) {
  if (hexadecimal) {
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  }
  return base::decimal_digit_value(c);
}

// Reads up to six characters of `value` into `digits`; returns how many
// there were, or 7 when there are more.
std::size_t read_chars(std::string_view value, std::array<char32_t, 6>& chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < value.size(); ++count) {
    if (count == chars.size()) return chars.size() + 1;
    const base::Utf8Char c = base::decode_utf8_char(value.substr(i));
    chars[count] = c.valid ? c.code_point : base::kReplacementCharacter;
    i += c.length;
  }
  return count;
}

}  // namespace

Color grey_color(int percent) {
  if (percent < 0 || percent > 99) return {};
  const std::uint32_t v = kGreyLevels[static_cast<std::size_t>(percent)];
  return Color::of(v << 16 | v << 8 | v);
}

Color parse_color_value_unicode(std::string_view value) {
  std::array<char32_t, 6> chars{};
  const std::size_t count = read_chars(value, chars);
  if (count == 3 && chars[0] == 'g') {
    const int tens = digit_value(chars[1], false);
    const int ones = digit_value(chars[2], false);
    if (tens < 0 || ones < 0) return {};
    return grey_color(tens * 10 + ones);
  }
  if (count != 3 && count != 6) return {};
  std::uint32_t rgb = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int digit = digit_value(chars[i], true);
    if (digit < 0) return {};
    const auto d = static_cast<std::uint32_t>(digit);
    rgb = count == 3 ? (rgb << 8 | d << 4 | d) : (rgb << 4 | d);
  }
  return Color::of(rgb);
}

}  // namespace meshlark::micron
