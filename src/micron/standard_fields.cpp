/*
 * Turns the code of one input field into a FieldCode, by cutting it at its delimiters and then
 * reading the parts between the bars. parse_field finds the backtick and the closing bracket, and
 * splits the code when it holds a bar; the first part then loses its type mark and what is left is
 * read as the size. Name, value and data are views into the line, so the line must outlive the
 * result.
 */
#include "micron/standard_fields.h"

#include <algorithm>
#include <array>
#include <string>

#include "micron/colors.h"

namespace meshlark::micron {
namespace {

// The first `N` "|"-separated parts of `text`, and how many parts there are.
template <std::size_t N>
std::size_t split_bars(std::string_view text, std::array<std::string_view, N>& parts) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = text.find('|', start);
    const std::string_view part = text.substr(start, bar == std::string_view::npos ? bar : bar - start);
    if (count < N) parts[count] = part;
    ++count;
    if (bar == std::string_view::npos) return count;
    start = bar + 1;
  }
}

// `flags` without the first type mark found ("^", "?" or "!", in that order
// of precedence), every occurrence of it removed.
std::string apply_type_mark(std::string_view flags, FieldCode& field) {
  char mark = 0;
  if (flags.find('^') != std::string_view::npos) {
    mark = '^';
    field.type = FieldType::kRadio;
  } else if (flags.find('?') != std::string_view::npos) {
    mark = '?';
    field.type = FieldType::kCheckbox;
  } else if (flags.find('!') != std::string_view::npos) {
    mark = '!';
    field.masked = true;
  }
  std::string rest(flags);
  if (mark) rest.erase(std::remove(rest.begin(), rest.end(), mark), rest.end());
  return rest;
}

// "W" or "WxR": the width (at most 256) and rows (1..256); a part that is no
// integer leaves its default.
void apply_size(std::string_view size, FieldCode& field) {
  if (size.empty()) return;
  const std::size_t x = size.find('x');
  if (const auto width = read_integer(size.substr(0, x))) {
    // A width has no lower bound here, unlike the rows: "300x0" gives 256 columns and 1 row, while
    // a width of 0 stays 0 and is raised to 1 when the field is written.
    field.width = static_cast<int>(std::min<std::int64_t>(*width, kMaxFieldSize));
  }
  if (x == std::string_view::npos) return;
  const std::string_view rows = size.substr(x + 1);
  if (rows.empty()) return;
  if (const auto count = read_integer(rows)) {
    field.rows = static_cast<int>(std::clamp<std::int64_t>(*count, 1, kMaxFieldSize));
  }
}

}  // namespace

std::optional<FieldParse> parse_field(std::string_view line, std::size_t start) {
  const std::size_t tick = line.find('`', start);
  if (tick == std::string_view::npos) return std::nullopt;
  const std::size_t close = line.find('>', tick);
  if (close == std::string_view::npos) return std::nullopt;

  const std::string_view field_code = line.substr(start, tick - start);
  FieldCode field;
  field.name = field_code;
  if (field_code.find('|') != std::string_view::npos) {
    std::array<std::string_view, 4> parts;
    // The bar just found makes the count at least 2, so parts[1] is set. "16|name" gives 2: width
    // 16, name "name", no value. Parts after the fourth are counted but dropped.
    const std::size_t count = split_bars(field_code, parts);
    field.name = parts[1];
    apply_size(apply_type_mark(parts[0], field), field);
    if (count > 2) field.value = parts[2];
    field.prechecked = count > 3 && parts[3] == "*";
  }
  field.data = line.substr(tick + 1, close - tick - 1);
  if (field.type != FieldType::kText && field.value.empty()) field.value = field.data;
  return FieldParse{field, close + 1};
}

}  // namespace meshlark::micron
