#include "rns/crypto/ed25519.h"

#include <sodium.h>

namespace meshlark::rns::crypto {
namespace {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) detail::fail("libsodium initialisation");
}

}  // namespace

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

Ed25519PrivateKey Ed25519PrivateKey::wrap(EVP_PKEY* key) {
  auto shared = detail::share(key);
  Bytes pub(ED25519_KEY_SIZE);
  std::size_t length = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &length) != 1 || length != ED25519_KEY_SIZE) {
    detail::fail("Ed25519 public key");
  }
  return Ed25519PrivateKey(shared, Ed25519PublicKey(std::move(pub)));
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) detail::fail("Ed25519 keygen");
  return wrap(key);
}

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::from_seed(ByteView seed) {
  if (seed.size() != ED25519_KEY_SIZE) return std::nullopt;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) return std::nullopt;
  return wrap(key);
}

Bytes Ed25519PrivateKey::seed() const {
  Bytes out(ED25519_KEY_SIZE);
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &length) != 1) detail::fail("Ed25519 seed");
  return out;
}

Bytes Ed25519PrivateKey::sign(ByteView message) const {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) != 1) {
    detail::fail("Ed25519 sign init");
  }
  Bytes signature(ED25519_SIGNATURE_SIZE);
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1) {
    detail::fail("Ed25519 sign");
  }
  return signature;
}

}  // namespace meshlark::rns::crypto
