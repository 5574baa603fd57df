// Writes the rows of a standard Micron page as HTML, and keeps what spans
// rows: anchors, section headings, the open collapsible sections and the
// links whose targets are only known later.
//
// The fragment is one <div class="mu"> holding one element per row (no
// whitespace between them; the page is shown with its spaces kept):
//   <div>...</div>                     a line of text, its codes as spans and links
//   <div class="mu-h" role="heading">  a section heading
//   <details class="mu-fold"><summary class="mu-h">   a collapsible section and its heading
//   <div class="mu-hr">                a divider
//   <div class="mu-tbl"><table ...>    a table
//   <div class="mu-img"><img ...>      an image, fetched through /media/...
//   <div class="mu-partial" data-...>  a partial, loaded after the page
// Rows also carry mu-ac/mu-ar (alignment) and mu-ind<n> (section indent).
// A row's background is the one in force at its end (it fills the width), a
// span's style is written where it differs from its row's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "micron/html_writer.h"
#include "micron/standard_blocks.h"
#include "micron/standard_inline.h"

namespace meshlark::micron {

class TagBuilder;

// The glyphs shown before an open and a folded collapsible heading.
struct FoldGlyphs {
  std::string_view open = "\u25BE";
  std::string_view closed = "\u25B8";
};

class StandardHtmlWriter {
 public:
  // Appends to `out`. `page` is the page text the rows' views point into;
  // `node_hash` is the node the page came from (links without a hash of
  // their own lead there, when it is a destination hash; else nowhere).
  StandardHtmlWriter(std::string& out, std::string_view page, std::string_view node_hash);
  StandardHtmlWriter(const StandardHtmlWriter&) = delete;
  StandardHtmlWriter& operator=(const StandardHtmlWriter&) = delete;

  // An anchor declared since the last row; the next row carries it.
  void declare_anchor(std::string_view name);
  // The next row counts as a section heading (one without a text of its own).
  void declare_section();

  // `indented` false: the row takes no section indentation (an empty line).
  void text_row(const InlineOutput& line, const InlineState& end, int depth, bool indented = true);
  // A line of text without codes, all in the state's style (not empty).
  void plain_row(std::string_view text, const InlineState& state, int depth);
  void heading_row(const InlineOutput& line, Align align, int depth, bool collapsible, bool collapsed,
                   const FoldGlyphs& glyphs);
  // `glyph` empty: the plain line.
  void divider_row(std::string_view glyph, const Style& style, int depth);
  void table_row(const TableBlock& table, const Style& style, int depth);
  void image_row(const ImageCode& image, const Style& style, int depth);
  void partial_row(const PartialCode& partial, const Style& style);

  // Closes what is open, gives the page its own colours (as its directives
  // say, when they do) and fills in the deferred link targets. The writer is
  // done afterwards.
  void finish(std::optional<Color> page_fg, std::optional<Color> page_bg);

 private:
  struct RowColors {
    Color fg;
    Color bg;
  };
  struct Insert {
    std::size_t offset;
    std::string text;
  };

  // Closes the sections the row ends, names it when a next-section link
  // waits for it; returns its id (possibly empty), valid until the next row.
  std::string_view begin_row(int depth, bool is_heading);
  void write_anchors();
  void open_row(std::string_view tag, std::string_view classes, std::string_view id, RowColors colors, int depth,
                std::optional<Align> align, std::string_view extra = {});
  void write_items(const InlineOutput& line, RowColors row);
  void append_text(std::string_view text);
  void write_text_run(const InlineOutput& line, std::size_t from, std::size_t to, RowColors row);
  // Whether text in `style` inside a row of `row` colours needs no span.
  static bool is_plain(const Style& style, RowColors row) {
    return !style.bold && !style.italic && !style.underline && style.fg == row.fg && style.bg == row.bg;
  }
  // Opens a span for `style` inside a row of `row` colours when it needs
  // one; returns whether it did.
  bool open_span(const Style& style, RowColors row);
  void write_link(const InlineOutput& line, const Item& item, RowColors row);
  void write_field(const FieldCode& field, const Style& style);
  void write_style_attribute(TagBuilder& b, const Style& style, RowColors row, bool always_colors);
  void write_classes(TagBuilder& b, std::string_view base, const Style& style);
  void defer(std::string text) { inserts_.push_back({out_->size(), std::move(text)}); }

  std::string& html_;
  std::optional<HtmlWriter> out_;
  std::string_view page_;
  std::string_view node_hash_;
  std::size_t wrapper_end_ = 0;  // where the page's colours go into its wrapper

  std::vector<std::string> pending_anchors_;
  std::unordered_set<std::string> anchors_;  // names bound to a row
  struct AnchorLink {
    std::size_t offset;
    std::string name;
  };
  std::vector<AnchorLink> anchor_links_;         // "#name" links, resolved at the end
  std::vector<std::size_t> next_section_links_;  // "#" links waiting for the next heading
  std::size_t sections_ = 0;
  bool section_pending_ = false;
  std::vector<int> open_folds_;  // depths of the open collapsible sections
  std::vector<Insert> inserts_;
  std::string row_id_;  // the id begin_row gave
};

}  // namespace meshlark::micron
