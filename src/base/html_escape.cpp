#include "base/html_escape.h"

#include "base/byte_scan.h"

namespace meshlark::base {

void append_html_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the text not yet written
  for (std::size_t i = 0; (i = find_first_of_bytes<'&', '<', '>', '"', '\''>(text, i)) < text.size(); ++i) {
    out.append(text.data() + run, i - run);
    out.append(html_entity(text[i]));
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_html_escaped(out, text);
  return out;
}

}  // namespace meshlark::base
