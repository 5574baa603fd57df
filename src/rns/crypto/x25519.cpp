#include "rns/crypto/x25519.h"

#include <algorithm>

#include "rns/crypto/sodium_init.h"

namespace meshlark::rns::crypto {

static_assert(crypto_scalarmult_BYTES == X25519_KEY_SIZE && crypto_scalarmult_SCALARBYTES == X25519_KEY_SIZE);

struct X25519PrivateKey::Secret {
  unsigned char key[X25519_KEY_SIZE];
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { sodium_memzero(key, sizeof key); }
};

std::optional<X25519PublicKey> X25519PublicKey::from_bytes(ByteView raw) {
  if (raw.size() != X25519_KEY_SIZE) return std::nullopt;
  return X25519PublicKey(Bytes(raw.begin(), raw.end()));
}

X25519PrivateKey X25519PrivateKey::from_secret(std::shared_ptr<Secret> secret) {
  Bytes pub(X25519_KEY_SIZE);
  if (crypto_scalarmult_base(pub.data(), secret->key) != 0) detail::fail("X25519 public key");
  return X25519PrivateKey(std::move(secret), X25519PublicKey(std::move(pub)));
}

// Any 32 random bytes are a private key; they are clamped where they are used.
X25519PrivateKey X25519PrivateKey::generate() {
  detail::ensure_sodium();
  auto secret = std::make_shared<Secret>();
  randombytes_buf(secret->key, sizeof secret->key);
  return from_secret(std::move(secret));
}

std::optional<X25519PrivateKey> X25519PrivateKey::from_bytes(ByteView raw) {
  if (raw.size() != X25519_KEY_SIZE) return std::nullopt;
  detail::ensure_sodium();
  auto secret = std::make_shared<Secret>();
  std::copy(raw.begin(), raw.end(), secret->key);
  return from_secret(std::move(secret));
}

Bytes X25519PrivateKey::private_bytes() const { return Bytes(secret_->key, secret_->key + X25519_KEY_SIZE); }

std::optional<Bytes> X25519PrivateKey::exchange(const X25519PublicKey& peer) const {
  Bytes secret(X25519_KEY_SIZE);
  // libsodium refuses a result of all zeros (a peer key of small order).
  if (crypto_scalarmult(secret.data(), secret_->key, peer.bytes().data()) != 0) return std::nullopt;
  return secret;
}

}  // namespace meshlark::rns::crypto
