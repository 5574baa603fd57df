#include "rns/crypto/x25519.h"

#include <openssl/crypto.h>

#include "rns/crypto/random.h"

namespace meshlark::rns::crypto {

std::optional<X25519PublicKey> X25519PublicKey::from_bytes(ByteView raw) {
  if (raw.size() != X25519_KEY_SIZE) return std::nullopt;
  return X25519PublicKey(Bytes(raw.begin(), raw.end()));
}

X25519PrivateKey X25519PrivateKey::wrap(EVP_PKEY* key) {
  auto shared = detail::share(key);
  Bytes pub(X25519_KEY_SIZE);
  std::size_t length = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &length) != 1 || length != X25519_KEY_SIZE) {
    detail::fail("X25519 public key");
  }
  return X25519PrivateKey(shared, X25519PublicKey(std::move(pub)));
}

// An X25519 private key is any 32 random bytes (clamped where it is used);
// building it from them skips the key generator's algorithm fetch, which
// costs more than the key.
X25519PrivateKey X25519PrivateKey::generate() {
  Bytes raw = random_bytes(X25519_KEY_SIZE);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
  OPENSSL_cleanse(raw.data(), raw.size());
  if (key == nullptr) detail::fail("X25519 keygen");
  return wrap(key);
}

std::optional<X25519PrivateKey> X25519PrivateKey::from_bytes(ByteView raw) {
  if (raw.size() != X25519_KEY_SIZE) return std::nullopt;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
  if (key == nullptr) return std::nullopt;
  return wrap(key);
}

Bytes X25519PrivateKey::private_bytes() const {
  Bytes out(X25519_KEY_SIZE);
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &length) != 1) detail::fail("X25519 private key");
  return out;
}

std::optional<Bytes> X25519PrivateKey::exchange(const X25519PublicKey& peer) const {
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) detail::fail("X25519 derive init");
  detail::SharedPkey peer_key = detail::share(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.raw_.data(), peer.raw_.size()));
  if (!peer_key) return std::nullopt;
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer_key.get(), 0) != 1) return std::nullopt;
  Bytes secret(X25519_KEY_SIZE);
  std::size_t length = secret.size();
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != X25519_KEY_SIZE) {
    return std::nullopt;
  }
  return secret;
}

}  // namespace meshlark::rns::crypto
