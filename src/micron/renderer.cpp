#include "micron/renderer.h"

#include "base/byte_scan.h"
#include "base/unicode_text.h"
#include "micron/colors.h"
#include "micron/html_writer.h"
#include "micron/open_tag_stack.h"

namespace meshlark::micron {
namespace {

constexpr std::string_view kSpacer = "<p class=\"spacer\"></p>";
constexpr std::string_view kDivider = "<hr>";
constexpr std::size_t kMaxHeadingLevel = 4;
constexpr std::size_t kMinDividerLength = 3;

// A link destination split into the parts of its target.
struct HrefParts {
  bool empty;  // the target is "#"
  std::string_view hash;
  std::string_view path;
};

HrefParts split_destination(std::string_view destination, std::string_view base_hash) {
  destination = base::trim(destination);
  if (destination.empty()) return {true, {}, {}};
  const std::size_t slash = destination.find('/');
  std::string_view hash = destination.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "index.mu" : destination.substr(slash + 1);
  if (hash.empty()) hash = base_hash;
  return {false, hash, path};
}

std::string_view strip_brackets(std::string_view text) {
  while (!text.empty() && text.front() == ']') text.remove_prefix(1);
  while (!text.empty() && text.back() == ']') text.remove_suffix(1);
  return text;
}

// Renders the lines of one page into one output, reusing its tag stack.
class InlineRenderer {
 public:
  InlineRenderer(HtmlWriter& out, std::string_view base_hash) : out_(out), base_hash_(base_hash) {}

  void render(std::string_view line) {
    line_ = line;
    std::size_t run = 0;  // start of the plain text not yet written
    std::size_t i = 0;
    // Plain text runs up to a backtick or a character that needs escaping.
    while ((i = base::find_first_of_bytes<'`', '&', '<', '>', '"', '\''>(line, i)) < line.size()) {
      out_.append(line.substr(run, i - run));
      if (line[i] == '`') {
        i = render_code(i);
      } else {
        out_.append_entity(line[i]);
        ++i;
      }
      run = i;
    }
    out_.append(line.substr(run));
    stack_.close_all([this](ClosingTag tag) { out_.append(closing_tag_text(tag)); });
  }

 private:
  // Handles the code whose backtick stands at `tick`; returns where the scan
  // goes on.
  std::size_t render_code(std::size_t tick) {
    const std::size_t start = tick + 1;
    const std::size_t close = line_.find('`', start);
    const bool terminated = close != std::string_view::npos;
    const std::string_view code = line_.substr(start, terminated ? close - start : std::string_view::npos);
    const std::size_t next = terminated ? close + 1 : line_.size();

    if (code.empty()) {
      out_.append("``");
    } else if (code == "!") {
      open("<strong>", ClosingTag::kStrong);
    } else if (code == "!!") {
      close_oldest(ClosingTag::kStrong);
    } else if (code == "_") {
      open("<u>", ClosingTag::kUnderline);
    } else if (code == "__") {
      close_oldest(ClosingTag::kUnderline);
    } else if (code == "f" || code == "b") {
      close_oldest(ClosingTag::kSpan);
    } else if (code.size() > 1 && code.front() == 'F') {
      text_color(code.substr(1));
    } else if (code.size() > 1 && code.front() == 'B') {
      background_color(code.substr(1));
    } else if (!code.empty() && code.front() == '[') {
      return link(code.substr(1), terminated, next);
    } else {
      out_.push_back('`');
      out_.append_escaped(code);
      out_.push_back('`');
    }
    return next;
  }

  void open(std::string_view tag, ClosingTag closing) {
    out_.append(tag);
    stack_.push(closing);
  }

  void close_oldest(ClosingTag tag) {
    if (stack_.remove_oldest(tag)) out_.append(closing_tag_text(tag));
  }

  void text_color(std::string_view value) {
    const std::optional<std::string_view> hex = text_color_to_hex(value);
    if (!hex) {
      out_.append_escaped(value);
      return;
    }
    out_.append("<span style=\"color:");
    out_.append(*hex);
    open("\">", ClosingTag::kSpan);
  }

