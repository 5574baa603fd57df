// meshlark-render: see micron/render_tool.h. Its entry point lives with the
// program's, since it takes the page view's style sheet from the web assets.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "micron/render_tool.h"
#include "web/assets.h"

namespace {

// The page view's style sheet, assembled as the page template assembles it:
// css/shell.css (theme, base rules, content column) first, then every other
// css/*.css by name (css/page.css holds the page body's rules).
std::string page_view_style_sheet() {
  constexpr std::string_view kShell = "css/shell.css";
  const auto& assets = meshlark::web::embedded_assets();
  std::string sheet;
  if (auto shell = assets.find(kShell); shell != assets.end()) sheet = shell->second;
  for (const auto& [name, bytes] : assets) {
    if (!name.starts_with("css/") || !name.ends_with(".css") || name == kShell) continue;
    if (!sheet.empty() && sheet.back() != '\n') sheet += '\n';
    sheet += bytes;
  }
  return sheet;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return meshlark::micron::run_render_tool(args, std::cin, std::cout, std::cerr, page_view_style_sheet());
}
