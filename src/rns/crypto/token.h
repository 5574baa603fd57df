// The Token format: AES-CBC with PKCS#7, then HMAC-SHA256 over IV and
// ciphertext. Layout: iv(16) || ciphertext || hmac(32). No version byte and
// no timestamp (unlike Fernet).
//
// A 64-byte key is signing_key(32) || encryption_key(32) with AES-256-CBC;
// a 32-byte key is 16 || 16 with AES-128-CBC.
#pragma once

#include <optional>

#include "rns/bytes.h"

namespace meshlark::rns::crypto {

constexpr std::size_t TOKEN_IV_SIZE = 16;
constexpr std::size_t TOKEN_HMAC_SIZE = 32;
constexpr std::size_t TOKEN_OVERHEAD = TOKEN_IV_SIZE + TOKEN_HMAC_SIZE;

class Token {
 public:
  // Throws std::invalid_argument unless the key is 32 or 64 bytes.
  explicit Token(ByteView key);

  Bytes encrypt(ByteView plaintext) const;
  // With a given IV, for known-answer tests only.
  Bytes encrypt_with_iv(ByteView plaintext, ByteView iv) const;
  // Nothing when the token is too short, its HMAC does not match or the
  // padding is invalid. The HMAC is checked before anything is decrypted.
  std::optional<Bytes> decrypt(ByteView token) const;

  // Size of the token for a plaintext of `length` bytes.
  static std::size_t token_size(std::size_t length) { return TOKEN_OVERHEAD + (length / 16 + 1) * 16; }

 private:
  Bytes signing_key_;
  Bytes encryption_key_;
};

}  // namespace meshlark::rns::crypto
