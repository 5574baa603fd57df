#include "rns/crypto/sha.h"

#include "rns/crypto/openssl_handles.h"

namespace meshlark::rns::crypto {

namespace {

// Fetched once: the implicit fetch behind EVP_sha256() costs more than
// hashing a short message.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) detail::fail(std::string("no digest ") + name);
  return md;
}

Bytes digest(const EVP_MD* md, ByteView data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) {
    detail::fail("EVP_Digest");
  }
  out.resize(length);
  return out;
}

}  // namespace

Bytes sha256(ByteView data) {
  static const EVP_MD* md = fetched("SHA256");
  return digest(md, data);
}

Bytes sha512(ByteView data) {
  static const EVP_MD* md = fetched("SHA512");
  return digest(md, data);
}

}  // namespace meshlark::rns::crypto
