// The anchor a section heading gets: its text with the Micron codes removed,
// lower-cased, every run of characters other than ASCII letters and digits
// made one "-", no "-" at either end. ">Introduction & Setup" gets
// "introduction-setup".
#pragma once

#include <string>
#include <string_view>

namespace meshlark::micron {

std::string heading_slug(std::string_view heading);

}  // namespace meshlark::micron
