/*
 * Splits one line of standard Micron into text, link and field items and collects the anchors it
 * declares. parse_inline wraps a LineParser around the caller's state and output; run looks for
 * the next backtick or backslash, passes the text before it to text, and lets code act on the
 * character after a backtick. Each handler returns the index where the line goes on, which becomes
 * the start of the next run of text. Style and alignment changes land in the caller's InlineState
 * and so outlast the line, while an item is pushed with the style of that moment.
 */
#include "micron/standard_inline.h"

#include <algorithm>
#include <array>

#include "base/byte_scan.h"
#include "base/utf8.h"
#include "micron/standard_text.h"

namespace meshlark::micron {
namespace {

constexpr std::size_t kShortColor = 3;  // characters after F or B
constexpr std::size_t kLongColor = 7;   // "T" and six digits

class LineParser {
 public:
  LineParser(std::string_view line, InlineState& state, InlineOutput& out) : line_(line), state_(state), out_(out) {}

  void run(bool escaped, std::size_t plain_before) {
    const std::size_t n = line_.size();
    std::size_t run = 0;  // start of the text not yet taken
    std::size_t i = 0;
    // An escaped first character has to be handled at index 0, so the hint counts only without
    // one. A hint at or past the end skips the loop, and the whole line becomes one text item.
    if (!escaped) i = std::min(plain_before, n);
    while (i < n) {
      if (escaped) {  // this character is plain text whatever it is
        i += char_length_at(line_, i);
        escaped = false;
        continue;
      }
      const std::size_t p = base::find_first_of_bytes<'`', '\\'>(line_, i);
      if (p == n) break;
      text(run, p);
      if (line_[p] == '\\') {
        escaped = true;
        i = p + 1;
      } else {
        i = code(p + 1);
      }
      // The code or backslash itself falls outside the new run, but an escaped character is its
      // first one: "a\`b" gives the items "a" and "`b".
      run = i;
    }
    text(run, n);
  }

 private:
  void text(std::size_t from, std::size_t to) {
    if (to > from) out_.items.push_back(ItemKind::kText, state_.style, line_.substr(from, to - from));
  }

  // Applies the code whose character stands at `at`; returns where the text
  // goes on.
  std::size_t code(std::size_t at) {
    // A backtick at the very end has no code character and is dropped.
    if (at >= line_.size()) return at;
    Style& style = state_.style;
    switch (line_[at]) {
      case '_': style.underline = !style.underline; return at + 1;
      case '!': style.bold = !style.bold; return at + 1;
      case '*': style.italic = !style.italic; return at + 1;
      case 'F': return color(at, style.fg);
      case 'B': return color(at, style.bg);
      case 'f': style.fg = {}; return at + 1;
      case 'b': style.bg = {}; return at + 1;
      case '`': state_ = InlineState{}; return at + 1;
      case 'c': state_.align = Align::kCenter; return at + 1;
      case 'l':
      case 'a': state_.align = Align::kLeft; return at + 1;
      case 'r': state_.align = Align::kRight; return at + 1;
      case ':': return anchor(at + 1);
      case '<': return field(at + 1);
      case '[': return link(at);
      default: return at + char_length_at(line_, at);  // unknown: dropped
    }
  }

