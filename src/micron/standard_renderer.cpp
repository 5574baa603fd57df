/*
 * Renders a standard Micron page to HTML one line at a time. render_standard_micron cuts the text
 * into lines and hands each to Renderer::line, which shows it to the directive reader and then has
 * parse_line choose the kind of block from its leading characters and write a row through
 * StandardHtmlWriter. Style, alignment, depth and the literal and table modes live in the Renderer
 * and carry over, so lines must come in page order. finish comes after the last one, since it
 * passes the writer the page colours gathered on the way.
 */
#include "micron/standard_renderer.h"

#include <algorithm>
#include <vector>

#include "base/byte_scan.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "micron/renderer.h"
#include "micron/standard_blocks.h"
#include "micron/standard_directives.h"
#include "micron/standard_html.h"
#include "micron/standard_inline.h"
#include "micron/standard_slug.h"
#include "micron/standard_table.h"
#include "micron/standard_text.h"

namespace meshlark::micron {
namespace {

constexpr std::string_view kLiteralToggle = "`=";
constexpr std::string_view kEscapedLiteralToggle = "\\`=";
constexpr std::string_view kFoldDirective = "#!fold";

std::optional<std::string> hex_string(const std::optional<Color>& color) {
  if (!color) return std::nullopt;
  const auto hex = hex_text(*color);
  return std::string(hex.data(), hex.size());
}

// The whitespace-separated words of `text`, at most `N`; returns how many.
template <std::size_t N>
std::size_t split_words(std::string_view text, std::string_view (&words)[N]) {
  // Entries past the returned count are left untouched, so callers check the count before reading
  // them. Words beyond N are ignored.
  std::size_t count = 0;
  while (count < N) {
    text = base::trim_left(text);
    if (text.empty()) break;
    std::size_t end = 0;
    while (end < text.size() && base::leading_space_length(text.substr(end)) == 0) end += char_length_at(text, end);
    words[count++] = text.substr(0, end);
    text.remove_prefix(end);
  }
  return count;
}

class Renderer {
 public:
  Renderer(std::string& html, std::string_view text, std::string_view node_hash) : out_(html, text, node_hash) {}

  // `first_code`: where the line's first backtick or backslash is (its end
  // when there is none).
  void line(std::string_view line, const char* first_code) {
    first_code_ = first_code;
    // Runs before any mode is looked at, so the reader also sees lines inside literal blocks and
    // tables.
    directives_.line(line);
    // parse_line reads line.front() and so needs at least one character. This also holds in table
    // mode: a blank line there is drawn at once and not buffered.
    if (line.empty()) {
      // An empty line: a blank row in the colours in force.
      line_.clear();
      out_.text_row(line_, InlineState{state_.style, Align::kLeft}, depth_, false);
      return;
    }
    parse_line(line);
  }

  const PageDirectives& finish() {
    out_.finish(directives_.directives().foreground, directives_.directives().background);
    return directives_.directives();
  }

