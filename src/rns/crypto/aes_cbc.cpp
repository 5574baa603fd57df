#include "rns/crypto/aes_cbc.h"

#include <stdexcept>

#include "rns/crypto/openssl_handles.h"

namespace meshlark::rns::crypto {

namespace {

const EVP_CIPHER* cipher_for(ByteView key, ByteView iv) {
  if (iv.size() != AES_BLOCK_SIZE) throw std::invalid_argument("AES-CBC IV must be 16 bytes");
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (key.size() == 16) return aes128;
  if (key.size() == 32) return aes256;
  throw std::invalid_argument("AES-CBC key must be 16 or 32 bytes");
}

std::optional<Bytes> run(bool encrypt, ByteView key, ByteView iv, ByteView input) {
  const EVP_CIPHER* cipher = cipher_for(key, iv);
  if (cipher == nullptr) detail::fail("no AES-CBC");
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1) {
    detail::fail("AES-CBC init");
  }
  Bytes out(input.size() + AES_BLOCK_SIZE);
  int written = 0;
  int final_written = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1) {
    if (encrypt) detail::fail("AES-CBC update");
    return std::nullopt;
  }
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
    if (encrypt) detail::fail("AES-CBC final");
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

}  // namespace

Bytes aes_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext) { return *run(true, key, iv, plaintext); }

std::optional<Bytes> aes_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  if (ciphertext.empty() || ciphertext.size() % AES_BLOCK_SIZE != 0) return std::nullopt;
  return run(false, key, iv, ciphertext);
}

}  // namespace meshlark::rns::crypto