  // "F" and three characters, or "FT" and six; with fewer characters left
  // the code letter alone is dropped.
  std::size_t color(std::size_t at, Color& target) {
    // Colours are mostly written in ASCII: then characters are bytes.
    if (ascii_run(at + 1, kShortColor) && (line_[at + 1] != 'T' || ascii_run(at + 1, kLongColor))) {
      // With "F" at 0, "Ff00x" reads bytes 1 to 3 and returns 4; "FTff8800x" reads bytes 2 to 7
      // and returns 8.
      const std::size_t length = line_[at + 1] == 'T' ? kLongColor - 1 : kShortColor;
      const std::size_t from = line_[at + 1] == 'T' ? at + 2 : at + 1;
      target = parse_color_value(line_.substr(from, length));
      return from + length;
    }
    // Reached when a needed character is not ASCII or too few are left, so characters are counted
    // instead of bytes. "FT12" ends up here: six digits do not fit, and "T12" is taken as the
    // short form.
    const std::size_t short_end = advance_chars(line_, at + 1, kShortColor);
    if (short_end == std::string_view::npos) return at + 1;
    if (line_[at + 1] == 'T') {
      const std::size_t long_end = advance_chars(line_, at + 1, kLongColor);
      if (long_end != std::string_view::npos) {
        target = parse_color_value(line_.substr(at + 2, long_end - at - 2));
        return long_end;
      }
    }
    target = parse_color_value(line_.substr(at + 1, short_end - at - 1));
    return short_end;
  }

  // Whether `count` bytes from `from` are there and all ASCII.
  bool ascii_run(std::size_t from, std::size_t count) const {
    // Comparing `count` first keeps the subtraction from wrapping on a short line.
    if (count > line_.size() || from > line_.size() - count) return false;
    unsigned char any = 0;
    for (std::size_t i = from; i < from + count; ++i) any |= static_cast<unsigned char>(line_[i]);
    return any < 0x80;
  }

  std::size_t anchor(std::size_t start) {
    std::size_t end = start;
    while (end < line_.size()) {
      // Decoding by character lets names hold non-ASCII letters; an invalid byte ends the name and
      // stays in the line as text.
      const base::Utf8Char c = base::decode_utf8_char(line_.substr(end));
      if (!c.valid || !is_anchor_name_char(c.code_point)) break;
      end += c.length;
    }
    if (end > start) out_.anchors.push_back(line_.substr(start, end - start));
    return end;
  }

  std::size_t field(std::size_t start) {
    const std::optional<FieldParse> parsed = parse_field(line_, start);
    // Only the code itself is dropped then, and what follows is read as ordinary line content.
    if (!parsed) return start;
    // The index is the size before the field is added, so the item must be pushed first.
    out_.items.push_back(ItemKind::kField, state_.style, {}, static_cast<std::uint32_t>(out_.fields.size()));
    out_.fields.push_back(parsed->field);
    return parsed->end;
  }

  // "[" at `at`, up to the next "]": label`url, label`url`fields, or url.
  std::size_t link(std::size_t at) {
    const std::size_t close = find_char(line_, ']', at);
    if (close == std::string_view::npos) return at + 1;
    const std::string_view data = line_.substr(at + 1, close - at - 1);
    std::array<std::string_view, 3> parts;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
      const std::size_t tick = find_char(data, '`', start);
      // A fourth part sets `count` to 4, which matches neither case below: the URL stays empty and
      // no item is added, yet the line still goes on after the "]".
      if (count == parts.size()) {
        count = parts.size() + 1;  // too many parts: no link
        break;
      }
      parts[count++] = data.substr(start, tick == std::string_view::npos ? tick : tick - start);
      if (tick == std::string_view::npos) break;
      start = tick + 1;
    }
    LinkCode code;
    if (count == 1) {
      code.url = parts[0];
    } else if (count == 2 || count == 3) {
      code.label = parts[0];
      code.url = parts[1];
      if (count == 3) code.fields = parts[2];
    }
    if (!code.url.empty()) {
      if (code.label.empty()) code.label = code.url;
      out_.items.push_back(ItemKind::kLink, state_.style, code.label, static_cast<std::uint32_t>(out_.links.size()));
      out_.links.push_back(code);
    }
    return close + 1;
  }

  std::string_view line_;
  InlineState& state_;
  InlineOutput& out_;
};

}  // namespace

void parse_inline(std::string_view line, bool escaped_start, InlineState& state, InlineOutput& out,
                  std::size_t plain_before) {
  LineParser(line, state, out).run(escaped_start, plain_before);
}

}  // namespace meshlark::micron
