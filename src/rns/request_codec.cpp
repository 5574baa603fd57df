#include "rns/request_codec.h"

#include <msgpack.hpp>

#include <bit>
#include <charconv>
#include <cstring>

#include "rns/constants.h"

namespace meshlark::rns {

// ---------------------------------------------------------------- writer

void MsgpackWriter::big_endian(std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
}

void MsgpackWriter::uint(std::uint64_t value) {
  if (value < 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xff) {
    out_.push_back(0xcc);
    big_endian(value, 1);
  } else if (value <= 0xffff) {
    out_.push_back(0xcd);
    big_endian(value, 2);
  } else if (value <= 0xffffffff) {
    out_.push_back(0xce);
    big_endian(value, 4);
  } else {
    out_.push_back(0xcf);
    big_endian(value, 8);
  }
}

void MsgpackWriter::f64(double value) {
  out_.push_back(0xcb);
  big_endian(std::bit_cast<std::uint64_t>(value), 8);
}

// A length-prefixed header: a fix form for small lengths (when fix_max > 0),
// then the 8-, 16- and 32-bit forms whose codes follow `first_code`.
void MsgpackWriter::length_header(std::size_t length, std::uint8_t fix_base, std::size_t fix_max,
                                  std::uint8_t first_code) {
  if (fix_max > 0 && length <= fix_max) {
    out_.push_back(static_cast<std::uint8_t>(fix_base | length));
  } else if (first_code != 0 && length <= 0xff) {
    out_.push_back(first_code);
    big_endian(length, 1);
  } else if (length <= 0xffff) {
    out_.push_back(static_cast<std::uint8_t>(first_code == 0 ? fix_base : first_code + 1));
    big_endian(length, 2);
  } else {
    out_.push_back(static_cast<std::uint8_t>(first_code == 0 ? fix_base + 1 : first_code + 2));
    big_endian(length, 4);
  }
}

void MsgpackWriter::bin(ByteView value) {
  length_header(value.size(), 0, 0, 0xc4);
  raw(value);
}

void MsgpackWriter::str(std::string_view value) {
  length_header(value.size(), 0xa0, 31, 0xd9);
  out_.insert(out_.end(), value.begin(), value.end());
}

void MsgpackWriter::array(std::size_t count) {
  if (count <= 15)
    out_.push_back(static_cast<std::uint8_t>(0x90 | count));
  else
    length_header(count, 0xdc, 0, 0);
}

void MsgpackWriter::map(std::size_t count) {
  if (count <= 15)
    out_.push_back(static_cast<std::uint8_t>(0x80 | count));
  else
    length_header(count, 0xde, 0, 0);
}

// ---------------------------------------------------------------- readers

namespace {

constexpr std::size_t MAX_DEPTH = 32;

bool reference_everything(msgpack::type::object_type, std::size_t, void*) { return true; }

// Parses one value at `offset`, advancing it; nothing on malformed input or
// containers nested deeper than `max_depth`.
std::optional<msgpack::object_handle> parse_one(ByteView packed, std::size_t& offset,
                                                std::size_t max_depth = MAX_DEPTH) {
  if (offset >= packed.size()) return std::nullopt;
  // Each array element takes at least one byte and each map entry two, so
  // the input's own length bounds what the parser may allocate.
  msgpack::unpack_limit limit(packed.size(), packed.size() / 2, packed.size(), packed.size(), packed.size(), max_depth);
  try {
    return msgpack::unpack(reinterpret_cast<const char*>(packed.data()), packed.size(), offset, reference_everything,
                           nullptr, limit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<msgpack::object_handle> parse_whole(ByteView packed) {
  std::size_t offset = 0;
  auto handle = parse_one(packed, offset);
  if (!handle || offset != packed.size()) return std::nullopt;
  return handle;
}

ByteView bin_view(const msgpack::object& object) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(object.via.bin.ptr), object.via.bin.size);
}

void append_quoted(std::string& out, std::string_view text, bool bytes) {
  out += bytes ? "b'" : "'";
  for (unsigned char c : text) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || (bytes && c >= 0x7f)) {
      static const char* digits = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '\'';
}

void append_text(std::string& out, const msgpack::object& value, std::size_t depth) {
  if (depth > MAX_DEPTH) return;
  switch (value.type) {
    case msgpack::type::NIL: out += "None"; break;
    case msgpack::type::BOOLEAN: out += value.via.boolean ? "True" : "False"; break;
    case msgpack::type::POSITIVE_INTEGER: out += std::to_string(value.via.u64); break;
    case msgpack::type::NEGATIVE_INTEGER: out += std::to_string(value.via.i64); break;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: {
      char buffer[64];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, value.via.f64);
      std::string text(buffer, result.ptr);
      if (text.find_first_of(".eni") == std::string::npos) text += ".0";
      out += text;
      break;
    }
    case msgpack::type::STR: append_quoted(out, std::string_view(value.via.str.ptr, value.via.str.size), false); break;
    case msgpack::type::BIN: append_quoted(out, std::string_view(value.via.bin.ptr, value.via.bin.size), true); break;
    case msgpack::type::ARRAY:
      out += '[';
      for (std::uint32_t i = 0; i < value.via.array.size; ++i) {
        if (i) out += ", ";
        append_text(out, value.via.array.ptr[i], depth + 1);
      }
      out += ']';
      break;
    case msgpack::type::MAP:
      out += '{';
      for (std::uint32_t i = 0; i < value.via.map.size; ++i) {
        if (i) out += ", ";
        append_text(out, value.via.map.ptr[i].key, depth + 1);
        out += ": ";
        append_text(out, value.via.map.ptr[i].val, depth + 1);
      }
      out += '}';
      break;
    case msgpack::type::EXT:
      out += "ExtType(" + std::to_string(value.via.ext.type()) + ", ";
      append_quoted(out, std::string_view(value.via.ext.data(), value.via.ext.size), true);
      out += ')';
      break;
  }
}

// The header of an array at the start of `packed`: its element count and size.
std::optional<std::pair<std::size_t, std::size_t>> array_header(ByteView packed) {
  if (packed.empty()) return std::nullopt;
  std::uint8_t code = packed[0];
  if ((code & 0xf0) == 0x90) return std::make_pair<std::size_t, std::size_t>(code & 0x0f, 1);
  if (code == 0xdc && packed.size() >= 3)
    return std::make_pair<std::size_t, std::size_t>(packed[1] << 8 | packed[2], 3);
  if (code == 0xdd && packed.size() >= 5) {
    std::size_t count = static_cast<std::size_t>(packed[1]) << 24 | packed[2] << 16 | packed[3] << 8 | packed[4];
    return std::make_pair(count, std::size_t{5});
  }
  return std::nullopt;
}

// The header of a map at the start of `packed`: its entry count and size.
std::optional<std::pair<std::size_t, std::size_t>> map_header(ByteView packed) {
  if (packed.empty()) return std::nullopt;
  std::uint8_t code = packed[0];
  if ((code & 0xf0) == 0x80) return std::make_pair<std::size_t, std::size_t>(code & 0x0f, 1);
  if (code == 0xde && packed.size() >= 3)
    return std::make_pair<std::size_t, std::size_t>(packed[1] << 8 | packed[2], 3);
  if (code == 0xdf && packed.size() >= 5) {
    std::size_t count = static_cast<std::size_t>(packed[1]) << 24 | packed[2] << 16 | packed[3] << 8 | packed[4];
    return std::make_pair(count, std::size_t{5});
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::pair<ByteView, ByteView>>> msgpack_map_entries(ByteView packed) {
  auto header = map_header(packed);
  if (!header || header->first > packed.size() / 2) return std::nullopt;
  std::vector<std::pair<ByteView, ByteView>> entries;
  entries.reserve(header->first);
  std::size_t offset = header->second;
  for (std::size_t i = 0; i < header->first; ++i) {
    std::size_t key_start = offset;
    if (!parse_one(packed, offset, MAX_DEPTH - 1)) return std::nullopt;
    std::size_t value_start = offset;
    if (!parse_one(packed, offset, MAX_DEPTH - 1)) return std::nullopt;
    entries.emplace_back(packed.subspan(key_start, value_start - key_start),
                         packed.subspan(value_start, offset - value_start));
  }
  if (offset != packed.size()) return std::nullopt;
  return entries;
}

std::optional<std::uint64_t> msgpack_uint(ByteView packed) {
  auto handle = parse_whole(packed);
  if (!handle || handle->get().type != msgpack::type::POSITIVE_INTEGER) return std::nullopt;
  return handle->get().via.u64;
}

bool msgpack_is_nil(ByteView packed) { return packed.size() == 1 && packed[0] == 0xc0; }

std::optional<std::vector<ByteView>> msgpack_array_elements(ByteView packed) {
  auto header = array_header(packed);
  if (!header || header->first > packed.size()) return std::nullopt;
  std::vector<ByteView> elements;
  elements.reserve(header->first);
  std::size_t offset = header->second;
  for (std::size_t i = 0; i < header->first; ++i) {
    std::size_t start = offset;
    // One level below the array itself: the array is then accepted here
    // exactly when it is one value as a whole.
    if (!parse_one(packed, offset, MAX_DEPTH - 1)) return std::nullopt;
    elements.push_back(packed.subspan(start, offset - start));
  }
  if (offset != packed.size()) return std::nullopt;
  return elements;
}

bool msgpack_is_value(ByteView packed) { return parse_whole(packed).has_value(); }

std::optional<Bytes> msgpack_bytes(ByteView packed, bool accept_str) {
  auto handle = parse_whole(packed);
  if (!handle) return std::nullopt;
  const msgpack::object& value = handle->get();
  if (value.type == msgpack::type::BIN) {
    ByteView view = bin_view(value);
    return Bytes(view.begin(), view.end());
  }
  if (accept_str && value.type == msgpack::type::STR) {
    return Bytes(value.via.str.ptr, value.via.str.ptr + value.via.str.size);
  }
  return std::nullopt;
}

std::optional<double> msgpack_number(ByteView packed) {
  auto handle = parse_whole(packed);
  if (!handle) return std::nullopt;
  const msgpack::object& value = handle->get();
  switch (value.type) {
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: return value.via.f64;
    case msgpack::type::POSITIVE_INTEGER: return static_cast<double>(value.via.u64);
    case msgpack::type::NEGATIVE_INTEGER: return static_cast<double>(value.via.i64);
    default: return std::nullopt;
  }
}

Bytes pack_request(double requested_at, ByteView path_hash, ByteView packed_data) {
  Bytes out;
  out.reserve(32 + packed_data.size());
  MsgpackWriter writer(out);
  writer.array(3);
  writer.f64(requested_at);
  writer.bin(path_hash);
  writer.raw(packed_data.empty() ? ByteView(msgpack_nil()) : packed_data);
  return out;
}

std::optional<UnpackedRequest> unpack_request(ByteView packed) {
  auto elements = msgpack_array_elements(packed);
  if (!elements || elements->size() != 3) return std::nullopt;
  auto requested_at = msgpack_number((*elements)[0]);
  auto path_hash = msgpack_bytes((*elements)[1]);
  if (!requested_at || !path_hash || path_hash->size() != TRUNCATED_HASH_SIZE) return std::nullopt;
  ByteView data = (*elements)[2];
  return UnpackedRequest{*requested_at, std::move(*path_hash), Bytes(data.begin(), data.end())};
}

Bytes pack_response(ByteView request_id, ByteView packed_value) {
  Bytes out;
  out.reserve(24 + packed_value.size());
  MsgpackWriter writer(out);
  writer.array(2);
  writer.bin(request_id);
  writer.raw(packed_value.empty() ? ByteView(msgpack_nil()) : packed_value);
  return out;
}

std::optional<UnpackedResponse> unpack_response(ByteView packed) {
  auto elements = msgpack_array_elements(packed);
  if (!elements || elements->size() != 2) return std::nullopt;
  auto request_id = msgpack_bytes((*elements)[0]);
  if (!request_id) return std::nullopt;
  ByteView value = (*elements)[1];
  return UnpackedResponse{std::move(*request_id), Bytes(value.begin(), value.end())};
}

ResponseValue response_value(ByteView packed_value) {
  ResponseValue result;
  auto handle = parse_whole(packed_value);
  if (!handle) return result;
  const msgpack::object& value = handle->get();
  switch (value.type) {
    case msgpack::type::NIL: break;
    case msgpack::type::BIN:
      result.kind = ResponseValue::Kind::bytes;
      result.data.assign(value.via.bin.ptr, value.via.bin.size);
      break;
    case msgpack::type::STR:
      result.kind = ResponseValue::Kind::text;
      result.data.assign(value.via.str.ptr, value.via.str.size);
      break;
    default:
      result.kind = ResponseValue::Kind::other;
      append_text(result.data, value, 0);
      break;
  }
  return result;
}

}  // namespace meshlark::rns
