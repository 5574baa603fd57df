#include "rns/link_handshake.h"

#include "rns/crypto/hkdf.h"
#include "rns/hash.h"
#include "rns/link_constants.h"

namespace meshlark::rns::link {

Bytes signalling_bytes(std::uint32_t mtu, std::uint8_t mode) {
  std::uint32_t value = (mtu & MTU_BYTEMASK) | (static_cast<std::uint32_t>(mode << 5 & MODE_BYTEMASK) << 16);
  return Bytes{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
               static_cast<std::uint8_t>(value)};
}

std::optional<Signalling> parse_signalling(ByteView bytes) {
  if (bytes.size() != SIGNALLING_SIZE) return std::nullopt;
  std::uint32_t value =
      static_cast<std::uint32_t>(bytes[0]) << 16 | static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[2];
  return Signalling{value & MTU_BYTEMASK, static_cast<std::uint8_t>(bytes[0] >> 5)};
}

Bytes link_id_of(const Packet& link_request) {
  Bytes hashable = link_request.hashable_part();
  if (link_request.data.size() > ECPUBSIZE) hashable.resize(hashable.size() - (link_request.data.size() - ECPUBSIZE));
  return truncated_hash(hashable);
}

Bytes derive_link_key(ByteView shared_secret, ByteView link_id) {
  return crypto::hkdf_sha256(DERIVED_KEY_SIZE, shared_secret, link_id);
}

Bytes proof_signed_data(ByteView link_id, ByteView responder_x25519, ByteView responder_ed25519, ByteView signalling) {
  return concat(link_id, responder_x25519, responder_ed25519, signalling);
}

}  // namespace meshlark::rns::link
