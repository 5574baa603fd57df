// MessagePack as requests, responses and resource advertisements carry it.
//
// The writer emits the reference's encodings byte for byte (floats always as
// float64, bytes as bin, text as str, integers in their smallest form), since
// request ids are hashes over these bytes. The readers take untrusted input:
// element counts are bounded by the input's length, nesting by a depth limit,
// and every top-level value must use up its input exactly.
//
// Request  = [requested_at: float64, path_hash: bin16, data: any]
// Response = [request_id: bin16, response: any]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rns/bytes.h"
#include "rns/response_value.h"

namespace meshlark::rns {

class MsgpackWriter {
 public:
  explicit MsgpackWriter(Bytes& out) : out_(out) {}
  void nil() { out_.push_back(0xc0); }
  void boolean(bool value) { out_.push_back(value ? 0xc3 : 0xc2); }
  void uint(std::uint64_t value);
  void f64(double value);
  void bin(ByteView value);
  void str(std::string_view value);
  void array(std::size_t count);
  void map(std::size_t count);
  // An already packed value, inserted as it is.
  void raw(ByteView packed) { out_.insert(out_.end(), packed.begin(), packed.end()); }

 private:
  void length_header(std::size_t length, std::uint8_t fix_base, std::size_t fix_max, std::uint8_t first_code);
  void big_endian(std::uint64_t value, int bytes);
  Bytes& out_;
};

// The packed bytes of nil: a request without data.
inline const Bytes& msgpack_nil() {
  static const Bytes nil{0xc0};
  return nil;
}

// The elements of one top-level array, as spans into `packed`; nothing when
// `packed` is not exactly one well-formed array.
std::optional<std::vector<ByteView>> msgpack_array_elements(ByteView packed);
// The key and value spans of one top-level map, in order; nothing when
// `packed` is not exactly one well-formed map.
std::optional<std::vector<std::pair<ByteView, ByteView>>> msgpack_map_entries(ByteView packed);
// True when `packed` is exactly one well-formed value.
bool msgpack_is_value(ByteView packed);
// The content of a bin value (or a str value when `accept_str`); nothing otherwise.
std::optional<Bytes> msgpack_bytes(ByteView packed, bool accept_str = false);
// A non-negative integer value.
std::optional<std::uint64_t> msgpack_uint(ByteView packed);
bool msgpack_is_nil(ByteView packed);
// A float or integer value as a double.
std::optional<double> msgpack_number(ByteView packed);

Bytes pack_request(double requested_at, ByteView path_hash, ByteView packed_data);
struct UnpackedRequest {
  double requested_at = 0;
  Bytes path_hash;
  Bytes packed_data;  // the data value as packed; nil when the request had none
};
std::optional<UnpackedRequest> unpack_request(ByteView packed);

Bytes pack_response(ByteView request_id, ByteView packed_value);
struct UnpackedResponse {
  Bytes request_id;
  Bytes packed_value;
};
std::optional<UnpackedResponse> unpack_response(ByteView packed);

// What the app sees of a response value: bin -> bytes, str -> text,
// nil -> nothing, anything else -> its text form (Python-like: True, 3,
// 2.5, [1, 'a'], {'k': b'v'}). A value that does not parse reads as nothing.
ResponseValue response_value(ByteView packed_value);

}  // namespace meshlark::rns