  void background_color(std::string_view value) {
    out_.append("<span style=\"background:");
    out_.append(color256_to_hex(value));
    open(";padding:0 2px\">", ClosingTag::kSpan);
  }

  // `label` is the code text after "["; `next` is the position after the
  // code. A destination follows only when "=" or ":" stands directly there.
  std::size_t link(std::string_view label, bool terminated, std::size_t next) {
    while (!label.empty() && label.back() == ']') label.remove_suffix(1);
    std::string_view destination;
    if (terminated && next < line_.size() && (line_[next] == '=' || line_[next] == ':')) {
      const std::size_t start = next + 1;
      std::size_t end = line_.find_first_of("`\n", start);
      if (end == std::string_view::npos) end = line_.size();
      destination = base::trim(strip_brackets(line_.substr(start, end - start)));
      next = end < line_.size() && line_[end] == '`' ? end + 1 : end;
    }
    out_.append("<a href=\"");
    const HrefParts href = split_destination(destination, base_hash_);
    if (href.empty) {
      out_.push_back('#');
    } else {
      out_.append("/page/");
      out_.append_escaped(href.hash);
      out_.push_back('/');
      out_.append_escaped(href.path);
    }
    out_.append("\">");
    out_.append_escaped(label);
    out_.append("</a>");
    return next;
  }

  HtmlWriter& out_;
  std::string_view base_hash_;
  std::string_view line_;
  OpenTagStack stack_;
};

// Whitespace begins with a control byte, the space, or a non-ASCII lead byte.
bool may_begin_with_space(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte >= 0x80;
}

void render_block(HtmlWriter& out, InlineRenderer& inline_renderer, std::string_view line) {
  if (line.empty()) {
    out.append(kSpacer);
    return;
  }
  if (line.front() == '>') {
    std::size_t level = 1;
    while (level < kMaxHeadingLevel && level < line.size() && line[level] == '>') ++level;
    const char digit = static_cast<char>('1' + level);  // level 1 is h2
    out.append("<h");
    out.push_back(digit);
    out.push_back('>');
    inline_renderer.render(base::trim(line.substr(level)));
    out.append("</h");
    out.push_back(digit);
    out.push_back('>');
    return;
  }
  if (line.front() == '-' || line.front() == '=') {
    const std::size_t run = line.find_first_not_of("-=");
    if (run == std::string_view::npos ? line.size() >= kMinDividerLength
                                      : run >= kMinDividerLength && base::is_blank(line.substr(run))) {
      out.append(kDivider);
      return;
    }
  } else if (may_begin_with_space(line.front()) && base::is_blank(line)) {
    out.append(kSpacer);
    return;
  }
  out.append("<p>");
  inline_renderer.render(line);
  out.append("</p>");
}

}  // namespace

std::string micron_to_html(std::string_view page_text, std::string_view base_hash) {
  if (page_text.empty()) return std::string(kEmptyPageFragment);
  std::string html;
  {
    HtmlWriter out(html, page_text.size() + page_text.size() / 2);
    InlineRenderer inline_renderer(out, base_hash);
    std::size_t start = 0;
    while (true) {
      const std::size_t end = page_text.find('\n', start);
      render_block(out, inline_renderer, page_text.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      out.push_back('\n');
      start = end + 1;
    }
  }
  return html;
}

std::string render_inline(std::string_view line_text, std::string_view base_hash) {
  std::string html;
  {
    HtmlWriter out(html, line_text.size() + line_text.size() / 2);
    InlineRenderer(out, base_hash).render(line_text);
  }
  return html;
}

std::string build_href(std::string_view destination, std::string_view base_hash) {
  const HrefParts href = split_destination(destination, base_hash);
  if (href.empty) return "#";
  std::string target = "/page/";
  target.append(href.hash).append("/").append(href.path);
  return target;
}

}  // namespace meshlark::micron
