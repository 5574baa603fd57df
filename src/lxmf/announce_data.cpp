/*
 * Writes and reads the msgpack app data that LXMF destinations attach to their announces. The two
 * parsers differ in strictness: for a delivery announce, an element that is missing or of the
 * wrong type just leaves its default, while a propagation announce is refused whole if any
 * required element fails its check. Both go through to_int, which follows Python's loose number
 * conversion, so booleans have to be excluded separately where they must not pass as 0 or 1.
 */
#include "lxmf/announce_data.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lxmf/constants.h"
#include "lxmf/msgpack_canonical.h"

namespace meshlark::lxmf {

namespace {

// Python's int() of a msgpack value: integers, finite floats truncated,
// booleans; nothing for anything else.
std::optional<long long> to_int(const msgpack::object& object) {
  switch (object.type) {
    case msgpack::type::POSITIVE_INTEGER:
      // Larger values would not fit the signed result.
      if (object.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(object.via.u64);
    case msgpack::type::NEGATIVE_INTEGER: return object.via.i64;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      // The bound sits just under 2^63 (about 9.22e18), beyond which the cast would be undefined.
      // Within it the fraction is dropped toward zero: 2.9 gives 2 and -2.9 gives -2.
      if (!std::isfinite(object.via.f64) || std::fabs(object.via.f64) > 9e18) return std::nullopt;
      return static_cast<long long>(object.via.f64);
    case msgpack::type::BOOLEAN: return object.via.boolean ? 1 : 0;
    default: return std::nullopt;
  }
}

// NUL bytes go first, wherever they stand, so that blanks next to them are trimmed as well: NUL,
// space, "Bob", NUL becomes "Bob". A name of nothing but blanks becomes empty.
std::string strip_name(std::string name) {
  std::string out;
  for (char c : name) {
    if (c != '\0') out.push_back(c);
  }
  const char* space = " \t\n\r\f\v";
  const auto first = out.find_first_not_of(space);
  if (first == std::string::npos) return "";
  const auto last = out.find_last_not_of(space);
  return out.substr(first, last - first + 1);
}

}  // namespace

Bytes delivery_app_data(const std::optional<std::string>& display_name, std::optional<int> stamp_cost,
                        bool compression) {
  MsgpackWriter writer;
  // The array has three elements whatever is known; nil holds the place of a missing name or cost,
  // since readers go by position.
  writer.array_header(3);
  if (display_name) {
    writer.bin(ByteView(reinterpret_cast<const std::uint8_t*>(display_name->data()), display_name->size()));
  } else {
    writer.nil();
  }
  if (stamp_cost && *stamp_cost > 0 && *stamp_cost < 255) {
    writer.integer(*stamp_cost);
  } else {
    writer.nil();
  }
  // Without compression an empty list is still written: the parser below reads an absent list as
  // support, and an empty one as none.
  writer.array_header(compression ? 1 : 0);
  if (compression) writer.integer(SF_COMPRESSION);
  return writer.take();
}

std::optional<DeliveryAnnounce> parse_delivery_app_data(const std::optional<Bytes>& app_data) {
  DeliveryAnnounce out;
  // An announce without app data is valid: no name, no stamp cost, compression assumed.
  if (!app_data || app_data->empty()) return out;
  const std::uint8_t first = app_data->front();
  // 0x90 to 0x9f are the fixarray headers and 0xdc is array16. Passing this test also means that a
  // value decoded below is an array, so its type is not checked again.
  if (!((first >= 0x90 && first <= 0x9f) || first == 0xdc)) {
    out.display_name = std::string(app_data->begin(), app_data->end());
    return out;
  }
  auto decoded = decode_first(*app_data);
  if (!decoded) return std::nullopt;
  const msgpack::object& array = decoded->get();
  const std::uint32_t size = array.via.array.size;
  if (size >= 1) {
    if (auto name = as_bytes(array.via.array.ptr[0]))
      out.display_name = strip_name(std::string(name->begin(), name->end()));
  }
  if (size >= 2) {
    // to_int turns true into 1, which would read as a stamp cost of 1, hence the extra type test.
    // A number outside 1 to 254, such as 300, leaves the cost unset without refusing the announce.
    if (auto cost = to_int(array.via.array.ptr[1]); cost && array.via.array.ptr[1].type != msgpack::type::BOOLEAN) {
      if (*cost > 0 && *cost < 255) out.stamp_cost = static_cast<int>(*cost);
    }
  }
  if (size >= 3 && array.via.array.ptr[2].type == msgpack::type::ARRAY) {
    // Once a peer sends a list, it must name compression to get it; codes not known here are
    // passed over.
    out.compression = false;
    const msgpack::object& functions = array.via.array.ptr[2];
    for (std::uint32_t i = 0; i < functions.via.array.size; ++i) {
      auto code = to_int(functions.via.array.ptr[i]);
      if (code && *code == SF_COMPRESSION) out.compression = true;
    }
  }
  return out;
}

std::optional<PropagationAnnounce> parse_propagation_app_data(const std::optional<Bytes>& app_data) {
  if (!app_data || app_data->empty()) return std::nullopt;
  auto decoded = decode_first(*app_data);
  if (!decoded) return std::nullopt;
  const msgpack::object& data = decoded->get();
  // More than seven elements are accepted and the extra ones ignored. Element 0 is not looked at,
  // and element 1 only has to convert to an integer.
  if (data.type != msgpack::type::ARRAY || data.via.array.size < 7) return std::nullopt;
  const msgpack::object* e = data.via.array.ptr;
  auto transfer_limit = to_int(e[3]);
  auto sync_limit = to_int(e[4]);
  if (!to_int(e[1]) || e[2].type != msgpack::type::BOOLEAN || !transfer_limit || !sync_limit) return std::nullopt;
  if (e[5].type != msgpack::type::ARRAY || e[5].via.array.size < 3) return std::nullopt;
  const msgpack::object* costs = e[5].via.array.ptr;
  auto target = to_int(costs[0]);
  auto flexibility = to_int(costs[1]);
  auto peering = to_int(costs[2]);
  if (!target || !flexibility || !peering) return std::nullopt;
  if (e[6].type != msgpack::type::MAP) return std::nullopt;
  // Checked before the narrowing cast below. Both ends are allowed, so a cost of 0 is valid here,
  // unlike in a delivery announce.
  if (*target < 0 || *target > 256) return std::nullopt;
  PropagationAnnounce out;
  out.active = e[2].via.boolean;
  out.transfer_limit_kb = *transfer_limit;
  out.sync_limit_kb = *sync_limit;
  out.stamp_cost = static_cast<int>(*target);
  // An extreme flexibility or peering cost is pulled into a range that fits an int instead of
  // refusing the announce: 5,000,000 becomes 1,000,000.
  out.stamp_cost_flexibility = static_cast<int>(std::clamp<long long>(*flexibility, -1'000'000, 1'000'000));
  out.peering_cost = static_cast<int>(std::clamp<long long>(*peering, -1'000'000, 1'000'000));
  const msgpack::object_map& metadata = e[6].via.map;
  for (std::uint32_t i = 0; i < metadata.size; ++i) {
    auto key = to_int(metadata.ptr[i].key);
    // The key true would convert to 1 and match PN_META_NAME, so boolean keys are skipped. If the
    // name key occurs twice, the last usable value wins.
    if (!key || *key != PN_META_NAME || metadata.ptr[i].key.type == msgpack::type::BOOLEAN) continue;
    if (auto name = as_bytes(metadata.ptr[i].val)) out.name = std::string(name->begin(), name->end());
  }
  return out;
}

// Nothing means the app data was missing or refused; a node that asks for no work gives 0, so
// callers must keep the two apart.
std::optional<int> propagation_stamp_cost(const std::optional<Bytes>& app_data) {
  auto announce = parse_propagation_app_data(app_data);
  if (!announce) return std::nullopt;
  return announce->stamp_cost;
}

}  // namespace meshlark::lxmf
