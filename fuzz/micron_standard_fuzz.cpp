// Feeds arbitrary bytes to the standard Micron renderer and aborts when the
// fragment holds anything the renderer does not write itself: a tag or an
// attribute outside its own set, an element left open or closed out of turn,
// a link or image address that is not one of Meshlark's routes or an anchor,
// a style declaration beyond the colours, sizes and indents it writes, or a
// character of the page that reaches the markup unescaped.
//
// Input: the page text; the same text decoded as the page fetcher decodes it
// is rendered too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "micron/renderer.h"
#include "micron/standard_renderer.h"

namespace {

using meshlark::base::decode_utf8_replace;
using meshlark::base::is_valid_utf8;
using meshlark::micron::kEmptyPageFragment;
using meshlark::micron::render_standard_micron;

constexpr std::string_view kNode = "72914442a3689add83a09a767963f57c";

[[noreturn]] void fail(const char* what, std::string_view html, std::size_t at) {
  std::fprintf(stderr, "%s at %zu in: %.*s\n", what, at, static_cast<int>(html.size()), html.data());
  std::abort();
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> set) {
  for (std::string_view item : set) {
    if (value == item) return true;
  }
  return false;
}

bool all_digits(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_hex_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (char c : text.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool strip_suffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// One declaration the renderer writes.
bool is_own_declaration(std::string_view declaration) {
  const std::size_t colon = declaration.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view property = declaration.substr(0, colon);
  std::string_view value = declaration.substr(colon + 1);
  if (property == "color") return is_hex_colour(value) || value == "var(--mu-fg)";
  if (property == "background") return is_hex_colour(value) || value == "var(--mu-bg)";
  if (property == "--mu-fg" || property == "--mu-bg") return is_hex_colour(value);
  if (property == "padding")
    return value.starts_with("0 ") && strip_suffix(value, "ch") && all_digits(value.substr(2), 6);
  if (property == "width") return (strip_suffix(value, "ch") || strip_suffix(value, "%")) && all_digits(value, 4);
  if (property == "max-width") return strip_suffix(value, "ch") && all_digits(value, 5);
  if (property == "height") {
    constexpr std::string_view kRows = "calc(var(--mu-row) * ";
    return value.starts_with(kRows) && strip_suffix(value, ")") && all_digits(value.substr(kRows.size()), 4);
  }
  return false;
}

bool is_own_style(std::string_view style) {
  if (style.empty()) return false;
  while (!style.empty()) {
    const std::size_t semicolon = style.find(';');
    if (!is_own_declaration(style.substr(0, semicolon))) return false;
    if (semicolon == std::string_view::npos) break;
    style.remove_prefix(semicolon + 1);
  }
  return true;
}

bool is_own_address(std::string_view name, std::string_view value) {
  if (name == "src") return value.starts_with("/media/");
  return value.starts_with("/page/") || value.starts_with("/file/") || value.starts_with("#mu-") ||
         value.starts_with("#mu.s") || value.starts_with("/messages/compose?to=");
}

// Length of the character reference at `at`, or 0.
std::size_t entity_length(std::string_view html, std::size_t at) {
  for (std::string_view entity : {"&amp;", "&lt;", "&gt;", "&quot;", "&#x27;"}) {
    if (html.substr(at, entity.size()) == entity) return entity.size();
  }
  return 0;
}

// Checks escaped text up to `end` (exclusive).
void check_text(std::string_view html, std::size_t from, std::size_t end) {
  for (std::size_t i = from; i < end; ++i) {
    const char c = html[i];
    if (c == '<' || c == '>' || c == '"' || c == '\'') fail("raw markup character", html, i);
    if (c == '&') {
      const std::size_t n = entity_length(html, i);
      if (n == 0) fail("bare ampersand", html, i);
      i += n - 1;
    }
  }
}

const std::initializer_list<std::string_view> kTags = {"div",   "span",  "a",        "details", "summary",
                                                       "table", "thead", "tbody",    "tr",      "th",
                                                       "td",    "input", "textarea", "label",   "img"};
const std::initializer_list<std::string_view> kAttributes = {
    "class",   "id",          "style",         "href",      "title",     "role",         "tabindex", "aria-level",
    "open",    "name",        "value",         "type",      "checked",   "rows",         "src",      "alt",
    "loading", "data-fields", "data-partials", "data-node", "data-path", "data-refresh", "data-pid"};

// Parses the tag at `at` (which holds "<"); returns the position after it.
std::size_t check_tag(std::string_view html, std::size_t at, std::vector<std::string_view>& open) {
  std::size_t i = at + 1;
  const bool closing = i < html.size() && html[i] == '/';
  if (closing) ++i;
  const std::size_t name_end = html.find_first_of(" >", i);
  if (name_end == std::string_view::npos) fail("unterminated tag", html, at);
  const std::string_view name = html.substr(i, name_end - i);
  if (!one_of(name, kTags)) fail("foreign tag", html, at);
  i = name_end;
  if (closing) {
    if (html[i] != '>') fail("closing tag with attributes", html, at);
    if (open.empty() || open.back() != name) fail("closing tag out of turn", html, at);
    open.pop_back();
    return i + 1;
  }
  while (html[i] == ' ') {
    ++i;
    const std::size_t key_end = html.find_first_of("= >", i);
    if (key_end == std::string_view::npos) fail("unterminated attribute", html, i);
    const std::string_view key = html.substr(i, key_end - i);
    if (!one_of(key, kAttributes)) fail("foreign attribute", html, i);
    i = key_end;
    if (html[i] != '=') continue;
    if (html.substr(i, 2) != "=\"") fail("unquoted attribute", html, i);
    const std::size_t value_start = i + 2;
    const std::size_t value_end = html.find('"', value_start);
    if (value_end == std::string_view::npos) fail("unterminated value", html, i);
    check_text(html, value_start, value_end);
    const std::string_view value = html.substr(value_start, value_end - value_start);
    if ((key == "href" || key == "src") && !is_own_address(key, value)) fail("foreign address", html, i);
    if (key == "style" && !is_own_style(value)) fail("foreign style", html, i);
    i = value_end + 1;
  }
  if (i >= html.size() || html[i] != '>') fail("tag end", html, at);
  if (name != "input" && name != "img") open.push_back(name);
  return i + 1;
}

void check_fragment(std::string_view html) {
  if (html == kEmptyPageFragment) return;
  if (!html.starts_with("<div class=\"mu\"")) fail("no page wrapper", html, 0);
  std::vector<std::string_view> open;
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t tag = html.find('<', i);
    const std::size_t end = tag == std::string_view::npos ? html.size() : tag;
    check_text(html, i, end);
    if (tag == std::string_view::npos) break;
    i = check_tag(html, tag, open);
    if (open.empty() && i != html.size()) fail("content after the page wrapper", html, i);
  }
  if (!open.empty()) fail("element left open", html, html.size());
}

void check_page(std::string_view page) {
  const std::string html = render_standard_micron(page, kNode).html;
  check_fragment(html);
  if (is_valid_utf8(page) && !is_valid_utf8(html)) fail("broken UTF-8", html, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  check_page(page);
  check_page(decode_utf8_replace(page));
  return 0;
}
