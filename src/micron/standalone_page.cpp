#include "micron/standalone_page.h"

#include <kainjow/mustache.hpp>

#include "base/html_escape.h"
#include "micron/assets.h"

namespace meshlark::micron {

namespace mustache = kainjow::mustache;

std::string standalone_page(std::string_view fragment, std::string_view style_sheet, std::string_view title) {
  mustache::mustache skeleton{std::string(embedded_assets().at("standalone_page.mustache"))};
  mustache::data data;
  data.set("fragment", std::string(fragment));
  data.set("style_sheet", std::string(style_sheet));
  // Escaped here, inserted raw: one escaping rule for everything the
  // renderer writes.
  if (title.empty()) {
    data.set("title", mustache::data::type::bool_false);
  } else {
    data.set("title", base::html_escape(title));
  }
  return skeleton.render(data);
}

}  // namespace meshlark::micron
