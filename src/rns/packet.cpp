#include "rns/packet.h"

#include <stdexcept>

#include "rns/constants.h"
#include "rns/hash.h"

namespace meshlark::rns {

namespace {
constexpr std::uint8_t IFAC_FLAG = 0x80;
}

std::uint8_t Packet::flags() const {
  return static_cast<std::uint8_t>(static_cast<unsigned>(header_type) << 6 | (context_flag ? 1u : 0u) << 5 |
                                   static_cast<unsigned>(transport_type) << 4 |
                                   static_cast<unsigned>(destination_type) << 2 | static_cast<unsigned>(packet_type));
}

Bytes Packet::pack() const {
  if (destination_hash.size() != TRUNCATED_HASH_SIZE) throw std::logic_error("destination hash must be 16 bytes");
  bool header_2 = header_type == HeaderType::header_2;
  if (header_2 != (transport_id.size() == TRUNCATED_HASH_SIZE) || (!header_2 && !transport_id.empty())) {
    throw std::logic_error("HEADER_2 packets, and only they, carry a 16-byte transport id");
  }
  Bytes raw;
  raw.reserve(HEADER_MAXSIZE + data.size());
  raw.push_back(flags());
  raw.push_back(hops);
  raw.insert(raw.end(), transport_id.begin(), transport_id.end());
  raw.insert(raw.end(), destination_hash.begin(), destination_hash.end());
  raw.push_back(context);
  raw.insert(raw.end(), data.begin(), data.end());
  return raw;
}

Bytes Packet::hashable_part() const {
  Bytes part;
  part.reserve(1 + destination_hash.size() + 1 + data.size());
  part.push_back(static_cast<std::uint8_t>(flags() & 0x0F));
  part.insert(part.end(), destination_hash.begin(), destination_hash.end());
  part.push_back(context);
  part.insert(part.end(), data.begin(), data.end());
  return part;
}

Bytes Packet::packet_hash() const { return full_hash(hashable_part()); }
Bytes Packet::truncated_packet_hash() const { return truncated_hash(hashable_part()); }

std::string describe(UnpackError error) {
  switch (error) {
    case UnpackError::too_short: return "shorter than a header";
    case UnpackError::ifac_set: return "IFAC flag set on an interface without IFAC";
    case UnpackError::hops_exceeded: return "hop count at or over the limit";
  }
  return "unknown";
}

UnpackResult unpack_packet(ByteView raw) {
  UnpackResult result;
  if (raw.size() < HEADER_MINSIZE) return result;
  std::uint8_t flags = raw[0];
  if (flags & IFAC_FLAG) {
    result.error = UnpackError::ifac_set;
    return result;
  }
  if (raw[1] >= MAX_HOPS) {
    result.error = UnpackError::hops_exceeded;
    return result;
  }
  Packet packet;
  packet.header_type = static_cast<HeaderType>(flags >> 6 & 0x01);
  packet.context_flag = (flags >> 5 & 0x01) != 0;
  packet.transport_type = static_cast<TransportType>(flags >> 4 & 0x01);
  packet.destination_type = static_cast<DestinationType>(flags >> 2 & 0x03);
  packet.packet_type = static_cast<PacketType>(flags & 0x03);
  packet.hops = raw[1];
  std::size_t offset = 2;
  if (packet.header_type == HeaderType::header_2) {
    if (raw.size() < HEADER_MAXSIZE) return result;
    packet.transport_id = slice(raw, offset, TRUNCATED_HASH_SIZE);
    offset += TRUNCATED_HASH_SIZE;
  }
  packet.destination_hash = slice(raw, offset, TRUNCATED_HASH_SIZE);
  offset += TRUNCATED_HASH_SIZE;
  packet.context = raw[offset++];
  packet.data.assign(raw.begin() + static_cast<std::ptrdiff_t>(offset), raw.end());
  result.packet = std::move(packet);
  return result;
}

}  // namespace meshlark::rns