 private:
  void parse_line(std::string_view line) {
    // Repeats only after a leading "<": "<>Title" sets the depth to 0 and is then read as the
    // heading ">Title".
    while (true) {
      // Tested ahead of `literal_`, since the same line both opens and closes a literal block.
      if (line == kLiteralToggle) {
        literal_ = !literal_;
        return;
      }
      if (literal_) {
        literal_row(line == kEscapedLiteralToggle ? kLiteralToggle : line);
        return;
      }
      bool collapsible = false;
      bool collapsed = false;
      // The prefix counts only directly before a heading: "`->Title" becomes ">Title", collapsible
      // and closed at first, and "`+>Title" the same but open.
      if ((line.starts_with("`+") || line.starts_with("`-")) && line.size() > 2 && line[2] == '>') {
        collapsible = true;
        collapsed = line[1] == '-';
        line.remove_prefix(2);
      }
      char first = line.front();
      // A line with a field is never a heading.
      if (first == '>' && line.find("`<") != std::string_view::npos) {
        // The search cannot fail, because the line holds a backtick. ">>Name `<x>" goes on as
        // "Name `<x>", with the depth left as it was.
        line.remove_prefix(line.find_first_not_of('>'));
        first = line.front();
      }
      bool escaped = false;
      // `first` keeps the backslash after it is cut off, so the tests on `first` below do not
      // match: "\>a" is drawn as the text ">a" and not as a heading.
      if (first == '\\') {
        line.remove_prefix(1);
        escaped = true;
      } else if (first == '#') {
        // Such a line draws nothing, whether or not the directive is known.
        directive(line);
        return;
      }
      if (line.starts_with("`t")) {
        table_toggle(line.substr(2));
        return;
      }
      if (table_mode_) {
        table_lines_.push_back(line);
        return;
      }
      if (line.starts_with("`{")) {
        // A partial that does not parse draws nothing; the line is not shown as text instead.
        if (const auto partial = parse_partial(line.substr(2))) out_.partial_row(*partial, state_.style);
        return;
      }
      if (line.starts_with("`(")) {
        if (const auto image = parse_image(line.substr(2))) out_.image_row(*image, state_.style, depth_);
        return;
      }
      if (first == '<') {
        depth_ = 0;
        line.remove_prefix(1);
        if (line.empty()) return;
        continue;  // the rest of the line as a line of its own
      }
      if (first == '>') {
        heading(line, collapsible, collapsed);
        return;
      }
      if (first == '-') {
        divider(line);
        return;
      }
      // Most lines are text without a code: one piece in the style in force.
      // The line scan found the first code, unless it was in what the
      // prefixes above removed.
      const std::size_t first_code = escaped                      ? 0
                                     : first_code_ >= line.data() ? static_cast<std::size_t>(first_code_ - line.data())
                                                                  : base::find_first_of_bytes<'`', '\\'>(line, 0);
      if (!escaped && first_code == line.size()) {
        out_.plain_row(line, state_, depth_);
        return;
      }
      line_.clear();
      parse_inline(line, escaped, state_, line_, first_code);
      declare_anchors(line_);
      // A line of nothing but codes shows no row; its anchors go to the next.
      if (!line_.items.empty()) out_.text_row(line_, state_, depth_);
      return;
    }
  }

  void literal_row(std::string_view text) {
    // parse_inline is not called, so codes appear as typed, while the style and alignment set
    // before the block still apply.
    line_.clear();
    line_.items.push_back(ItemKind::kText, state_.style, text);
    out_.text_row(line_, state_, depth_);
  }

  void directive(std::string_view line) {
    std::string_view words[3];
    const std::size_t count = split_words(line, words);
    if (count < 2 || words[0] != kFoldDirective) return;
    glyphs_.open = words[1];
    // With one glyph given it serves both states. The glyphs go along with each heading row, so a
    // directive affects only the headings after it.
    glyphs_.closed = count >= 3 ? words[2] : words[1];
  }

  void heading(std::string_view line, bool collapsible, bool collapsed) {
    // A line of nothing but ">" gives npos, which is cut to its length: ">>>" sets the depth to 3
    // and draws no row.
    const std::size_t level = std::min(line.find_first_not_of('>'), line.size());
    depth_ = static_cast<int>(std::min<std::size_t>(level, kMaxDepth));
    const std::string_view text = line.substr(level);
    if (text.empty()) return;
    const Style outside = state_.style;
    // The line starts with ">", so the level is at least 1 and the index cannot go below 0. Levels
    // deeper than the table use its last style.
    state_.style = kHeadingStyles[std::min<std::size_t>(level, kHeadingStyles.size()) - 1];
    line_.clear();
    parse_inline(text, false, state_, line_);
    // Style codes inside a heading end with it, but an alignment code stays in force for the lines
    // that follow. The items already carry the heading's style.
    state_.style = outside;
    declare_anchors(line_);
    if (std::string slug = heading_slug(text); !slug.empty()) out_.declare_anchor(slug);
    out_.declare_section();
    if (line_.items.empty()) return;  // the next row takes the heading's place
    out_.heading_row(line_, state_.align, depth_, collapsible, collapsed, glyphs_);
  }

  void divider(std::string_view line) {
    std::string_view glyph;
    // Only "-" with exactly one character after it names a glyph: "-=" uses "=", while "-" and
    // "---" draw the plain line. Counting characters lets the glyph be several bytes long.
    if (char_count(line) == 2) {
      glyph = line.substr(1);
      if (glyph == "\t") glyph = {};  // controls draw the plain line
    }
    out_.divider_row(glyph, state_.style, depth_);
  }

