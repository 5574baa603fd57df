// Micron page text to an HTML fragment, in standard Micron: the markup that
// Nomad Network nodes serve and its browser reads.
//
// The page is taken line by line. Lines starting with "#" are hidden
// ("#!" lines are directives), ">" starts a section heading ("`+>" and "`->"
// collapsible ones, open or folded), "<" returns to the top level, "-" is a
// divider, "`=" starts and ends a literal block, "`t" a table, "`(" an image
// and "`{" a partial; every other line is text with inline codes (see
// standard_inline.h). Formatting and alignment carry from line to line until
// changed. The fragment's structure is described in standard_html.h.
//
// The renderer is pure and thread-safe, never fails, and escapes every
// character taken from the page; its links lead only to Meshlark's own routes
// and to anchors of the page itself (standard_links.h). The text is expected
// as UTF-8 (as decode_utf8_replace yields it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace meshlark::micron {

// What the page's directives ask of the page view.
struct StandardDirectives {
  std::optional<std::int64_t> cache_seconds;  // "#!c=", seconds
  std::optional<std::string> foreground;      // "#!fg=" as "#rrggbb"
  std::optional<std::string> background;      // "#!bg=" as "#rrggbb"
};

struct StandardPage {
  std::string html;  // the fragment (it applies the page colours itself)
  StandardDirectives directives;
};

// Renders a whole page. `node_hash` is the destination hash of the node the
// page came from: links, images and partials that name no node lead there.
StandardPage render_standard_micron(std::string_view page_text, std::string_view node_hash);

}  // namespace meshlark::micron
