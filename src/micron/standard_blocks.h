// The blocks of a standard Micron page that are more than a line of text:
// tables, images and partials, as the renderer hands them to the writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "micron/standard_inline.h"
#include "micron/standard_table.h"

namespace meshlark::micron {

// A table with its cells parsed: cells[r][c] is one InlineOutput (row 0 the
// headers); the views point into `texts`.
struct TableBlock {
  std::optional<Align> align;
  std::optional<std::int64_t> max_width;
  std::vector<ColumnAlign> columns;
  std::vector<std::vector<InlineOutput>> cells;
  std::vector<std::vector<std::string>> texts;
};

// `(alt`w=..`h=..`a=..`url) on a line of its own.
struct ImageCode {
  std::string_view alt;
  std::string_view url;
  std::string_view width;   // "n", columns, or a percentage
  std::string_view height;  // "n" or rows
  std::optional<Align> align;
};
// Reads what follows "`(" ; nothing when the line holds no image.
std::optional<ImageCode> parse_image(std::string_view rest);

// `{url`refresh`fields} on a line of its own.
struct PartialCode {
  std::string_view url;
  std::optional<double> refresh;  // seconds, 1 or more
  std::string_view fields;
  std::string_view pid;  // from a "pid=" field
};
// Reads what follows "`{"; nothing when the line holds no partial.
std::optional<PartialCode> parse_partial(std::string_view rest);

}  // namespace meshlark::micron
