// meshlark-render: the page-preview tool for page authors.
//
//   meshlark-render [--base HASH] [--page] [--dialect meshlark|standard] [FILE]
//
// Reads Micron text from FILE, or from standard input when FILE is missing
// or "-", decodes it as the page fetcher does (UTF-8, ill-formed sequences
// become U+FFFD), and writes exactly the fragment the page view would show
// for it. --base sets the base hash that links without a hash of their own
// point to (default empty). --page wraps the fragment in a standalone HTML
// document with the page view's style sheet. --dialect picks the Micron
// dialect: Meshlark's own (the default) or standard Micron.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace meshlark::micron {

inline constexpr int kRenderToolOk = 0;
inline constexpr int kRenderToolUsage = 2;

// Runs the tool. `args` excludes the program name; `style_sheet` is the CSS
// used by --page. Returns the exit status: kRenderToolOk, or
// kRenderToolUsage after writing a message and the usage to `err` (bad
// arguments, or a FILE that cannot be read). --help writes the usage to
// `out` and returns kRenderToolOk.
int run_render_tool(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                    std::string_view style_sheet);

}  // namespace meshlark::micron
