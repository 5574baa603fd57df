#include "rns/announce_stamp.h"

#include <algorithm>
#include <stdexcept>

#include "rns/network_stamp.h"

namespace meshlark::rns {

namespace {
constexpr std::uint8_t RESERVED_BIT = 0x80;  // of the link cost's integer byte
}

Bytes destination_stamp_material(ByteView destination_hash, ByteView public_key, ByteView name_hash) {
  return concat(destination_hash, public_key, name_hash);
}

Bytes announce_stamp_trailer(ByteView stamp, int link_cost_fp) {
  if (stamp.size() != NETWORK_STAMP_SIZE) throw std::invalid_argument("a destination stamp is 14 bytes");
  const int cost = std::clamp(link_cost_fp, 0, cost_to_fp(LINK_STAMP_COST_CAP));
  const auto cost_bytes = fp_to_bytes(cost);
  Bytes trailer{STAMP_EXTENSION_MARKER, 0x00};
  trailer.insert(trailer.end(), stamp.begin(), stamp.end());
  trailer.push_back(cost_bytes[1]);  // fraction first in the trailer
  trailer.push_back(cost_bytes[0]);
  return trailer;
}

AnnounceStamp examine_announce_stamp(const Announce& announce, int required_cost_fp) {
  AnnounceStamp result;
  result.app_data = announce.app_data;
  if (!announce.app_data || announce.app_data->size() < ANNOUNCE_STAMP_TRAILER_SIZE) return result;
  const Bytes& app_data = *announce.app_data;
  const std::size_t at = app_data.size() - ANNOUNCE_STAMP_TRAILER_SIZE;
  const std::uint8_t fraction = app_data[at + 16];
  const std::uint8_t integer_part = app_data[at + 17];
  if (app_data[at] != STAMP_EXTENSION_MARKER || (integer_part & RESERVED_BIT)) return result;
  const int link_cost = fp_from_bytes(integer_part, fraction);
  if (link_cost > STAMP_FP_MAX) return result;

  result.stamped = true;
  const ByteView stamp = ByteView(app_data).subspan(at + 2, NETWORK_STAMP_SIZE);
  const StampProduct product = detached_stamp_product(
      destination_stamp_material(announce.destination_hash, announce.public_key, announce.name_hash), stamp);
  result.value_fp = product_value_fp(product);
  result.meets_cost = product_meets(product, target_from_fp(std::clamp(required_cost_fp, 0, STAMP_FP_MAX)));
  if (result.meets_cost) result.link_cost_fp = link_cost;
  if (at == 0) {
    result.app_data.reset();
  } else {
    result.app_data = Bytes(app_data.begin(), app_data.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return result;
}

}  // namespace meshlark::rns
