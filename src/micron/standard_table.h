// Tables of standard Micron: the lines between two "`t" lines, written as a
// Markdown table. The first line holds the headers, the second the column
// alignments (":--", ":-:", "--:"), every further line one row.
//
//   `tc30              opening line: table centred ("l", "c" or "r"), at most 30 columns wide
//   | Name | Qty |
//   | ---- | --: |
//   | Apple | 5 |
//   `t
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "micron/standard_inline.h"

namespace meshlark::micron {

enum class ColumnAlign : std::uint8_t { kLeft, kCenter, kRight };

// What follows "`t" on an opening line.
struct TableOpening {
  std::optional<Align> align;
  std::optional<std::int64_t> max_width;  // in columns
};
TableOpening parse_table_opening(std::string_view after_t);

// The cells of one table line: trimmed, without one leading and one trailing
// "|", split at every "|" that no backslash escapes; a backslash escapes the
// character after it and is dropped.
std::vector<std::string> split_table_row(std::string_view line);

// The column alignments an alignment line gives: ":" at both ends of a cell
// centres, at its end alone aligns right, anything else aligns left.
std::vector<ColumnAlign> table_alignments(std::string_view line);

}  // namespace meshlark::micron
