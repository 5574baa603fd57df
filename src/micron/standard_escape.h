// HTML escaping of short pieces of a longer text, sixteen bytes at a time
// even at their ends: the bytes after a piece, up to `readable_end`, may be
// read (never written or used). Same rule as html_escape.h.
#pragma once

#include <string_view>

#include "micron/html_writer.h"

namespace meshlark::micron {

// Appends `text` escaped. `readable_end` is at or after the end of `text`,
// within the same buffer.
void append_escaped_within(HtmlWriter& out, std::string_view text, const char* readable_end);

}  // namespace meshlark::micron
