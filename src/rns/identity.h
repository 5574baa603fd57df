// An identity: an X25519 key pair for encryption and an Ed25519 key pair for
// signatures, or only their public halves for an identity learned from an
// announce.
//
// public key  = X25519 pub(32) || Ed25519 pub(32)
// private key = X25519 priv(32) || Ed25519 seed(32)   (the identity file, byte for byte)
// hash        = truncated_hash(public key)
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rns/bytes.h"
#include "rns/crypto/ed25519.h"
#include "rns/crypto/x25519.h"

namespace meshlark::rns {

class Identity;
using IdentityRef = std::shared_ptr<const Identity>;

class Identity {
 public:
  // Fresh keys.
  static IdentityRef create();
  // From the 64 private-key bytes; nothing unless exactly 64 usable bytes.
  static IdentityRef from_private_key(ByteView private_key);
  // From the 64 public-key bytes; nothing unless exactly 64 usable bytes.
  static IdentityRef from_public_key(ByteView public_key);
  // Loads the reference's identity file (the 64 private-key bytes). Throws
  // std::runtime_error when it cannot be read or does not hold a key.
  static IdentityRef from_file(const std::filesystem::path& path);

  // Writes the 64 private-key bytes, readable by the owner only, replacing
  // the file atomically. Throws std::runtime_error on failure or when this
  // identity has no private key.
  void to_file(const std::filesystem::path& path) const;

  Bytes hash() const { return hash_; }
  std::string hexhash() const;
  const Bytes& public_key() const { return public_key_; }
  bool has_private_key() const { return x25519_private_.has_value(); }
  // Nothing for a public-only identity.
  std::optional<Bytes> private_key() const;

  // Requires has_private_key(); throws std::logic_error otherwise.
  Bytes sign(ByteView message) const;
  bool verify(ByteView signature, ByteView message) const;

  // Encryption for single packets: ephemeral X25519 pub(32) || token. The key
  // is HKDF(shared, salt = this identity's hash, 64 bytes). When a ratchet
  // public key is given it is the target instead of the identity's X25519 key.
  Bytes encrypt(ByteView plaintext, std::optional<ByteView> ratchet = std::nullopt) const;
  // Requires the private key. Tries each ratchet private key in order, then,
  // unless `enforce_ratchets`, the identity key. Nothing when none works.
  std::optional<Bytes> decrypt(ByteView ciphertext, const std::vector<Bytes>& ratchet_private_keys = {},
                               bool enforce_ratchets = false) const;

  const crypto::X25519PublicKey& encryption_public_key() const { return x25519_public_; }
  const crypto::Ed25519PublicKey& signing_public_key() const { return ed25519_public_; }

 private:
  Identity(crypto::X25519PublicKey x_pub, crypto::Ed25519PublicKey ed_pub,
           std::optional<crypto::X25519PrivateKey> x_priv, std::optional<crypto::Ed25519PrivateKey> ed_priv);
  std::optional<Bytes> decrypt_with(const crypto::X25519PrivateKey& key, ByteView peer, ByteView token) const;

  crypto::X25519PublicKey x25519_public_;
  crypto::Ed25519PublicKey ed25519_public_;
  std::optional<crypto::X25519PrivateKey> x25519_private_;
  std::optional<crypto::Ed25519PrivateKey> ed25519_private_;
  Bytes public_key_;
  Bytes hash_;
};

// SHA-256(ratchet public key)[0:10].
Bytes ratchet_id(ByteView ratchet_public_key);

}  // namespace meshlark::rns
