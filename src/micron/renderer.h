// Micron page text to an HTML fragment, in Meshlark's own dialect.
//
// A page is taken line by line (split at line feeds only); each line becomes
// a heading (h2..h5 for ">" to ">>>>"), a divider (<hr>), a spacer paragraph
// or a paragraph. Inside headings and paragraphs, codes between backticks
// switch bold (`! / `!!), underline (`_ / `__), text colour (`Fvalue / `f)
// and background colour (`Bvalue / `b) and make links (`[label`=dest`). All
// formatting ends with its line.
//
// Every function here is pure and thread-safe, never fails, and escapes every
// character taken from the page. The text is expected as UTF-8 (as
// decode_utf8_replace yields it); other bytes are passed through as they are.
#pragma once

#include <string>
#include <string_view>

namespace meshlark::micron {

// The fragment for an empty page.
inline constexpr std::string_view kEmptyPageFragment = "<p class=\"empty\">This page is empty.</p>";

// Renders a whole page. `base_hash` is the destination hash of the page shown,
// used verbatim for links that name no hash of their own.
std::string micron_to_html(std::string_view page_text, std::string_view base_hash);

// Renders the content of one heading or paragraph: text escaped, formatting
// codes turned into tags, and every element still open closed at the end.
std::string render_inline(std::string_view line_text, std::string_view base_hash);

// The URL path a link destination points to (not HTML-escaped): "#" when the
// trimmed destination is empty, otherwise "/page/" + hash + "/" + path, where
// the hash is what precedes the first "/" (the base hash when that is empty)
// and the path is what follows it ("index.mu" when there is no "/").
std::string build_href(std::string_view destination, std::string_view base_hash);

}  // namespace meshlark::micron
