// HMAC-SHA256.
#pragma once

#include "rns/bytes.h"
#include "rns/crypto/sha256_prefix.h"

namespace meshlark::rns::crypto {

Bytes hmac_sha256(ByteView key, ByteView data);

// HMAC-SHA256 under one key for many messages: the key's inner and outer pads
// are absorbed once (RFC 2104), so a MAC costs the message and two digests of
// one block each. Like Sha256Prefix, one object serves one thread at a time.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(ByteView key);
  void mac(ByteView message, Sha256Digest& out);

 private:
  Sha256Prefix inner_;
  Sha256Prefix outer_;
};

// Constant-time comparison of two MACs of equal length.
bool equal_digests(ByteView a, ByteView b);

}  // namespace meshlark::rns::crypto
