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

// hex_decode with the reason of a failure ("odd number of hexadecimal
// digits", "non-hexadecimal character at position N").
struct DecodedHash {
  std::optional<Bytes> bytes;
  std::string error;  // why decoding failed; empty on success
};
DecodedHash decode_hash(std::string_view text);

}  // namespace meshlark::base
