// Ed25519 signatures (RFC 8032) on raw 32-byte keys.
#pragma once

#include <optional>

#include "rns/bytes.h"
#include "rns/crypto/openssl_handles.h"

namespace meshlark::rns::crypto {

constexpr std::size_t ED25519_KEY_SIZE = 32;
constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;

class Ed25519PublicKey {
 public:
  // Nothing unless `raw` is 32 bytes; whether they encode a usable point is
  // decided at verification.
  static std::optional<Ed25519PublicKey> from_bytes(ByteView raw);
  const Bytes& bytes() const { return raw_; }
  // Verification runs on libsodium, the fastest Ed25519 verifier here (every
  // announce is one). It is strict: besides bad signatures it rejects
  // non-canonical encodings and small-order keys and R points, which no honest
  // signer produces.
  bool verify(ByteView signature, ByteView message) const;

 private:
  friend class Ed25519PrivateKey;
  explicit Ed25519PublicKey(Bytes raw) : raw_(std::move(raw)) {}
  Bytes raw_;
};

class Ed25519PrivateKey {
 public:
  static Ed25519PrivateKey generate();
  // From a 32-byte RFC 8032 seed; nothing for another size.
  static std::optional<Ed25519PrivateKey> from_seed(ByteView seed);

  Bytes seed() const;
  const Ed25519PublicKey& public_key() const { return public_; }
  Bytes sign(ByteView message) const;

 private:
  Ed25519PrivateKey(detail::SharedPkey key, Ed25519PublicKey pub) : key_(std::move(key)), public_(std::move(pub)) {}
  static Ed25519PrivateKey wrap(EVP_PKEY* key);
  detail::SharedPkey key_;
  Ed25519PublicKey public_;
};

}  // namespace meshlark::rns::crypto
