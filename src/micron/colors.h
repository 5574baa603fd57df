// Colour values of Micron colour codes as CSS hex colours ("#" and six
// lower-case hexadecimal digits): eleven names and the xterm 256-colour palette.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace meshlark::micron {

struct NamedColor {
  std::string_view name;
  std::string_view hex;
};

// The colour names, in their fixed order. A name matches only exactly.
inline constexpr std::array<NamedColor, 11> NAMED_COLORS{{
    {"red", "#ff5555"},
    {"green", "#55ff55"},
    {"blue", "#5599ff"},
    {"yellow", "#ffff55"},
    {"cyan", "#55ffff"},
    {"magenta", "#ff55ff"},
    {"white", "#ffffff"},
    {"black", "#000000"},
    {"grey", "#aaaaaa"},
    {"orange", "#ffaa55"},
    {"pink", "#ff88cc"},
}};

// The colour of a value that is neither a name nor an integer in 0..255.
inline constexpr std::string_view kFallbackColor = "#aaaaaa";

// The hex colour of a name of NAMED_COLORS (exact, case-sensitive match).
std::optional<std::string_view> find_named_color(std::string_view name);

// Integers read by read_integer are exact up to this magnitude; larger ones
// read as plus or minus this value, so no length of digits can overflow.
inline constexpr std::int64_t kIntegerMagnitudeCap = 1'000'000'000'000'000'000;

// Reads `text` (UTF-8) as an integer: optional whitespace, an optional "+" or
// "-" directly followed by one or more decimal digits of any script (single
// underscores allowed between two digits), optional whitespace; base 10,
// leading zeros allowed. Anything else, the empty text included, is not an
// integer.
std::optional<std::int64_t> read_integer(std::string_view text);

// The hex colour of a colour value: its colour when it is a name, the palette
// entry when it reads as an integer from 0 to 255, and kFallbackColor for
// anything else (integers outside 0..255 included). Never fails; the result
// refers to constant storage.
std::string_view color256_to_hex(std::string_view value);

// Whether a text colour code accepts `value`: a name, or an integer from 0 to 255.
bool is_valid_text_color(std::string_view value);

// The hex colour of a value that a text colour code accepts, or nothing.
std::optional<std::string_view> text_color_to_hex(std::string_view value);

}  // namespace meshlark::micron