  void table_toggle(std::string_view options) {
    if (!table_mode_) {
      table_mode_ = true;
      table_lines_.clear();
      opening_ = parse_table_opening(options);
      return;
    }
    table_mode_ = false;
    // A table needs its header line and its alignment line; with fewer the buffered lines are
    // dropped. Options are read on the opening toggle only.
    if (table_lines_.size() >= 2) table();
    table_lines_.clear();
  }

  // The buffered lines as a table; their codes act in reading order.
  void table() {
    TableBlock table;
    table.align = opening_.align;
    table.max_width = opening_.max_width;
    const std::vector<std::string> headers = split_table_row(table_lines_[0]);
    table.columns = table_alignments(table_lines_[1]);
    // The header row fixes the width. With three headers, a missing alignment is filled in as
    // left, a row of two cells gains an empty third, and a row of four loses its last.
    table.columns.resize(headers.size(), ColumnAlign::kLeft);
    table.texts.push_back(headers);
    for (std::size_t i = 2; i < table_lines_.size(); ++i) {
      std::vector<std::string> cells = split_table_row(table_lines_[i]);
      cells.resize(headers.size());
      table.texts.push_back(std::move(cells));
    }
    // The table's alignment is where the cells start from, and a code in a cell can still change
    // it for the cells after. Afterwards it goes back to left; without this option, whatever the
    // cells set stays in force.
    if (opening_.align) state_.align = *opening_.align;
    // The parsed items hold views into `texts`, so its strings must not change from here until
    // table_row has returned.
    table.cells.resize(table.texts.size());
    for (std::size_t r = 0; r < table.texts.size(); ++r) {
      table.cells[r].resize(table.texts[r].size());
      for (std::size_t c = 0; c < table.texts[r].size(); ++c) {
        parse_inline(table.texts[r][c], false, state_, table.cells[r][c]);
        declare_anchors(table.cells[r][c]);
      }
    }
    if (opening_.align) state_.align = Align::kLeft;
    out_.table_row(table, state_.style, depth_);
  }

  void declare_anchors(const InlineOutput& line) {
    for (std::string_view name : line.anchors) out_.declare_anchor(name);
  }

  // Deeper levels indent no further in any usable window; the bound keeps the
  // numbers written small.
  static constexpr std::size_t kMaxDepth = 1'000;

  StandardHtmlWriter out_;
  PageDirectiveReader directives_;
  InlineState state_;
  InlineOutput line_;
  int depth_ = 0;
  bool literal_ = false;
  bool table_mode_ = false;
  // Views into the page text, which therefore has to stay in place until the closing toggle.
  std::vector<std::string_view> table_lines_;
  const char* first_code_ = nullptr;
  TableOpening opening_;
  FoldGlyphs glyphs_;
};

}  // namespace

StandardPage render_standard_micron(std::string_view page_text, std::string_view node_hash) {
  StandardPage page;
  if (page_text.empty()) {
    page.html = std::string(kEmptyPageFragment);
    return page;
  }
  // Declared before the renderer so that it outlives it: `text` may be a view into this string.
  std::string cleaned;
  const std::string_view text = strip_undrawable(page_text, cleaned);
  Renderer renderer(page.html, text, node_hash);
  // One scan finds both a line's end and its first code, which most lines
  // go without.
  std::size_t start = 0;
  while (true) {
    // For "ab\n`!c" the first scan stops at 2, both end and first code of "ab". The next stops at
    // the backtick at 3, so a second scan looks for the line's end and finds 6.
    std::size_t end = base::find_first_of_bytes<'\n', '`', '\\'>(text, start);
    const std::size_t first_code = end;
    if (end < text.size() && text[end] != '\n') end = base::find_first_of_bytes<'\n'>(text, end);
    renderer.line(text.substr(start, end - start), text.data() + std::min(first_code, end));
    // Tested after the line is rendered, so a text ending in a newline gives one more, empty line:
    // "a\n" is "a" and a blank row.
    if (end == text.size()) break;
    start = end + 1;
  }
  const PageDirectives& directives = renderer.finish();
  page.directives.cache_seconds = directives.cache_seconds;
  page.directives.foreground = hex_string(directives.foreground);
  page.directives.background = hex_string(directives.background);
  return page;
}

}  // namespace meshlark::micron
