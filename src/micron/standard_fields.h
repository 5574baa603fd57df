// Input fields of standard Micron: `<flags|name`data> and `<name`data>.
//
//   `<name`Pre-filled text>          text field, 24 columns wide
//   `<16|name`>                      16 columns; "40x5|notes" is 40 wide, 5 rows
//   `<!|secret`>                     masked
//   `<?|name|value|*`Label>          checkbox (checked with "*")
//   `<^|group|value`Label>           radio button of the group "group"
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace meshlark::micron {

enum class FieldType : std::uint8_t { kText, kCheckbox, kRadio };

struct FieldCode {
  FieldType type = FieldType::kText;
  std::string_view name;
  std::string_view value;  // checkbox and radio: the value sent (the label when none is given)
  std::string_view data;   // text: the initial text; checkbox and radio: the label
  int width = 24;          // columns, at most 256
  int rows = 1;            // 1..256
  bool masked = false;
  bool prechecked = false;
};

inline constexpr int kDefaultFieldWidth = 24;
inline constexpr int kMaxFieldSize = 256;

// Reads the field whose code starts right after "`<" at `start` in `line`:
// the field code up to the next backtick, then the data up to the next
// ">". Returns the field and the position after its ">", or nothing when
// either delimiter is missing (the code is then no field).
struct FieldParse {
  FieldCode field;
  std::size_t end;
};
std::optional<FieldParse> parse_field(std::string_view line, std::size_t start);

}  // namespace meshlark::micron
