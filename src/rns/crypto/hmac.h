// HMAC-SHA256.
#pragma once

#include "rns/bytes.h"
#include "rns/crypto/sha256_prefix.h"

namespace meshlark::rns::crypto {

Bytes hmac_sha256(ByteView key, ByteView data);

// Constant-time comparison of two MACs of equal length.
bool equal_digests(ByteView a, ByteView b);

// HMAC-SHA256 under one key for many messages: the key's inner and outer
// pads are absorbed once, so each MAC costs the message's blocks and two
// short finals (HKDF expansion, proof-of-work workblocks). A plain value:
// copies share nothing, and mac() leaves the object as it is.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);

  void mac(ByteView message, Sha256Digest& out) const;
  Sha256Digest mac(ByteView message) const;

 private:
  Sha256Prefix inner_;  // after key ^ ipad
  Sha256Prefix outer_;  // after key ^ opad
};

}  // namespace meshlark::rns::crypto
