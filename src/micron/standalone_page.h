// A rendered Micron fragment as a complete HTML document of its own, laid out
// as the page view lays out a page body: the fragment inside
// <main id="content"><div class="page-body">, with the page view's style sheet
// in the head.
#pragma once

#include <string>
#include <string_view>

namespace meshlark::micron {

// `style_sheet` is CSS text inserted as it is into the document's <style>
// element (it must come from a trusted file, never from a page); `title` is
// plain text shown after "Meshlark · " in the document title (nothing when
// empty); `fragment` is micron_to_html output, inserted as it is.
std::string standalone_page(std::string_view fragment, std::string_view style_sheet, std::string_view title);

}  // namespace meshlark::micron
