#include "rns/crypto/ed25519.h"

#include "rns/crypto/sodium_init.h"

namespace meshlark::rns::crypto {

using detail::ensure_sodium;

std::optional<Ed25519PublicKey> Ed25519PublicKey::from_bytes(ByteView raw) {
  if (raw.size() != ED25519_KEY_SIZE) return std::nullopt;
  return Ed25519PublicKey(Bytes(raw.begin(), raw.end()));
}

bool Ed25519PublicKey::verify(ByteView signature, ByteView message) const {
  static_assert(crypto_sign_BYTES == ED25519_SIGNATURE_SIZE && crypto_sign_PUBLICKEYBYTES == ED25519_KEY_SIZE);
  if (signature.size() != ED25519_SIGNATURE_SIZE) return false;
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), raw_.data()) == 0;
}

struct Ed25519PrivateKey::Secret {
  unsigned char key[crypto_sign_SECRETKEYBYTES];  // libsodium's form: seed, then public key
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { sodium_memzero(key, sizeof key); }
};

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  ensure_sodium();
  auto secret = std::make_shared<Secret>();
  Bytes pub(ED25519_KEY_SIZE);
  if (crypto_sign_keypair(pub.data(), secret->key) != 0) detail::fail("Ed25519 keygen");
  return Ed25519PrivateKey(std::move(secret), Ed25519PublicKey(std::move(pub)));
}

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::from_seed(ByteView seed) {
  static_assert(crypto_sign_SEEDBYTES == ED25519_KEY_SIZE);
  if (seed.size() != ED25519_KEY_SIZE) return std::nullopt;
  ensure_sodium();
  auto secret = std::make_shared<Secret>();
  Bytes pub(ED25519_KEY_SIZE);
  if (crypto_sign_seed_keypair(pub.data(), secret->key, seed.data()) != 0) detail::fail("Ed25519 key from seed");
  return Ed25519PrivateKey(std::move(secret), Ed25519PublicKey(std::move(pub)));
}

Bytes Ed25519PrivateKey::seed() const {
  Bytes out(ED25519_KEY_SIZE);
  crypto_sign_ed25519_sk_to_seed(out.data(), secret_->key);
  return out;
}

Bytes Ed25519PrivateKey::sign(ByteView message) const {
  Bytes signature(ED25519_SIGNATURE_SIZE);
  if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_->key) != 0) {
    detail::fail("Ed25519 sign");
  }
  return signature;
}

}  // namespace meshlark::rns::crypto
