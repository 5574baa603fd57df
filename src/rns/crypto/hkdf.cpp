#include "rns/crypto/hkdf.h"

#include <algorithm>
#include <array>

#include "rns/crypto/hmac.h"
#include "rns/crypto/openssl_handles.h"

namespace meshlark::rns::crypto {

namespace {
constexpr std::size_t HKDF_HASH_SIZE = 32;
constexpr std::size_t HKDF_MAX_BLOCKS = 255;  // the one-byte block counter
}  // namespace

// Built on HmacSha256 rather than OpenSSL's HKDF: the key pads are absorbed
// once per key, where an EVP_KDF derivation sets up a MAC context per block,
// and stamp workblocks run a thousand derivations per message.
void hkdf_sha256(std::span<std::uint8_t> out, ByteView ikm, ByteView salt, ByteView info) {
  if (out.empty() || out.size() > HKDF_MAX_BLOCKS * HKDF_HASH_SIZE) {
    detail::fail("HKDF output length must be 1 to 8160 bytes");
  }
  static const std::array<std::uint8_t, HKDF_HASH_SIZE> zero_salt{};
  // Extract: PRK = HMAC(salt, IKM).
  const Sha256Digest prk = HmacSha256(salt.empty() ? ByteView(zero_salt) : salt).mac(ikm);
  // Expand: T(i) = HMAC(PRK, T(i-1) || info || i), T(0) empty.
  const HmacSha256 expand(prk);
  Bytes input;
  input.reserve(HKDF_HASH_SIZE + info.size() + 1);
  Sha256Digest block{};
  std::size_t written = 0;
  for (std::size_t i = 1; written < out.size(); ++i) {
    input.clear();
    if (i > 1) input.insert(input.end(), block.begin(), block.end());
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(static_cast<std::uint8_t>(i));
    expand.mac(input, block);
    const std::size_t take = std::min(HKDF_HASH_SIZE, out.size() - written);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(written));
    written += take;
  }
}

Bytes hkdf_sha256(std::size_t length, ByteView ikm, ByteView salt, ByteView info) {
  Bytes out(length);
  hkdf_sha256(std::span<std::uint8_t>(out), ikm, salt, info);
  return out;
}

}  // namespace meshlark::rns::crypto
