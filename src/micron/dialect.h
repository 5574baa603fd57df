// The two Micron dialects Meshlark reads: its own small one (renderer.h) and
// standard Micron as Nomad Network nodes write it (standard_renderer.h).
#pragma once

#include <optional>
#include <string_view>

#include "micron/standard_renderer.h"

namespace meshlark::micron {

enum class MicronDialect { kMeshlark, kStandard };

inline constexpr std::string_view kMeshlarkDialectName = "meshlark";
inline constexpr std::string_view kStandardDialectName = "standard";

// "meshlark" or "standard" (exactly); nothing for any other text.
std::optional<MicronDialect> parse_dialect(std::string_view name);
std::string_view dialect_name(MicronDialect dialect);

// Renders a page in `dialect`. Meshlark's dialect has no directives.
StandardPage render_micron_page(MicronDialect dialect, std::string_view page_text, std::string_view node_hash);

// Whether the text shows plain signs of standard Micron: a line starting with
// "#!" (a directive), a link to another node written "<32 hex digits>:/page/",
// or a colour code "`F" with three hexadecimal digits that Meshlark's dialect
// would not write (one of them a letter, or no backtick right after them).
bool shows_standard_micron_signs(std::string_view page_text);

}  // namespace meshlark::micron
