// Small text rules used across the program: case folding and cutting text to
// a number of characters, on UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace meshlark::base {

// `text` (UTF-8) lower-cased character by character; bytes that are not
// well-formed UTF-8 pass unchanged.
std::string lower(std::string_view text);
// `text` with A-Z lower-cased and every other byte unchanged (hashes and
// other ASCII names).
std::string ascii_lower(std::string_view text);
// The first `count` characters (code points) of `text`, never a split one.
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace meshlark::base
