#include "rns/packet_filter.h"

namespace meshlark::rns {

PacketFilter::PacketFilter(std::size_t rotation) : rotation_(rotation) {}

bool PacketFilter::seen_or_add(ByteView packet_hash) {
  std::string key(packet_hash.begin(), packet_hash.end());
  if (current_.count(key) || previous_.count(key)) return true;
  if (current_.size() >= rotation_) {
    previous_ = std::move(current_);
    current_.clear();
  }
  current_.insert(std::move(key));
  return false;
}

bool PacketFilter::contains(ByteView packet_hash) const {
  std::string key(packet_hash.begin(), packet_hash.end());
  return current_.count(key) || previous_.count(key);
}

void PacketFilter::clear() {
  current_.clear();
  previous_.clear();
}

bool PacketFilter::exempt(const Packet& packet) {
  switch (packet.context) {
    case context::KEEPALIVE:
    case context::RESOURCE_REQ:
    case context::RESOURCE_PRF:
    case context::RESOURCE:
    case context::CACHE_REQUEST:
    case context::CHANNEL: return true;
    default: break;
  }
  if (packet.packet_type == PacketType::announce) return true;
  return packet.destination_type == DestinationType::plain && packet.packet_type == PacketType::data;
}

}  // namespace meshlark::rns
