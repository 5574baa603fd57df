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

// The directives of `page_text`: the cache time when the text starts with
// "#!c=" and an integer follows on that line; the colours from the first line
// starting with "#!fg=" or "#!bg=", when what follows names a colour.
PageDirectives read_page_directives(std::string_view page_text);

}  // namespace meshlark::micron
