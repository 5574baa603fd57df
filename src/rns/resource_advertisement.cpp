#include "rns/resource_advertisement.h"

#include <string_view>

#include "rns/request_codec.h"

namespace meshlark::rns {

Bytes ResourceAdvertisement::pack() const {
  Bytes out;
  out.reserve(160 + hashmap.size());
  MsgpackWriter writer(out);
  writer.map(11);
  writer.str("t");
  writer.uint(transfer_size);
  writer.str("d");
  writer.uint(data_size);
  writer.str("n");
  writer.uint(parts);
  writer.str("h");
  writer.bin(hash);
  writer.str("r");
  writer.bin(random_hash);
  writer.str("o");
  writer.bin(original_hash);
  writer.str("i");
  writer.uint(segment_index);
  writer.str("l");
  writer.uint(total_segments);
  writer.str("q");
  if (request_id)
    writer.bin(*request_id);
  else
    writer.nil();
  writer.str("f");
  writer.uint(flags);
  writer.str("m");
  writer.bin(hashmap);
  return out;
}

std::optional<ResourceAdvertisement> ResourceAdvertisement::unpack(ByteView packed) {
  auto entries = msgpack_map_entries(packed);
  if (!entries) return std::nullopt;
  ResourceAdvertisement adv;
  unsigned seen = 0;  // one bit per required key
  for (const auto& entry : *entries) {
    // A plain variable, not a structured binding: the lambdas below capture
    // it, which clang before 16 does not allow for bindings.
    const ByteView key_packed = entry.first;
    const ByteView value = entry.second;
    // Keys are 1-character str values: fixstr of length 1.
    if (key_packed.size() != 2 || key_packed[0] != 0xa1) continue;
    char key = static_cast<char>(key_packed[1]);
    auto number = [&](std::uint64_t& field, unsigned bit) {
      auto v = msgpack_uint(value);
      if (!v) return false;
      field = *v;
      seen |= bit;
      return true;
    };
    auto bytes = [&](Bytes& field, std::size_t size, unsigned bit) {
      auto v = msgpack_bytes(value);
      if (!v || (size && v->size() != size)) return false;
      field = std::move(*v);
      seen |= bit;
      return true;
    };
    bool ok = true;
    switch (key) {
      case 't': ok = number(adv.transfer_size, 1u << 0); break;
      case 'd': ok = number(adv.data_size, 1u << 1); break;
      case 'n': ok = number(adv.parts, 1u << 2); break;
      case 'h': ok = bytes(adv.hash, FULL_HASH_SIZE, 1u << 3); break;
      case 'r': ok = bytes(adv.random_hash, resource::RANDOM_HASH_SIZE, 1u << 4); break;
      case 'o': ok = bytes(adv.original_hash, FULL_HASH_SIZE, 1u << 5); break;
      case 'i': ok = number(adv.segment_index, 1u << 6); break;
      case 'l': ok = number(adv.total_segments, 1u << 7); break;
      case 'q':
        if (msgpack_is_nil(value)) {
          adv.request_id.reset();
          seen |= 1u << 8;
        } else {
          Bytes id;
          ok = bytes(id, TRUNCATED_HASH_SIZE, 1u << 8);
          adv.request_id = std::move(id);
        }
        break;
      case 'f': {
        std::uint64_t flags = 0;
        ok = number(flags, 1u << 9) && flags <= 0xff;
        adv.flags = static_cast<std::uint8_t>(flags);
        break;
      }
      case 'm': ok = bytes(adv.hashmap, 0, 1u << 10) && adv.hashmap.size() % resource::MAPHASH_LEN == 0; break;
      default: break;  // later versions add keys; they do not change these
    }
    if (!ok) return std::nullopt;
  }
  if (seen != (1u << 11) - 1) return std::nullopt;
  if (adv.transfer_size > resource::MAX_TRANSFER_SIZE) return std::nullopt;
  if (adv.segment_index < 1 || adv.total_segments < adv.segment_index) return std::nullopt;
  return adv;
}

}  // namespace meshlark::rns
