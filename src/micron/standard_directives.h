// Page directives of standard Micron: comment lines starting with "#!".
//   #!c=<seconds>   at the very top: how long a browser may keep the page
//   #!fg=<colour>   the page's text colour (3 or 6 characters, as `F takes)
//   #!bg=<colour>   the page's background colour
//   #!fold <open> <closed>   the glyphs of collapsible headings (read in
//                   place, by the renderer, for the headings after it)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "micron/standard_style.h"

namespace meshlark::micron {

struct PageDirectives {
  std::optional<std::int64_t> cache_seconds;
  std::optional<Color> foreground;  // set colours only
  std::optional<Color> background;
};

// Collects the directives line by line: the cache time when the first line
// starts with "#!c=" and an integer follows; the colours from the first line
// starting with "#!fg=" or "#!bg=", when what follows names a colour.
class PageDirectiveReader {
 public:
  // Every line of the page, in order.
  void line(std::string_view line) {
    if (!line.empty() && line.front() == '#') directive_line(line);
    first_ = false;
  }
  const PageDirectives& directives() const { return directives_; }

 private:
  void directive_line(std::string_view line);

  PageDirectives directives_;
  bool first_ = true;
  bool foreground_seen_ = false;
  bool background_seen_ = false;
};

}  // namespace meshlark::micron
