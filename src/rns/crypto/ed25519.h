// Ed25519 signatures (RFC 8032) on raw 32-byte keys, on libsodium: the
// fastest Ed25519 here for signing, verifying and key generation alike (every
// announce is a verification, every link a key generation and a signature).
#pragma once

#include <memory>
#include <optional>

#include "rns/bytes.h"

namespace meshlark::rns::crypto {

constexpr std::size_t ED25519_KEY_SIZE = 32;
constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;

class Ed25519PublicKey {
 public:
  // Nothing unless `raw` is 32 bytes; whether they encode a usable point is
  // decided at verification.
  static std::optional<Ed25519PublicKey> from_bytes(ByteView raw);
  const Bytes& bytes() const { return raw_; }
  // Strict: besides bad signatures it rejects non-canonical encodings and
  // small-order keys and R points, which no honest signer produces.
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
  struct Secret;  // seed and public key, wiped when the last copy goes
  Ed25519PrivateKey(std::shared_ptr<const Secret> secret, Ed25519PublicKey pub)
      : secret_(std::move(secret)), public_(std::move(pub)) {}
  std::shared_ptr<const Secret> secret_;
  Ed25519PublicKey public_;
};

}  // namespace meshlark::rns::crypto
