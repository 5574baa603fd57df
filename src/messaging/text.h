// Small text and value rules the messaging side applies to what it is sent
// and what it stores.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_file.h"
#include "mesh/reticulum.h"

namespace meshlark::messaging {

// `text` without Unicode whitespace at either end (the server's one trim).
std::string trimmed(std::string_view text);
// `text` (UTF-8) lower-cased character by character; bytes that are not
// well-formed UTF-8 pass unchanged.
std::string lower(std::string_view text);
// The first `count` characters (code points) of `text`, never a split one.
std::string first_chars(std::string_view text, std::size_t count);
// `bytes` decoded as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string decode_utf8(std::string_view bytes);

// A time as decimal text: seconds since the epoch in the shortest form that
// reads back as the same double, always with a decimal point.
std::string time_text(double seconds);
// The current time in seconds since the epoch, with fraction.
double now_seconds();

// The truth value of a JSON value: false, null, zero and empty text, arrays
// and objects are false; everything else is true.
bool truthy(const base::Json& value);

// A text field of a request body: missing, null or any false value reads as
// empty text; text as itself; anything else (a number, a list) as nothing.
std::optional<std::string> text_field(const base::Json& body, const char* key);

// Hexadecimal decoding (whitespace between digit pairs skipped) with the
// reason of a failure.
struct DecodedHash {
  std::optional<mesh::Bytes> bytes;
  std::string error;  // why decoding failed; empty on success
};
DecodedHash decode_hash(std::string_view text);

}  // namespace meshlark::messaging
