#include "lxmf/msgpack_canonical.h"

#include <bit>
#include <cstring>
#include <map>
#include <vector>

namespace meshlark::lxmf {

namespace {

// Network input: generous for a 1 MB message, far from what exhausts memory.
constexpr std::size_t MAX_ELEMENTS = 1u << 16;
constexpr std::size_t MAX_BYTES = 16u << 20;
constexpr std::size_t MAX_DEPTH = 64;

}  // namespace

void MsgpackWriter::be(std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void MsgpackWriter::integer(std::int64_t value) {
  if (value >= 0) {
    unsigned_integer(static_cast<std::uint64_t>(value));
  } else if (value >= -32) {
    out_.push_back(static_cast<std::uint8_t>(value));
  } else if (value >= INT8_MIN) {
    out_.push_back(0xd0);
    be(static_cast<std::uint8_t>(value), 1);
  } else if (value >= INT16_MIN) {
    out_.push_back(0xd1);
    be(static_cast<std::uint16_t>(value), 2);
  } else if (value >= INT32_MIN) {
    out_.push_back(0xd2);
    be(static_cast<std::uint32_t>(value), 4);
  } else {
    out_.push_back(0xd3);
    be(static_cast<std::uint64_t>(value), 8);
  }
}

void MsgpackWriter::unsigned_integer(std::uint64_t value) {
  if (value < 128) {
    out_.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= UINT8_MAX) {
    out_.push_back(0xcc);
    be(value, 1);
  } else if (value <= UINT16_MAX) {
    out_.push_back(0xcd);
    be(value, 2);
  } else if (value <= UINT32_MAX) {
    out_.push_back(0xce);
    be(value, 4);
  } else {
    out_.push_back(0xcf);
    be(value, 8);
  }
}

void MsgpackWriter::float64(double value) {
  out_.push_back(0xcb);
  be(std::bit_cast<std::uint64_t>(value), 8);
}

void MsgpackWriter::length_prefixed(std::uint8_t code8, std::uint8_t code16, std::uint8_t code32, ByteView data) {
  if (data.size() <= UINT8_MAX) {
    out_.push_back(code8);
    be(data.size(), 1);
  } else if (data.size() <= UINT16_MAX) {
    out_.push_back(code16);
    be(data.size(), 2);
  } else {
    out_.push_back(code32);
    be(data.size(), 4);
  }
  out_.insert(out_.end(), data.begin(), data.end());
}

void MsgpackWriter::bin(ByteView data) { length_prefixed(0xc4, 0xc5, 0xc6, data); }

void MsgpackWriter::str(std::string_view text) {
  ByteView data(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (data.size() < 32) {
    out_.push_back(static_cast<std::uint8_t>(0xa0 | data.size()));
    out_.insert(out_.end(), data.begin(), data.end());
  } else {
    length_prefixed(0xd9, 0xda, 0xdb, data);
  }
}

void MsgpackWriter::header(std::uint8_t fixed_base, std::size_t fixed_limit, std::uint8_t code16, std::uint8_t code32,
                           std::size_t count) {
  if (count < fixed_limit) {
    out_.push_back(static_cast<std::uint8_t>(fixed_base | count));
  } else if (count <= UINT16_MAX) {
    out_.push_back(code16);
    be(count, 2);
  } else {
    out_.push_back(code32);
    be(count, 4);
  }
}

void MsgpackWriter::array_header(std::size_t count) { header(0x90, 16, 0xdc, 0xdd, count); }
void MsgpackWriter::map_header(std::size_t count) { header(0x80, 16, 0xde, 0xdf, count); }

void MsgpackWriter::ext(std::int8_t type, ByteView data) {
  const auto type_byte = static_cast<std::uint8_t>(type);
  const std::size_t size = data.size();
  if (size == 1 || size == 2 || size == 4 || size == 8 || size == 16) {
    const std::uint8_t code = size == 1 ? 0xd4 : size == 2 ? 0xd5 : size == 4 ? 0xd6 : size == 8 ? 0xd7 : 0xd8;
    out_.push_back(code);
  } else if (size <= UINT8_MAX) {
    out_.push_back(0xc7);
    be(size, 1);
  } else if (size <= UINT16_MAX) {
    out_.push_back(0xc8);
    be(size, 2);
  } else {
    out_.push_back(0xc9);
    be(size, 4);
  }
  out_.push_back(type_byte);
  out_.insert(out_.end(), data.begin(), data.end());
}

void MsgpackWriter::value(const msgpack::object& object) {
  switch (object.type) {
    case msgpack::type::NIL: nil(); break;
    case msgpack::type::BOOLEAN: boolean(object.via.boolean); break;
    case msgpack::type::POSITIVE_INTEGER: unsigned_integer(object.via.u64); break;
    case msgpack::type::NEGATIVE_INTEGER: integer(object.via.i64); break;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: float64(object.via.f64); break;
    case msgpack::type::STR: str(std::string_view(object.via.str.ptr, object.via.str.size)); break;
    case msgpack::type::BIN:
      bin(ByteView(reinterpret_cast<const std::uint8_t*>(object.via.bin.ptr), object.via.bin.size));
      break;
    case msgpack::type::EXT:
      ext(object.via.ext.type(),
          ByteView(reinterpret_cast<const std::uint8_t*>(object.via.ext.data()), object.via.ext.size));
      break;
    case msgpack::type::ARRAY:
      array_header(object.via.array.size);
      for (std::uint32_t i = 0; i < object.via.array.size; ++i) value(object.via.array.ptr[i]);
      break;
    case msgpack::type::MAP: {
      // Keys compared by their canonical bytes.
      std::vector<Bytes> keys;
      std::vector<const msgpack::object*> values;
      std::map<Bytes, std::size_t> seen;
      for (std::uint32_t i = 0; i < object.via.map.size; ++i) {
        Bytes key = canonical(object.via.map.ptr[i].key);
        auto [it, inserted] = seen.emplace(key, keys.size());
        if (inserted) {
          keys.push_back(std::move(key));
          values.push_back(&object.via.map.ptr[i].val);
        } else {
          values[it->second] = &object.via.map.ptr[i].val;
        }
      }
      map_header(keys.size());
      for (std::size_t k = 0; k < keys.size(); ++k) {
        raw(keys[k]);
        value(*values[k]);
      }
      break;
    }
  }
}

Bytes canonical(const msgpack::object& object) {
  MsgpackWriter writer;
  writer.value(object);
  return writer.take();
}

namespace {

std::optional<msgpack::object_handle> decode(ByteView data, bool whole, std::string* error) {
  auto fail = [error](const std::string& reason) -> std::optional<msgpack::object_handle> {
    if (error) *error = reason;
    return std::nullopt;
  };
  if (data.empty()) return fail("empty MessagePack data");
  try {
    std::size_t offset = 0;
    msgpack::unpack_limit limit(MAX_ELEMENTS, MAX_ELEMENTS, MAX_BYTES, MAX_BYTES, MAX_BYTES, MAX_DEPTH);
    // Byte strings are copied into the handle's zone: it outlives `data`.
    auto copy_all = [](msgpack::type::object_type, std::size_t, void*) { return false; };
    msgpack::object_handle handle =
        msgpack::unpack(reinterpret_cast<const char*>(data.data()), data.size(), offset, copy_all, nullptr, limit);
    if (whole && offset != data.size()) return fail("trailing bytes after MessagePack value");
    return handle;
  } catch (const std::exception& e) {
    return fail(std::string("malformed MessagePack: ") + e.what());
  }
}

}  // namespace

std::optional<msgpack::object_handle> decode_one(ByteView data, std::string* error) {
  return decode(data, true, error);
}

std::optional<msgpack::object_handle> decode_first(ByteView data, std::string* error) {
  return decode(data, false, error);
}

std::optional<Bytes> as_bytes(const msgpack::object& object) {
  if (object.type == msgpack::type::BIN) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(object.via.bin.ptr);
    return Bytes(p, p + object.via.bin.size);
  }
  if (object.type == msgpack::type::STR) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(object.via.str.ptr);
    return Bytes(p, p + object.via.str.size);
  }
  return std::nullopt;
}

std::optional<double> as_number(const msgpack::object& object) {
  switch (object.type) {
    case msgpack::type::POSITIVE_INTEGER: return static_cast<double>(object.via.u64);
    case msgpack::type::NEGATIVE_INTEGER: return static_cast<double>(object.via.i64);
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: return object.via.f64;
    default: return std::nullopt;
  }
}

}  // namespace meshlark::lxmf
