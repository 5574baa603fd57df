#include "micron/standard_table.h"

#include "base/unicode_text.h"
#include "micron/colors.h"

namespace meshlark::micron {

TableOpening parse_table_opening(std::string_view after_t) {
  TableOpening opening;
  if (!after_t.empty()) {
    switch (after_t.front()) {
      case 'l': opening.align = Align::kLeft; break;
      case 'c': opening.align = Align::kCenter; break;
      case 'r': opening.align = Align::kRight; break;
      default: break;
    }
    if (opening.align) after_t.remove_prefix(1);
  }
  if (!after_t.empty()) opening.max_width = read_integer(after_t);
  return opening;
}

std::vector<std::string> split_table_row(std::string_view line) {
  line = base::trim(line);
  if (line.starts_with('|')) line.remove_prefix(1);
  if (line.ends_with('|')) line.remove_suffix(1);
  std::vector<std::string> cells;
  std::string current;
  bool escaped = false;
  for (char c : line) {
    if (escaped) {
      current += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '|') {
      cells.emplace_back(base::trim(current));
      current.clear();
    } else {
      current += c;
    }
  }
  cells.emplace_back(base::trim(current));
  return cells;
}

std::vector<ColumnAlign> table_alignments(std::string_view line) {
  std::vector<ColumnAlign> alignments;
  for (const std::string& cell : split_table_row(line)) {
    if (cell.starts_with(':') && cell.ends_with(':')) {
      alignments.push_back(ColumnAlign::kCenter);
    } else if (cell.ends_with(':')) {
      alignments.push_back(ColumnAlign::kRight);
    } else {
      alignments.push_back(ColumnAlign::kLeft);
    }
  }
  return alignments;
}

}  // namespace meshlark::micron
