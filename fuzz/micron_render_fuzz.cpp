// Feeds arbitrary bytes to the Micron renderer and aborts when the fragment
// holds markup the renderer does not write: every "<" must open one of the
// renderer's own tags, every ">" must close one, and quotes, apostrophes and
// ampersands from the page must arrive as character references.
//
// Input: one byte giving the base hash length (modulo 48), that many bytes of
// base hash, then the page text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "micron/colors.h"
#include "micron/renderer.h"

namespace {

using meshlark::base::decode_utf8_replace;
using meshlark::base::is_valid_utf8;
using meshlark::micron::color256_to_hex;
using meshlark::micron::micron_to_html;
using meshlark::micron::render_inline;

[[noreturn]] void fail(const char* what, std::string_view html, std::size_t at) {
  std::fprintf(stderr, "%s at %zu in: %.*s\n", what, at, static_cast<int>(html.size()), html.data());
  std::abort();
}

bool is_hex_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (char c : text.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Length of the character reference at `at`, or 0.
std::size_t entity_length(std::string_view html, std::size_t at) {
  for (std::string_view entity : {"&amp;", "&lt;", "&gt;", "&quot;", "&#x27;"}) {
    if (html.substr(at, entity.size()) == entity) return entity.size();
  }
  return 0;
}

// Length of escaped text from `at` up to the next double quote (exclusive),
// failing on anything that is not escaped.
std::size_t attribute_value_length(std::string_view html, std::size_t at) {
  std::size_t i = at;
  while (i < html.size() && html[i] != '"') {
    const char c = html[i];
    if (c == '<' || c == '>' || c == '\'') fail("raw character in attribute", html, i);
    if (c == '&') {
      const std::size_t n = entity_length(html, i);
      if (n == 0) fail("bare ampersand in attribute", html, i);
      i += n;
    } else {
      ++i;
    }
  }
  if (i == html.size()) fail("unterminated attribute", html, at);
  return i - at;
}

// Length of the renderer's tag at `at` (which holds "<"), or 0.
std::size_t tag_length(std::string_view html, std::size_t at) {
  static constexpr std::string_view kFixed[] = {"<p>",
                                                "</p>",
                                                "<p class=\"empty\">",
                                                "<p class=\"spacer\">",
                                                "<h2>",
                                                "</h2>",
                                                "<h3>",
                                                "</h3>",
                                                "<h4>",
                                                "</h4>",
                                                "<h5>",
                                                "</h5>",
                                                "<hr>",
                                                "<strong>",
                                                "</strong>",
                                                "<u>",
                                                "</u>",
                                                "</span>",
                                                "</a>"};
  const std::string_view rest = html.substr(at);
  for (std::string_view tag : kFixed) {
    if (rest.substr(0, tag.size()) == tag) return tag.size();
  }
  constexpr std::string_view kColour = "<span style=\"color:";
  if (rest.substr(0, kColour.size()) == kColour && is_hex_colour(rest.substr(kColour.size(), 7)) &&
      rest.substr(kColour.size() + 7, 2) == "\">") {
    return kColour.size() + 9;
  }
  constexpr std::string_view kBackground = "<span style=\"background:";
  constexpr std::string_view kBackgroundEnd = ";padding:0 2px\">";
  if (rest.substr(0, kBackground.size()) == kBackground && is_hex_colour(rest.substr(kBackground.size(), 7)) &&
      rest.substr(kBackground.size() + 7, kBackgroundEnd.size()) == kBackgroundEnd) {
    return kBackground.size() + 7 + kBackgroundEnd.size();
  }
  constexpr std::string_view kLink = "<a href=\"";
  if (rest.substr(0, kLink.size()) == kLink) {
    const std::string_view target = rest.substr(kLink.size());
    if (target.substr(0, 2) != "#\"" && target.substr(0, 6) != "/page/") fail("link target", html, at);
    const std::size_t value = attribute_value_length(html, at + kLink.size());
    if (rest.substr(kLink.size() + value, 2) != "\">") fail("link tag end", html, at);
    return kLink.size() + value + 2;
  }
  return 0;
}

void check_fragment(std::string_view html) {
  std::size_t i = 0;
  while (i < html.size()) {
    switch (html[i]) {
      case '<': {
        const std::size_t n = tag_length(html, i);
        if (n == 0) fail("foreign tag", html, i);
        i += n;
        break;
      }
      case '>': fail("stray >", html, i);
      case '"': fail("raw double quote", html, i);
      case '\'': fail("raw apostrophe", html, i);
      case '&': {
        const std::size_t n = entity_length(html, i);
        if (n == 0) fail("bare ampersand", html, i);
        i += n;
        break;
      }
      default: ++i;
    }
  }
}

std::size_t count_line_feeds(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

void check_page(std::string_view page, std::string_view base) {
  const std::string html = micron_to_html(page, base);
  check_fragment(html);
  // One block per line, joined by line feeds; no block holds one (a base
  // hash holding line feeds may bring more through the links).
  if (!page.empty() && count_line_feeds(base) == 0 && count_line_feeds(html) != count_line_feeds(page)) {
    fail("block count", html, 0);
  }
  if (is_valid_utf8(page) && is_valid_utf8(base) && !is_valid_utf8(html)) fail("broken UTF-8", html, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t base_length = std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 48, size - 1);
  const std::string_view base = input.substr(1, base_length);
  const std::string_view page = input.substr(1 + base_length);

  check_page(page, base);
  check_page(decode_utf8_replace(page), decode_utf8_replace(base));
  check_fragment(render_inline(page, base));
  if (!is_hex_colour(color256_to_hex(page.substr(0, 80)))) fail("colour", page, 0);
  return 0;
}
