#include "micron/standard_directives.h"

#include "micron/colors.h"
#include "micron/standard_text.h"

namespace meshlark::micron {
namespace {

constexpr std::string_view kCache = "#!c=";
constexpr std::string_view kForeground = "#!fg=";
constexpr std::string_view kBackground = "#!bg=";

std::optional<Color> page_color(std::string_view value) {
  const std::size_t count = char_count(value);
  if (count != 3 && count != 6) return std::nullopt;
  const Color color = parse_color_value(value);
  if (!color.is_set) return std::nullopt;
  return color;
}

}  // namespace

void PageDirectiveReader::directive_line(std::string_view line) {
  if (first_ && line.starts_with(kCache)) directives_.cache_seconds = read_integer(line.substr(kCache.size()));
  if (!foreground_seen_ && line.starts_with(kForeground)) {
    foreground_seen_ = true;
    directives_.foreground = page_color(line.substr(kForeground.size()));
  } else if (!background_seen_ && line.starts_with(kBackground)) {
    background_seen_ = true;
    directives_.background = page_color(line.substr(kBackground.size()));
  }
}

}  // namespace meshlark::micron
