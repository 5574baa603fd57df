#include "rns/crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "rns/crypto/openssl_handles.h"

namespace meshlark::rns::crypto {

Bytes hmac_sha256(ByteView key, ByteView data) {
  Bytes out(32);
  std::size_t length = 0;
  // EVP_Q_mac needs a non-null key pointer even for an empty key.
  static const unsigned char empty = 0;
  const unsigned char* key_data = key.empty() ? &empty : key.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_data, key.size(), data.data(),
                data.size(), out.data(), out.size(), &length) == nullptr) {
    detail::fail("HMAC-SHA256");
  }
  out.resize(length);
  return out;
}

bool equal_digests(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace meshlark::rns::crypto
