/*
 * Writes a page as HTML row by row and afterwards patches in what was not known when a tag was
 * written. Each row method first calls begin_row, which closes the collapsible sections that the
 * row ends, then opens its element with open_row and puts pending anchors and content inside it.
 * Links to anchors and to the next section leave only an offset behind. finish comes last: it
 * closes what is open and splices the collected texts in at their offsets, so the text before an
 * offset must not change until then.
 */
#include "micron/standard_html.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/html_escape.h"
#include "micron/standard_escape.h"
#include "micron/standard_links.h"
#include "micron/standard_tag.h"

namespace meshlark::micron {
namespace {

constexpr int kIndentPerLevel = 2;  // columns per section level
// Classes that indent sections 2 to 8 deep (mu-ind<columns>, in the style
// sheet); deeper ones take an inline padding.
constexpr int kIndentClasses = 8;
// The index is the depth itself, so the two empty entries serve depths 0 and 1. The numbers must
// agree with indent_columns: depth 3 gives (3 - 1) * 2 = 4 columns, hence mu-ind4.
constexpr std::string_view kIndentClass[kIndentClasses + 1] = {
    "", "", " mu-ind2", " mu-ind4", " mu-ind6", " mu-ind8", " mu-ind10", " mu-ind12", " mu-ind14"};
constexpr std::size_t kDividerRepeat = 256;  // glyphs drawn for a divider (cut to the width)
constexpr std::int64_t kMaxTableWidth = 10'000;
constexpr std::size_t kIndentDigits = 11;  // any int
constexpr std::size_t kMaxSizeDigits = 4;

// Columns a section at `depth` is indented by on each side.
int indent_columns(int depth) { return depth > 1 ? (depth - 1) * kIndentPerLevel : 0; }

std::string_view align_class(std::optional<Align> align) {
  if (!align) return {};
  switch (*align) {
    case Align::kCenter: return " mu-ac";
    case Align::kRight: return " mu-ar";
    case Align::kLeft: break;
  }
  return {};
}

// The error needs no check: the longest 64-bit number takes 20 characters with its sign, and the
// buffer holds 24.
void append_number(HtmlWriter& out, std::int64_t value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void append_color(HtmlWriter& out, Color color, std::string_view variable) {
  if (color.is_set) {
    const auto hex = hex_text(color);
    out.append(std::string_view(hex.data(), hex.size()));
  } else {
    out.append(variable);
  }
}

// Copies a literal to `at`; returns the end.
template <std::size_t N>
[[gnu::always_inline]] inline char* put(char* at, const char (&text)[N]) {
  // N counts the literal's terminating zero, which must not get into the page.
  std::memcpy(at, text, N - 1);
  return at + N - 1;
}

// Copies `text` to `at`; returns the end.
[[gnu::always_inline]] inline char* put_view(char* at, std::string_view text) {
  if (!text.empty()) std::memcpy(at, text.data(), text.size());  // an empty view may hold no address
  return at + text.size();
}

// "#rrggbb", or `unset` when the colour is not set; returns the end.
template <std::size_t N>
[[gnu::always_inline]] inline char* put_color(char* at, Color color, const char (&unset)[N]) {
  if (!color.is_set) return put(at, unset);
  const auto hex = hex_text(color);
  std::memcpy(at, hex.data(), hex.size());
  return at + hex.size();
}

// The class attribute of a span or link for `style` (none when it is
// plain), as write_classes writes it without a base class.
constexpr std::size_t kLongestClasses = sizeof " class=\"mu-b mu-i mu-u\"" - 1;
// Checks no bounds: the caller must have reserved kLongestClasses characters at this place. The
// same holds for put_style and kLongestStyle.
[[gnu::always_inline]] inline char* put_classes(char* at, const Style& style) {
  if (!style.bold && !style.italic && !style.underline) return at;
  at = put(at, " class=\"");
  if (style.bold) at = put(at, "mu-b ");
  if (style.italic) at = put(at, "mu-i ");
  if (style.underline) at = put(at, "mu-u ");
  at[-1] = '"';  // in place of the last space
  return at;
}

// The style attribute of a span or link for `style` inside a row of `row`
// colours, as write_style_attribute writes it (colours where they differ).
constexpr std::size_t kLongestStyle = sizeof " style=\"color:var(--mu-fg);background:var(--mu-bg)\"" - 1;
[[gnu::always_inline]] inline char* put_style(char* at, const Style& style, Color row_fg, Color row_bg) {
  const bool fg = style.fg != row_fg;
  const bool bg = style.bg != row_bg;
  if (!fg && !bg) return at;
  at = put(at, " style=\"");
  if (fg) {
    at = put(at, "color:");
    // An unset colour inside a row that has one must be spelled out as the page's variable, or the
    // text would take on the row's colour. The variable is longer than a hex colour, so
    // kLongestStyle is measured with it.
    at = put_color(at, style.fg, "var(--mu-fg)");
    if (bg) *at++ = ';';
  }
  if (bg) {
    at = put(at, "background:");
    at = put_color(at, style.bg, "var(--mu-bg)");
  }
  *at++ = '"';
  return at;
}

// Accepts one to four decimal digits and nothing else, so "40" passes while "", "-4", "4.5" and
// "12345" do not. image_row relies on this when it copies a size into a style attribute without
// escaping it.
bool is_digits(std::string_view text) {
  return !text.empty() && text.size() <= kMaxSizeDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

StandardHtmlWriter::StandardHtmlWriter(std::string& out, std::string_view page, std::string_view node_hash)
    : html_(out), page_(page), node_hash_(is_destination_hash(node_hash) ? node_hash : std::string_view()) {
  const std::size_t expected = page.size() * 2 + page.size() / 8;  // fragments come out about this much larger
  out_.emplace(out, expected);
  out_->append("<div class=\"mu\"");
  // Taken before the closing bracket is written, so that finish can still add a style attribute to
  // the wrapper at this offset.
  wrapper_end_ = out_->size();
  out_->push_back('>');
}

void StandardHtmlWriter::declare_anchor(std::string_view name) { pending_anchors_.emplace_back(name); }

void StandardHtmlWriter::declare_section() { section_pending_ = true; }

std::string_view StandardHtmlWriter::begin_row(int depth, bool is_heading) {
  // The mark from declare_section is used up by the next row of whatever kind, which then closes
  // sections and takes an id just as a heading does.
  const bool is_section = is_heading || section_pending_;
  section_pending_ = false;
  // A collapsible section ends before the first row that is less deep, or
  // that is a heading of the same level or higher.
  while (!open_folds_.empty() && (depth < open_folds_.back() || (is_section && depth <= open_folds_.back()))) {
    // With sections of depth 1 and 2 open, a heading at depth 2 closes only the inner one, and so
    // does a plain row at depth 1. A heading at depth 1 or a plain row at depth 0 closes both.
    out_->append("</details>");
    open_folds_.pop_back();
  }
  if (!is_section || next_section_links_.empty()) return {};
  // The id is kept in a member because the caller gets a view of it, which the next numbered
  // section overwrites. Sections that no link waits for get no id and are not counted.
  row_id_ = section_id(++sections_);
  // Every link waiting at this point leads to the same section. The text is only queued here,
  // since inserting it now would shift all offsets recorded after it.
  for (std::size_t offset : next_section_links_) inserts_.push_back({offset, " href=\"#" + row_id_ + "\""});
  next_section_links_.clear();
  return row_id_;
}

void StandardHtmlWriter::write_anchors() {
  for (std::string& name : pending_anchors_) {
    // The name moves into the set, so what is written below must come from the set's copy and no
    // longer from the pending list. finish looks link targets up in the same set.
    const auto [bound, fresh] = anchors_.insert(std::move(name));
    if (!fresh) continue;  // the first declaration keeps it
    out_->append("<span class=\"mu-anchor\" id=\"mu-");
    out_->append_escaped(*bound);
    out_->append("\"></span>");
  }
  pending_anchors_.clear();
}

// Tag, classes, id and extra are copied as they stand, so whatever needs escaping must be escaped
// by the caller, as partial_row does with its attributes. Class names must bring their leading
// space along.
void StandardHtmlWriter::open_row(std::string_view tag, std::string_view classes, std::string_view id, RowColors colors,
                                  int depth, std::optional<Align> align, std::string_view extra) {
  // Every class name below comes with a space before it.
  const std::string_view indent_class =
      depth > 1 && depth <= kIndentClasses ? kIndentClass[static_cast<std::size_t>(depth)] : "";
  const std::string_view align_name = align_class(align);
  // Sections up to kIndentClasses deep indent by a class of the style sheet.
  const int indent = depth <= kIndentClasses ? 0 : indent_columns(depth);
  const bool has_classes = !classes.empty() || !align_name.empty() || !indent_class.empty();
  if (tag == "div" && !has_classes && id.empty() && extra.empty() && !colors.fg.is_set && !colors.bg.is_set &&
      indent == 0) {
    put_literal(*out_, "<div>");  // most rows
    return;
  }
  // Written straight into the buffer: the longest fixed part is the style
  // attribute with both colours and the widest indent.
  constexpr std::size_t kLongestFixed =
      sizeof "< class=\"\" id=\"\" style=\"color:#rrggbb;background:#rrggbb;padding:0 ch\">" + kIndentDigits;
  // None of the put helpers checks for room, so this sum has to cover every piece written below.
  // Whoever adds an attribute must add its greatest length here too.
  char* const start = out_->reserve(kLongestFixed + tag.size() + classes.size() + align_name.size() +
                                    indent_class.size() + id.size() + extra.size());
  char* at = start;
  *at++ = '<';
  at = put_view(at, tag);
  if (has_classes) {
    // Each name comes with a space before it; the first one's gives way to
    // the opening quote.
    at = put(at, " class=");
    char* const quote = at;
    at = put_view(at, classes);
    at = put_view(at, align_name);
    at = put_view(at, indent_class);
    *quote = '"';
    *at++ = '"';
  }
  if (!id.empty()) {
    at = put(at, " id=\"");
    at = put_view(at, id);
    *at++ = '"';
  }
  at = put_view(at, extra);
  if (colors.fg.is_set || colors.bg.is_set || indent > 0) {
    at = put(at, " style=\"");
    if (colors.fg.is_set) {
      at = put(at, "color:");
      at = put_color(at, colors.fg, "");
      *at++ = ';';
    }
    if (colors.bg.is_set) {
      at = put(at, "background:");
      at = put_color(at, colors.bg, "");
      *at++ = ';';
    }
    // Reached only for sections more than 8 deep, which have no class: depth 9 gives (9 - 1) * 2 =
    // 16, a padding of 16ch on the left and right.
    if (indent > 0) {
      at = put(at, "padding:0 ");
      at = std::to_chars(at, at + kIndentDigits, indent).ptr;
      at = put(at, "ch");
    }
    *at++ = '"';
  }
  *at++ = '>';
  out_->commit(static_cast<std::size_t>(at - start));
}

// Does the work of put_classes for tags built with a TagBuilder, plus a base class that is written
// even when the style is plain. Without a base both must give the same text, or equal styles would
// come out differently from one kind of link to another.
void StandardHtmlWriter::write_classes(TagBuilder& b, std::string_view base, const Style& style) {
  if (base.empty() && !style.bold && !style.italic && !style.underline) return;
  b.add(" class=\"");
  bool first = true;
  const auto add = [&](std::string_view name) {
    if (!first) b.add(' ');
    b.add(name);
    first = false;
  };
  if (!base.empty()) add(base);
  if (style.bold) add("mu-b");
  if (style.italic) add("mu-i");
  if (style.underline) add("mu-u");
  b.add('"');
}

// With always_colors the row is ignored and just the colours that are set are written, so the
// variables are not used. Without it a colour is written when it differs from the row's, and an
// unset one then becomes its variable.
void StandardHtmlWriter::write_style_attribute(TagBuilder& b, const Style& style, RowColors row, bool always_colors) {
  const bool fg = always_colors ? style.fg.is_set : style.fg != row.fg;
  const bool bg = always_colors ? style.bg.is_set : style.bg != row.bg;
  if (!fg && !bg) return;
  b.add(" style=\"");
  if (fg) {
    b.add("color:");
    b.add_color(style.fg, "var(--mu-fg)");
    if (bg) b.add(';');
  }
  if (bg) {
    b.add("background:");
    b.add_color(style.bg, "var(--mu-bg)");
  }
  b.add('"');
}

[[gnu::always_inline]] inline void StandardHtmlWriter::append_text(std::string_view text) {
  // Text inside the page may be read sixteen bytes at a time past its end.
  const char* limit = text.data() + text.size();
  // The limit moves to the end of the page only when the whole view lies within it. Text stored
  // elsewhere keeps its own end, as the bytes behind it may belong to something else.
  if (text.data() >= page_.data() && limit <= page_.data() + page_.size()) limit = page_.data() + page_.size();
  append_escaped_within(*out_, text, limit);
}

bool StandardHtmlWriter::open_span(const Style& style, RowColors row) {
  if (is_plain(style, row)) return false;
  // Spans are many, their tags short and of a bounded length: written
  // straight into the buffer.
  char* const start = out_->reserve(sizeof "<span>" + kLongestClasses + kLongestStyle);
  char* at = put(start, "<span");
  at = put_classes(at, style);
  at = put_style(at, style, row.fg, row.bg);
  *at++ = '>';
  out_->commit(static_cast<std::size_t>(at - start));
  return true;
}

// The range must hold at least one item, and all its items must share one style, because only the
// first item's style is looked at.
[[gnu::always_inline]] inline void StandardHtmlWriter::write_text_run(const InlineOutput& line, std::size_t from,
                                                                      std::size_t to, RowColors row) {
  const bool span = !is_plain(line.items[from].style, row) && open_span(line.items[from].style, row);
  for (std::size_t i = from; i < to; ++i) append_text(line.items[i].text);
  if (span) put_literal(*out_, "</span>");
}

void StandardHtmlWriter::write_items(const InlineOutput& line, RowColors row) {
  const ItemList& items = line.items;
  std::size_t i = 0;
  while (i < items.size()) {
    const Item& item = items[i];
    if (item.kind == ItemKind::kText) {
      // Neighbouring texts of the same style are gathered into one run, so two bold pieces
      // followed by a plain one need a single span. A link or field between them ends the run.
      std::size_t end = i + 1;
      while (end < items.size() && items[end].kind == ItemKind::kText && items[end].style == item.style) ++end;
      write_text_run(line, i, end, row);
      i = end;
      continue;
    }
    if (item.kind == ItemKind::kLink) {
      write_link(line, item, row);
    } else {
      write_field(line.fields[item.index], item.style);
    }
    ++i;
  }
}

void StandardHtmlWriter::write_link(const InlineOutput& line, const Item& item, RowColors row) {
  const LinkCode& code = line.links[item.index];
  const LinkTarget target = resolve_link(code.url, code.fields, node_hash_);
  const bool inert = target.kind == LinkKind::kInert;
  if (target.kind == LinkKind::kPage || target.kind == LinkKind::kFile || target.kind == LinkKind::kCompose) {
    // Most links: the tag written straight into the buffer, its address
    // of a known greatest length.
    char* const start = out_->reserve(sizeof "<a href=\"\"" + kLongestClasses + href_length_bound(target));
    char* at = put(start, "<a");
    at = put_classes(at, item.style);
    at = put(at, " href=\"");
    at = write_href_to(target, at);  // nothing to escape
    *at++ = '"';
    // What is written so far is committed because the field list below goes through the writer
    // itself and has no fixed greatest length once escaped. The rest of the tag then needs a
    // reservation of its own, and the old pointer must not be used again.
    out_->commit(static_cast<std::size_t>(at - start));
    if (!code.fields.empty() && target.kind != LinkKind::kCompose) {
      out_->append(" data-fields=\"");
      out_->append_escaped(code.fields);
      out_->push_back('"');
    }
    char* const tail = out_->reserve(kLongestStyle + 1);
    at = put_style(tail, item.style, row.fg, row.bg);
    *at++ = '>';
    out_->commit(static_cast<std::size_t>(at - tail));
  } else {
    TagBuilder b(*out_);
    b.add(inert ? "<span" : "<a");
    write_classes(b, inert ? "mu-inert" : "", item.style);
    switch (target.kind) {
      case LinkKind::kPage:
      case LinkKind::kFile:
      case LinkKind::kCompose:
        b.add(" href=\"");
        write_href(target, [&b](std::string_view piece) { b.add(piece); });  // nothing to escape
        b.add('"');
        if (!code.fields.empty() && target.kind != LinkKind::kCompose) {
          b.add(" data-fields=\"");
          b.add_escaped(code.fields);
          b.add('"');
        }
        break;
      // The anchor may be declared further down the page, so only the place for the address is
      // noted, with a copy of the name that lasts until finish. If the anchor never appears, the
      // link stays without an address.
      case LinkKind::kAnchor: anchor_links_.push_back({b.position(), std::string(target.name)}); break;
      // The next section to start, in begin_row, supplies the address. When none follows, the
      // offset is never used and the link leads nowhere.
      case LinkKind::kNextSection: next_section_links_.push_back(b.position()); break;
      // A link element without an address is not reachable by keyboard on its own, hence the role
      // and the tab index.
      case LinkKind::kPartials:
        b.add(" role=\"button\" tabindex=\"0\" data-partials=\"");
        b.add_escaped(target.name);
        b.add('"');
        break;
      case LinkKind::kInert:
        b.add(" title=\"");
        b.add_escaped(code.url);
        b.add('"');
        break;
    }
    write_style_attribute(b, item.style, row, false);
    b.add('>');
  }
  out_->append_escaped(item.text);
  if (inert) {
    put_literal(*out_, "</span>");
  } else {
    put_literal(*out_, "</a>");
  }
}

// For a checkbox or radio button the value is what gets sent and the data is the visible label.
// For a text field the data is the initial text, put into the value attribute or, with several
// rows, between the tags.
void StandardHtmlWriter::write_field(const FieldCode& field, const Style& style) {
  HtmlWriter& out = *out_;
  const auto name_and_value = [&](std::string_view value) {
    out.append(" name=\"");
    out.append_escaped(field.name);
    out.append("\" value=\"");
    out.append_escaped(value);
    out.push_back('"');
  };
  if (field.type != FieldType::kText) {
    {
      TagBuilder b(out);
      b.add("<label");
      write_classes(b, "mu-check", style);
      // The row's colours are not known here, so the colours that are set are written whether or
      // not the row already has them.
      write_style_attribute(b, style, {}, true);
    }
    out.append(field.type == FieldType::kCheckbox ? "><input type=\"checkbox\"" : "><input type=\"radio\"");
    name_and_value(field.value);
    if (field.prechecked) out.append(" checked");
    out.push_back('>');
    out.append_escaped(field.data);
    out.append("</label>");
    return;
  }
  // A masked field stays a single password input even when it asks for several rows, because a
  // textarea cannot hide its text.
  const bool area = field.rows > 1 && !field.masked;
  if (area) {
    out.append("<textarea class=\"mu-field\" name=\"");
    out.append_escaped(field.name);
    out.append("\" rows=\"");
    append_number(out, field.rows);
    out.push_back('"');
  } else {
    out.append(field.masked ? "<input class=\"mu-field\" type=\"password\""
                            : "<input class=\"mu-field\" type=\"text\"");
    name_and_value(field.data);
  }
  out.append(" style=\"width:");
  // The parser limits the width to 256 but lets 0 through, which would make the field invisible.
  append_number(out, std::max(field.width, 1));
  out.append("ch");
  if (style.fg.is_set) {
    out.append(";color:");
    append_color(out, style.fg, {});
  }
  if (style.bg.is_set) {
    out.append(";background:");
    append_color(out, style.bg, {});
  }
  // Ends the style attribute and the opening tag for the input and the textarea alike. The
  // textarea's content must come after this point.
  out.append("\">");
  if (area) {
    out.append_escaped(field.data);
    out.append("</textarea>");
  }
}

void StandardHtmlWriter::text_row(const InlineOutput& line, const InlineState& end, int depth, bool indented) {
  // Has to run before the row is opened, since it may first close sections that the row must not
  // end up in.
  const std::string_view id = begin_row(depth, false);
  // A line with fields lays its pieces out from the left.
  const Align align = line.has_fields() ? Align::kLeft : end.align;
  // The foreground is left unset, so text of any set colour gets a span. If a line ends on a red
  // background but starts without one, the row is red and its first texts get a span with the
  // page's background.
  const RowColors colors{{}, end.style.bg};
  // A row without indentation passes depth 0 here only. begin_row has already seen the real depth,
  // so an empty line does not close the section it stands in.
  open_row("div", {}, id, colors, indented ? depth : 0, align);
  if (!pending_anchors_.empty()) write_anchors();
  write_items(line, colors);
  put_literal(*out_, "</div>");
}

void StandardHtmlWriter::plain_row(std::string_view text, const InlineState& state, int depth) {
  const std::string_view id = begin_row(depth, false);
  const RowColors colors{{}, state.style.bg};
  open_row("div", {}, id, colors, depth, state.align);
  if (!pending_anchors_.empty()) write_anchors();
  // The row has the state's own background, so one span is needed at most, and just for bold,
  // italic, underline or a set text colour.
  const bool span = open_span(state.style, colors);
  append_text(text);
  if (span) put_literal(*out_, "</span>");
  put_literal(*out_, "</div>");
}

void StandardHtmlWriter::heading_row(const InlineOutput& line, Align align, int depth, bool collapsible, bool collapsed,
                                     const FoldGlyphs& glyphs) {
  const std::string_view id = begin_row(depth, true);
  // The whole heading row takes the colours of its first item, and later items get spans where
  // they differ. An empty heading has no colours.
  const Style first = line.items.empty() ? Style{} : line.items.front().style;
  const RowColors colors{first.fg, first.bg};
  // " role=\"heading\" aria-level=\"<n>\"", n at most kMaxDepth's digits.
  char level_text[48] = " role=\"heading\" aria-level=\"";
  constexpr std::size_t kLevelPrefix = sizeof " role=\"heading\" aria-level=\"" - 1;
  // The prefix takes 28 of the 48 characters. The end passed here leaves 19 for the digits and one
  // for the closing quote. Depth 0 is given as level 1.
  char* level_end =
      std::to_chars(level_text + kLevelPrefix, level_text + sizeof level_text - 1, std::max(depth, 1)).ptr;
  *level_end++ = '"';
  const std::string_view level(level_text, static_cast<std::size_t>(level_end - level_text));
  if (collapsible) {
    out_->append(collapsed ? "<details class=\"mu-fold\">" : "<details class=\"mu-fold\" open>");
    // Depth 0 is passed on purpose in both branches: the heading's background fills the full
    // width, and the indent follows inside it as spaces, 4 of them at depth 3.
    open_row("summary", " mu-h", id, colors, 0, align);
  } else {
    open_row("div", " mu-h", id, colors, 0, align, level);
  }
  write_anchors();
  if (const int indent = indent_columns(depth); indent > 0) {
    out_->append("<span class=\"mu-indent\">");
    for (int i = 0; i < indent; ++i) out_->push_back(' ');
    out_->append("</span>");
  }
  if (collapsible) {
    // Both glyphs are written because the browser folds and unfolds the section later without the
    // page being written again.
    out_->append("<span class=\"mu-glyph-open\">");
    out_->append_escaped(glyphs.open);
    out_->append(" </span><span class=\"mu-glyph-closed\">");
    out_->append_escaped(glyphs.closed);
    out_->append(" </span>");
  }
  write_items(line, colors);
  if (collapsible) {
    out_->append("</summary>");
    // The details element stays open after the heading so that the rows of the section land inside
    // it. This depth tells begin_row when to close it, and finish closes what is left.
    open_folds_.push_back(depth);
  } else {
    out_->append("</div>");
  }
}

void StandardHtmlWriter::divider_row(std::string_view glyph, const Style& style, int depth) {
  const std::string_view id = begin_row(depth, false);
  open_row("div", glyph.empty() ? " mu-hr" : " mu-hr mu-hr-glyph", id, {style.fg, style.bg}, depth, std::nullopt);
  write_anchors();
  // With an empty glyph nothing is written, and the row carries the mu-hr class alone.
  for (std::size_t i = 0; !glyph.empty() && i < kDividerRepeat; ++i) out_->append_escaped(glyph);
  out_->append("</div>");
}

void StandardHtmlWriter::table_row(const TableBlock& table, const Style& style, int depth) {
  HtmlWriter& out = *out_;
  const std::string_view id = begin_row(depth, false);
  open_row("div", " mu-tbl", id, {{}, style.bg}, depth, std::nullopt);
  write_anchors();
  out.append("<table class=\"mu-t");
  if (table.align == Align::kCenter) out.append(" mu-tc");
  if (table.align == Align::kRight) out.append(" mu-tr");
  out.push_back('"');
  if (table.max_width) {
    out.append(" style=\"max-width:");
    // A width of 0 becomes 1 and one of 50000 becomes 10000.
    append_number(out, std::clamp<std::int64_t>(*table.max_width, 1, kMaxTableWidth));
    out.append("ch\"");
  }
  out.append("><thead><tr>");
  for (std::size_t r = 0; r < table.cells.size(); ++r) {
    // The first row is the table's head, and the body opens only once a second row exists. The
    // closing text after the loop makes the same distinction, so a table of one row ends inside
    // its head.
    if (r == 1) out.append("</tr></thead><tbody><tr>");
    if (r > 1) out.append("</tr><tr>");
    for (std::size_t c = 0; c < table.cells[r].size(); ++c) {
      if (r == 0) {
        out.append("<th>");
      } else if (table.columns[c] == ColumnAlign::kCenter) {
        out.append("<td class=\"mu-ac\">");
      } else if (table.columns[c] == ColumnAlign::kRight) {
        out.append("<td class=\"mu-ar\">");
      } else {
        out.append("<td>");
      }
      // Cells are compared with no colours at all rather than with the row's, so any colour that
      // is set in a cell is written out.
      write_items(table.cells[r][c], {});
      out.append(r == 0 ? "</th>" : "</td>");
    }
  }
  out.append(table.cells.size() > 1 ? "</tr></tbody></table></div>" : "</tr></thead></table></div>");
}

void StandardHtmlWriter::image_row(const ImageCode& image, const Style& style, int depth) {
  HtmlWriter& out = *out_;
  const std::string_view id = begin_row(depth, false);
  open_row("div", " mu-img", id, {{}, style.bg}, depth, image.align);
  write_anchors();
  const std::optional<std::string> src = media_route(image.url, node_hash_);
  // Without a usable address the row shows the alternative text in brackets, or else the address,
  // or else the word "image".
  if (!src) {
    out.append("<span class=\"mu-img-missing\">[");
    out.append_escaped(!image.alt.empty() ? image.alt : !image.url.empty() ? image.url : "image");
    out.append("]</span></div>");
    return;
  }
  out.append("<img class=\"mu-image\" src=\"");
  out.append_escaped(*src);
  out.append("\" alt=\"");
  out.append_escaped(image.alt);
  out.append("\" loading=\"lazy\"");
  // "50%" counts as a percentage and is written unchanged, while "40" counts as columns and
  // becomes 40ch. Both cannot hold at once, and any other width is ignored. Width 40 with height
  // 10 gives 40ch and ten times the row height.
  const bool percent = image.width.ends_with('%') && is_digits(image.width.substr(0, image.width.size() - 1));
  const bool columns = is_digits(image.width);
  const bool rows = is_digits(image.height);
  if (percent || columns || rows) {
    out.append(" style=\"");
    if (percent || columns) {
      out.append("width:");
      out.append(image.width);
      if (columns) out.append("ch");
      if (rows) out.push_back(';');
    }
    if (rows) {
      out.append("height:calc(var(--mu-row) * ");
      out.append(image.height);
      out.push_back(')');
    }
    out.push_back('"');
  }
  out.append("></div>");
}

void StandardHtmlWriter::partial_row(const PartialCode& partial, const Style& style) {
  HtmlWriter& out = *out_;
  // Depth 0 ends every open section deeper than that, so a partial does not land inside a
  // collapsible section.
  const std::string_view id = begin_row(0, false);
  const std::optional<NodeAddress> address = parse_node_address(partial.url, node_hash_);
  std::string data;
  if (address) {
    data = " data-node=\"";
    // The hash is brought to lower case, so the same node gives the same attribute however its
    // address was typed.
    for (char c : address->hash) data += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    data += "\" data-path=\"" + base::html_escape(address->path) + "\"";
  } else {
    data = " title=\"Unusable partial address\"";
  }
  if (partial.refresh) {
    char number[32];
    const auto [end, error] = std::to_chars(number, number + sizeof number, *partial.refresh);
    data += " data-refresh=\"" + std::string(number, end) + "\"";
  }
  if (!partial.fields.empty()) data += " data-fields=\"" + base::html_escape(partial.fields) + "\"";
  if (!partial.pid.empty()) data += " data-pid=\"" + base::html_escape(partial.pid) + "\"";
  open_row("div", " mu-partial", id, {{}, style.bg}, 0, std::nullopt, data);
  write_anchors();
  out.append("\u29D6</div>");
}

void StandardHtmlWriter::finish(std::optional<Color> page_fg, std::optional<Color> page_bg) {
  // Sections lie inside the wrapper, so they must be closed before it is.
  while (!open_folds_.empty()) {
    out_->append("</details>");
    open_folds_.pop_back();
  }
  out_->append("</div>");
  // The writer is given up before html_ is read and replaced below, and no row method may be
  // called after this.
  out_.reset();
  if (page_fg || page_bg) {
    std::string style = " style=\"";
    if (page_fg) {
      const auto hex = hex_text(*page_fg);
      style.append("--mu-fg:").append(hex.data(), hex.size()).append(page_bg ? ";" : "");
    }
    if (page_bg) {
      const auto hex = hex_text(*page_bg);
      style.append("--mu-bg:").append(hex.data(), hex.size());
    }
    style += '"';
    inserts_.push_back({wrapper_end_, std::move(style)});
  }
  for (AnchorLink& link : anchor_links_) {
    if (!anchors_.contains(link.name)) continue;  // an unknown anchor leads nowhere
    std::string href = " href=\"#";
    append_percent_encoded(href, anchor_id(link.name), false);
    href += '"';
    inserts_.push_back({link.offset, std::move(href)});
  }
  if (inserts_.empty()) return;
  // Texts were queued out of order: a section's links when its heading came, the wrapper's style
  // and the anchor links just now. The loop below needs rising offsets, or the length it copies
  // would go below zero. Equal offsets keep the order in which they were queued.
  std::stable_sort(inserts_.begin(), inserts_.end(),
                   [](const Insert& a, const Insert& b) { return a.offset < b.offset; });
  std::string joined;
  std::size_t size = html_.size();
  for (const Insert& insert : inserts_) size += insert.text.size();
  joined.reserve(size);
  std::size_t at = 0;
  // One pass builds a new string, so the offsets keep referring to the old one. With inserts at 15
  // and 40 it copies 0 to 15, the first text, 15 to 40, the second text, and then the rest.
  for (const Insert& insert : inserts_) {
    joined.append(html_, at, insert.offset - at);
    joined += insert.text;
    at = insert.offset;
  }
  joined.append(html_, at, std::string::npos);
  html_ = std::move(joined);
}

}  // namespace meshlark::micron
