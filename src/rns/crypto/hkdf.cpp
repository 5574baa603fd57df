#include "rns/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>

#include "rns/crypto/openssl_handles.h"

namespace meshlark::rns::crypto {

namespace {
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
}  // namespace

Bytes hkdf_sha256(std::size_t length, ByteView ikm, ByteView salt, ByteView info) {
  if (length == 0) detail::fail("HKDF output length must be positive");
  static const std::array<unsigned char, 32> zero_salt{};
  // Fetched once, not on every derivation.
  static const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) detail::fail("no HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) detail::fail("HKDF context");

  char digest[] = "SHA256";
  ByteView used_salt = salt.empty() ? ByteView(zero_salt) : salt;
  static unsigned char nothing = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        ikm.empty() ? &nothing : const_cast<unsigned char*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(used_salt.data()),
                                        used_salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        info.empty() ? &nothing : const_cast<unsigned char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) detail::fail("HKDF derive");
  return out;
}

}  // namespace meshlark::rns::crypto
