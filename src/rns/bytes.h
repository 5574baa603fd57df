// Byte strings as the stack passes them around.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace meshlark::rns {

// The same type the app's seam names, so bytes cross it without copies.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// a || b || ... : concatenation, as the protocol's layouts are written.
template <typename... Parts>
Bytes concat(const Parts&... parts) {
  Bytes out;
  out.reserve((std::size(parts) + ... + 0));
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}

inline Bytes slice(ByteView data, std::size_t offset, std::size_t length) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
               data.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// Appends `value` as four bytes, most significant first (the wire's order).
inline void append_u32(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Lower-case hexadecimal without separators.
std::string to_hex(ByteView data);
// Strict inverse of to_hex (either case); nothing on an odd length or a non-hex digit.
bool from_hex(std::string_view text, Bytes& out);

}  // namespace meshlark::rns
