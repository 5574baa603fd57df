// The codes of standard Micron inside a line. A backtick starts a code of one
// character (more for some); codes switch state that carries on across lines
// until changed:
//   `! `_ `*       bold, underline, italic on or off
//   `Frgb `FTrrggbb `Fgnn   text colour; `f back to the page's
//   `Brgb `BTrrggbb `Bgnn   background colour; `b back to the page's
//   `c `l `r `a    centre, left, right, the page's alignment
//   ``             everything back to the page's defaults
//   `:name         an anchor
//   `[label`url`fields]     a link; `<...>  an input field (standard_fields.h)
// Any other character after a backtick is dropped with it. A backslash makes
// the character after it plain text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "micron/standard_fields.h"
#include "micron/standard_style.h"

namespace meshlark::micron {

enum class Align : std::uint8_t { kLeft, kCenter, kRight };

// What the codes change; it carries from line to line.
struct InlineState {
  Style style;
  Align align = Align::kLeft;
};

struct LinkCode {
  std::string_view label;  // the URL itself when the link has no label
  std::string_view url;
  std::string_view fields;  // "|"-separated field names and request variables
};

enum class ItemKind : std::uint8_t { kText, kLink, kField };

// One piece of a line in the style then in force. `text` is the text, or a
// link's label; `index` picks the link or field.
struct Item {
  ItemKind kind = ItemKind::kText;
  Style style;
  std::string_view text;
  std::uint32_t index = 0;
};

// The items of a line. It keeps its elements from line to line, so adding one
// is a store rather than a call (a page has a great many).
class ItemList {
 public:
  void push_back(ItemKind kind, const Style& style, std::string_view text, std::uint32_t index = 0) {
    if (size_ == items_.size()) grow();
    Item& item = items_[size_++];
    item.kind = kind;
    item.style = style;
    item.text = text;
    item.index = index;
  }
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Item& operator[](std::size_t i) const { return items_[i]; }
  const Item& front() const { return items_[0]; }

 private:
  static constexpr std::size_t kFirstCapacity = 32;
  void grow() { items_.resize(items_.empty() ? kFirstCapacity : items_.size() * 2); }

  std::vector<Item> items_;
  std::size_t size_ = 0;
};

// The pieces of one line, reused from line to line.
struct InlineOutput {
  ItemList items;
  std::vector<LinkCode> links;
  std::vector<FieldCode> fields;
  std::vector<std::string_view> anchors;  // names declared with `:

  void clear() {
    items.clear();
    links.clear();
    fields.clear();
    anchors.clear();
  }
  bool has_fields() const { return !fields.empty(); }
};

// Parses `line` into `out` (appending), changing `state` as its codes say.
// With `escaped_start` the first character is plain text whatever it is.
// Every view in `out` points into `line`. `plain_before`: the caller knows
// there is no backtick or backslash before that position.
void parse_inline(std::string_view line, bool escaped_start, InlineState& state, InlineOutput& out,
                  std::size_t plain_before = 0);

}  // namespace meshlark::micron
