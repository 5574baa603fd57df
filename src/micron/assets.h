// The renderer's own files (the standalone page skeleton), compiled into the
// binary from src/micron/assets/ at build time.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace meshlark::micron {

// Relative path under src/micron/assets/ to the file's bytes.
const std::map<std::string, std::string_view, std::less<>>& embedded_assets();

}  // namespace meshlark::micron
