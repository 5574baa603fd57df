// X25519 key agreement (RFC 7748) on raw 32-byte keys, on libsodium: a key
// pair and an exchange for every link, without OpenSSL's per-key object setup.
#pragma once

#include <memory>
#include <optional>

#include "rns/bytes.h"

namespace meshlark::rns::crypto {

constexpr std::size_t X25519_KEY_SIZE = 32;

class X25519PublicKey {
 public:
  // Nothing unless `raw` is 32 bytes. Only the bytes are kept: most public
  // keys (every announce carries one) are never used in an exchange.
  static std::optional<X25519PublicKey> from_bytes(ByteView raw);
  const Bytes& bytes() const { return raw_; }

 private:
  friend class X25519PrivateKey;
  explicit X25519PublicKey(Bytes raw) : raw_(std::move(raw)) {}
  Bytes raw_;
};

class X25519PrivateKey {
 public:
  static X25519PrivateKey generate();
  // Nothing unless `raw` is 32 bytes.
  static std::optional<X25519PrivateKey> from_bytes(ByteView raw);

  Bytes private_bytes() const;
  const X25519PublicKey& public_key() const { return public_; }
  // The 32-byte shared secret; nothing for a degenerate peer key (all-zero result).
  std::optional<Bytes> exchange(const X25519PublicKey& peer) const;

 private:
  struct Secret;  // the 32 private bytes, wiped when the last copy goes
  static X25519PrivateKey from_secret(std::shared_ptr<Secret> secret);
  X25519PrivateKey(std::shared_ptr<const Secret> secret, X25519PublicKey pub)
      : secret_(std::move(secret)), public_(std::move(pub)) {}
  std::shared_ptr<const Secret> secret_;
  X25519PublicKey public_;
};

}  // namespace meshlark::rns::crypto
