#include "rns/crypto/token.h"

#include <stdexcept>

#include "rns/crypto/aes_cbc.h"
#include "rns/crypto/hmac.h"
#include "rns/crypto/random.h"

namespace meshlark::rns::crypto {

Token::Token(ByteView key) {
  if (key.size() != 32 && key.size() != 64) throw std::invalid_argument("Token key must be 32 or 64 bytes");
  std::size_t half = key.size() / 2;
  signing_key_.assign(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(half));
  encryption_key_.assign(key.begin() + static_cast<std::ptrdiff_t>(half), key.end());
}

Bytes Token::encrypt(ByteView plaintext) const { return encrypt_with_iv(plaintext, random_bytes(TOKEN_IV_SIZE)); }

Bytes Token::encrypt_with_iv(ByteView plaintext, ByteView iv) const {
  Bytes ciphertext = aes_cbc_encrypt(encryption_key_, iv, plaintext);
  Bytes signed_part = concat(iv, ciphertext);
  Bytes mac = hmac_sha256(signing_key_, signed_part);
  return concat(signed_part, mac);
}

std::optional<Bytes> Token::decrypt(ByteView token) const {
  if (token.size() < TOKEN_OVERHEAD + AES_BLOCK_SIZE) return std::nullopt;
  ByteView signed_part = token.first(token.size() - TOKEN_HMAC_SIZE);
  ByteView mac = token.last(TOKEN_HMAC_SIZE);
  if (!equal_digests(hmac_sha256(signing_key_, signed_part), mac)) return std::nullopt;
  return aes_cbc_decrypt(encryption_key_, signed_part.first(TOKEN_IV_SIZE), signed_part.subspan(TOKEN_IV_SIZE));
}

}  // namespace meshlark::rns::crypto
