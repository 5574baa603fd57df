// What a resource needs from the link it travels on. The link implements it;
// tests implement it with a recording stand-in. Resources call it while the
// link's lock is held, so implementations must not lock the link again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rns/bytes.h"
#include "rns/packet.h"

namespace meshlark::rns {

class ResourceIO {
 public:
  virtual ~ResourceIO() = default;
  // Sends one packet to the link. Its payload is encrypted with the link key,
  // except for the contexts that travel in the clear (RESOURCE parts, CACHE_REQUEST,
  // and PROOF packets). Returns the packet's raw size, or 0 when nothing was sent.
  virtual std::size_t send_packet(PacketType type, std::uint8_t context, ByteView payload) = 0;
  // The packet hash a packet with these fields would have on this link.
  virtual Bytes packet_hash(PacketType type, std::uint8_t context, ByteView payload) const = 0;
  virtual Bytes encrypt(ByteView plaintext) const = 0;
  virtual std::optional<Bytes> decrypt(ByteView token) const = 0;
  virtual double link_rtt() const = 0;
  // False once the link is closing or closed: no more packets should go out.
  virtual bool active() const = 0;
};

}  // namespace meshlark::rns
