// AES-CBC with PKCS#7 padding; a 16-byte key selects AES-128, a 32-byte key AES-256.
#pragma once

#include <optional>

#include "rns/bytes.h"

namespace meshlark::rns::crypto {

constexpr std::size_t AES_BLOCK_SIZE = 16;

// Throws std::invalid_argument for a key or IV of the wrong size.
Bytes aes_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext);
// Nothing when the ciphertext is not whole blocks or the padding is invalid.
std::optional<Bytes> aes_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext);

}  // namespace meshlark::rns::crypto
