// De-duplication by packet hash: two rotating generations of hashes, so the
// memory stays bounded while recent packets are always remembered.
#pragma once

#include <string>
#include <unordered_set>

#include "rns/bytes.h"
#include "rns/packet.h"

namespace meshlark::rns {

class PacketFilter {
 public:
  explicit PacketFilter(std::size_t rotation);

  // True when the hash was seen before; otherwise remembers it.
  bool seen_or_add(ByteView packet_hash);
  bool contains(ByteView packet_hash) const;
  void clear();

  // Packets the filter never holds back: contexts whose repetitions are
  // legitimate (keepalives, resource parts and requests, channel data, cache
  // requests), PLAIN data (path requests are de-duplicated by their tag), and
  // announces (de-duplicated by their random hash in the path table).
  static bool exempt(const Packet& packet);

 private:
  std::size_t rotation_;
  std::unordered_set<std::string> current_;
  std::unordered_set<std::string> previous_;
};

}  // namespace meshlark::rns
