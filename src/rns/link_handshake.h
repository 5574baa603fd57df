// The pieces of link establishment that are pure functions of their inputs:
// signalling bytes, the link id, the key derivation and the signed part of a
// link request proof. The link state machine (rns/link.h) puts them together.
#pragma once

#include <cstdint>
#include <optional>

#include "rns/bytes.h"
#include "rns/constants.h"
#include "rns/packet.h"

namespace meshlark::rns::link {

struct Signalling {
  std::uint32_t mtu = MTU;
  std::uint8_t mode = 0;
};

// 3 bytes: byte0 = mode << 5 | (mtu >> 16 & 0x1F), byte1 = mtu >> 8, byte2 = mtu.
Bytes signalling_bytes(std::uint32_t mtu, std::uint8_t mode);
// Reads 3 signalling bytes; nothing for another length.
std::optional<Signalling> parse_signalling(ByteView bytes);

// The link id of a LINKREQUEST: the truncated hash of its hashable part with
// any data beyond the 64 key bytes (the signalling) left out, so clamping or
// stripping the signalling in transit keeps the id.
Bytes link_id_of(const Packet& link_request);

// HKDF-SHA256(shared secret, salt = link id, no info), 64 bytes: the link's
// token key (signing half first, encryption half second).
Bytes derive_link_key(ByteView shared_secret, ByteView link_id);

// What the responder signs in its proof: link id || responder X25519 pub ||
// responder (destination identity) Ed25519 pub || signalling (may be empty).
Bytes proof_signed_data(ByteView link_id, ByteView responder_x25519, ByteView responder_ed25519, ByteView signalling);

}  // namespace meshlark::rns::link
