#include "browse/node_names.h"

#include <msgpack.hpp>

#include <charconv>
#include <exception>

#include "base/hex.h"
#include "base/unicode_text.h"
#include "base/utf8.h"

namespace meshlark::browse {
namespace {

// Nesting deeper than this is refused, as the reference decoder refuses it.
constexpr std::size_t kMaxNesting = 1024;

std::string_view str_view(const msgpack::object& value) {
  return std::string_view(value.via.str.ptr, value.via.str.size);
}
std::string_view bin_view(const msgpack::object& value) {
  return std::string_view(value.via.bin.ptr, value.via.bin.size);
}

// Whether the reference decoder would have accepted the value: every string
// well-formed UTF-8, every map key a string or a binary value.
bool acceptable(const msgpack::object& value) {
  switch (value.type) {
    case msgpack::type::STR: return base::is_valid_utf8(str_view(value));
    case msgpack::type::ARRAY:
      for (std::uint32_t i = 0; i < value.via.array.size; ++i) {
        if (!acceptable(value.via.array.ptr[i])) return false;
      }
      return true;
    case msgpack::type::MAP:
      for (std::uint32_t i = 0; i < value.via.map.size; ++i) {
        const msgpack::object_kv& entry = value.via.map.ptr[i];
        if (entry.key.type != msgpack::type::STR && entry.key.type != msgpack::type::BIN) return false;
        if (!acceptable(entry.key) || !acceptable(entry.val)) return false;
      }
      return true;
    default: return true;
  }
}

// The text form of an array's first element.
std::string element_text(const msgpack::object& value) {
  switch (value.type) {
    case msgpack::type::STR: return std::string(str_view(value));
    case msgpack::type::BIN: {
      std::string_view bytes = bin_view(value);
      return base::is_valid_utf8(bytes) ? std::string(bytes) : std::string();
    }
    case msgpack::type::BOOLEAN: return value.via.boolean ? "True" : "False";
    case msgpack::type::POSITIVE_INTEGER: return std::to_string(value.via.u64);
    case msgpack::type::NEGATIVE_INTEGER: return std::to_string(value.via.i64);
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: {
      char buffer[64];
      auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value.via.f64);
      return error == std::errc() ? std::string(buffer, end) : std::string();
    }
    default: return {};
  }
}

// The name when the data is one MessagePack string, or begins with a
// non-empty MessagePack array; nothing when it is another value or not
// MessagePack at all.
//
// Bytes after an array are ignored, as the reference's reader ignores them
// (a newer node's trailer, a future field): the array is the announce. A
// string must fill the data, though: text that merely begins with a str
// header byte (a long name in Arabic script starts with 0xD9, str8) is text,
// not a shorter string followed by junk.
std::optional<std::string> name_from_msgpack(const mesh::Bytes& data) {
  msgpack::object_handle handle;
  std::size_t offset = 0;
  try {
    // No container or string can announce more entries or bytes than the
    // data holds, so the limits cost nothing and stop a 5-byte header from
    // asking for gigabytes.
    const std::size_t n = data.size();
    const msgpack::unpack_limit limit(n, n, n, n, n, kMaxNesting);
    handle = msgpack::unpack(reinterpret_cast<const char*>(data.data()), data.size(), offset, nullptr, nullptr, limit);
  } catch (...) {
    return std::nullopt;
  }
  const msgpack::object& value = handle.get();
  if (offset != data.size() && value.type != msgpack::type::ARRAY) return std::nullopt;
  if (!acceptable(value)) return std::nullopt;
  if (value.type == msgpack::type::STR) return std::string(base::trim(str_view(value)));
  if (value.type == msgpack::type::ARRAY && value.via.array.size > 0) {
    return std::string(base::trim(element_text(value.via.array.ptr[0])));
  }
  return std::nullopt;
}

}  // namespace

std::string _decode_node_name(const std::optional<mesh::Bytes>& app_data) {
  if (!app_data || app_data->empty()) return {};
  if (auto name = name_from_msgpack(*app_data)) return std::move(*name);
  std::string_view text(reinterpret_cast<const char*>(app_data->data()), app_data->size());
  if (!base::is_valid_utf8(text)) return {};
  return std::string(base::trim(text));
}

std::string _resolve_peer_name(const SightingTable& peers, mesh::Reticulum* reticulum, std::string_view lxmf_address) {
  if (auto record = peers.find(std::string(lxmf_address)); record && !record->name.empty()) return record->name;
  if (reticulum == nullptr) return {};
  try {
    std::optional<mesh::Bytes> hash = base::hex_decode(lxmf_address);
    if (!hash) return {};
    std::optional<mesh::Bytes> app_data = reticulum->recall_app_data(*hash);
    if (!app_data || app_data->empty()) return {};
    return _decode_node_name(app_data);
  } catch (...) {
    return {};
  }
}

std::string _resolve_peer_name(const SightingTable& peers, const base::Published<mesh::Reticulum>& reticulum,
                               std::string_view lxmf_address) {
  std::shared_ptr<mesh::Reticulum> stack = reticulum.load();
  return _resolve_peer_name(peers, stack.get(), lxmf_address);
}

}  // namespace meshlark::browse
