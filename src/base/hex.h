// Hexadecimal forms of hashes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace meshlark::base {

// Lower-case hexadecimal, no separators (the stack's hexrep with delimit false).
std::string hexrep(const Bytes& bytes);
// The printable form used in log lines: "<" + hexrep + ">".
std::string prettyhexrep(const Bytes& bytes);
// Decodes hexadecimal text. Whitespace between two-digit pairs is skipped; an
// odd digit count or any other character fails. No length check is made.
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace meshlark::base
