#include "micron/standard_directives.h"

#include "micron/colors.h"
#include "micron/standard_text.h"

namespace meshlark::micron {
namespace {

constexpr std::string_view kCache = "#!c=";
constexpr std::string_view kForeground = "#!fg=";
constexpr std::string_view kBackground = "#!bg=";

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

std::optional<Color> page_color(std::string_view value) {
  const std::size_t count = char_count(value);
  if (count != 3 && count != 6) return std::nullopt;
  const Color color = parse_color_value(value);
  if (!color.is_set) return std::nullopt;
  return color;
}

}  // namespace

PageDirectives read_page_directives(std::string_view page_text) {
  PageDirectives directives;
  if (page_text.starts_with(kCache)) directives.cache_seconds = read_integer(first_line(page_text.substr(kCache.size())));
  bool foreground_seen = false;
  bool background_seen = false;
  std::size_t start = 0;
  while (start < page_text.size() && !(foreground_seen && background_seen)) {
    const std::string_view line = first_line(page_text.substr(start));
    if (!foreground_seen && line.starts_with(kForeground)) {
      foreground_seen = true;
      directives.foreground = page_color(line.substr(kForeground.size()));
    } else if (!background_seen && line.starts_with(kBackground)) {
      background_seen = true;
      directives.background = page_color(line.substr(kBackground.size()));
    }
    start += line.size() + 1;
  }
  return directives;
}

}  // namespace meshlark::micron
