#include "rns/path_request.h"

#include <stdexcept>

#include "rns/constants.h"
#include "rns/destination.h"
#include "rns/hash.h"

namespace meshlark::rns {

const Bytes& path_request_destination() {
  static const Bytes hash = destination_hash(name_hash("rnstransport.path.request"), {});
  return hash;
}

Packet build_path_request(ByteView destination, Bytes tag) {
  if (destination.size() != TRUNCATED_HASH_SIZE) throw std::invalid_argument("destination hash must be 16 bytes");
  if (tag.empty()) tag = random_hash();
  Packet packet;
  packet.packet_type = PacketType::data;
  packet.destination_type = DestinationType::plain;
  packet.destination_hash = path_request_destination();
  packet.data = concat(destination, tag);
  return packet;
}

std::optional<PathRequest> parse_path_request(ByteView data) {
  constexpr std::size_t H = TRUNCATED_HASH_SIZE;
  if (data.size() <= H) return std::nullopt;  // too short, or tagless
  PathRequest request;
  request.destination_hash = slice(data, 0, H);
  ByteView tag;
  if (data.size() > 2 * H) {
    request.transport_id = slice(data, H, H);
    tag = data.subspan(2 * H);
  } else {
    tag = data.subspan(H);
  }
  if (tag.size() > H) tag = tag.first(H);
  request.tag.assign(tag.begin(), tag.end());
  return request;
}

}  // namespace meshlark::rns
