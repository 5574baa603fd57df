// MessagePack as requests, responses and advertisements bring it: the
// readers take any bytes without reading past them, agree with each other
// on what is one value, and what they accept survives a round trip through
// the writer.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "rns/request_codec.h"

using namespace meshlark::rns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView packed(data, size);
  const bool one_value = msgpack_is_value(packed);

  if (auto elements = msgpack_array_elements(packed)) {
    FUZZ_CHECK(one_value);
    for (ByteView element : *elements) FUZZ_CHECK(msgpack_is_value(element));
  }
  if (auto entries = msgpack_map_entries(packed)) {
    FUZZ_CHECK(one_value);
    for (auto [key, value] : *entries) FUZZ_CHECK(msgpack_is_value(key) && msgpack_is_value(value));
  }
  if (auto bytes = msgpack_bytes(packed, true)) FUZZ_CHECK(one_value && bytes->size() < size);
  if (auto number = msgpack_uint(packed)) {
    FUZZ_CHECK(one_value);
    Bytes again;
    MsgpackWriter(again).uint(*number);
    FUZZ_CHECK(msgpack_uint(again) == number);
  }
  (void)msgpack_number(packed);
  (void)response_value(packed);

  if (auto request = unpack_request(packed)) {
    FUZZ_CHECK(request->path_hash.size() == 16);
    FUZZ_CHECK(msgpack_is_value(request->packed_data));
    auto again = unpack_request(pack_request(request->requested_at, request->path_hash, request->packed_data));
    FUZZ_CHECK(again && again->path_hash == request->path_hash && again->packed_data == request->packed_data);
  }
  if (auto response = unpack_response(packed)) {
    FUZZ_CHECK(msgpack_is_value(response->packed_value));
    auto again = unpack_response(pack_response(response->request_id, response->packed_value));
    FUZZ_CHECK(again && again->request_id == response->request_id && again->packed_value == response->packed_value);
    (void)response_value(response->packed_value);
  }
  return 0;
}
