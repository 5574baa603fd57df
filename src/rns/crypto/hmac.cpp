#include "rns/crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "rns/crypto/openssl_handles.h"

namespace meshlark::rns::crypto {

namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// Fetched once: EVP_Q_mac fetches the MAC and the digest again on every call,
// which costs more than the HMAC of a packet.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) detail::fail("no HMAC");
  return mac;
}

}  // namespace

Bytes hmac_sha256(ByteView key, ByteView data) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac_algorithm()));
  if (!ctx) detail::fail("HMAC context");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // A non-null key pointer even for an empty key.
  static const unsigned char empty = 0;
  const unsigned char* key_data = key.empty() ? &empty : key.data();
  Bytes out(32);
  std::size_t length = 0;
  if (EVP_MAC_init(ctx.get(), key_data, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1) {
    detail::fail("HMAC-SHA256");
  }
  out.resize(length);
  return out;
}

bool equal_digests(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace meshlark::rns::crypto
