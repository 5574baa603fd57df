// MessagePack as the reference LXMF stack writes it, byte for byte.
//
// The message id is a hash over MessagePack bytes, and a receiver re-encodes
// a stamped payload before hashing, so both sides must make the same choices:
// integers in their smallest form, floats always float64 (0xcb), byte strings
// always bin, text always str, arrays and maps in their smallest header, map
// entries in insertion order.
//
// Decoding goes through msgpack-cxx with limits; `decode_one` refuses
// trailing bytes, `decode_first` ignores them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <msgpack.hpp>

#include "rns/bytes.h"

namespace meshlark::lxmf {

using rns::Bytes;
using rns::ByteView;

class MsgpackWriter {
 public:
  void nil() { out_.push_back(0xc0); }
  void boolean(bool value) { out_.push_back(value ? 0xc3 : 0xc2); }
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void float64(double value);
  void bin(ByteView data);
  void str(std::string_view text);
  void array_header(std::size_t count);
  void map_header(std::size_t count);
  void ext(std::int8_t type, ByteView data);
  // Appends bytes that already hold one encoded value.
  void raw(ByteView encoded) { out_.insert(out_.end(), encoded.begin(), encoded.end()); }
  // Re-encodes a decoded value the canonical way. A map that holds the same
  // key twice keeps one entry, at the first key's place with the last value,
  // as the reference's decoder leaves it.
  void value(const msgpack::object& object);

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void header(std::uint8_t fixed_base, std::size_t fixed_limit, std::uint8_t code16, std::uint8_t code32,
              std::size_t count);
  void length_prefixed(std::uint8_t code8, std::uint8_t code16, std::uint8_t code32, ByteView data);
  void be(std::uint64_t value, int bytes);
  Bytes out_;
};

// The canonical encoding of one decoded value.
Bytes canonical(const msgpack::object& object);

// Decodes exactly one value filling all of `data`, within limits suited to
// network input. Nothing (with the reason in `error`) for malformed input,
// input over the limits, or trailing bytes.
std::optional<msgpack::object_handle> decode_one(ByteView data, std::string* error = nullptr);
// Decodes the first value of `data` and ignores whatever follows it, as the
// reference's unpackb reads announce app data. Nothing for malformed or
// truncated input, or input over the limits.
std::optional<msgpack::object_handle> decode_first(ByteView data, std::string* error = nullptr);

// Bytes of a bin or str object; nothing for other types.
std::optional<Bytes> as_bytes(const msgpack::object& object);
// A number (any integer or float type) as a double; nothing for other types.
std::optional<double> as_number(const msgpack::object& object);

}  // namespace meshlark::lxmf
