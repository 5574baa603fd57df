// HTML escaping of text: & < > " and ' become character references; every
// other character (carriage return, tab and non-ASCII included) passes as is.
#pragma once

#include <string>
#include <string_view>

namespace meshlark::base {

void append_html_escaped(std::string& out, std::string_view text);
std::string html_escape(std::string_view text);

// The character reference for `c`, or an empty view when `c` passes unchanged.
constexpr std::string_view html_entity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#x27;";
    default: return {};
  }
}

}  // namespace meshlark::base
