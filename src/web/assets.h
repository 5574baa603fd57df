// The web app's files (template, style sheet, client script), compiled into
// the binary from src/web/assets/ at build time.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace meshlark::web {

// Relative path under src/web/assets/ (e.g. "css/shell.css") to the file's bytes.
const std::map<std::string, std::string_view, std::less<>>& embedded_assets();

}  // namespace meshlark::web
