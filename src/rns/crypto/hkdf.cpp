#include "rns/crypto/hkdf.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "rns/crypto/hmac.h"
#include "rns/crypto/openssl_handles.h"

namespace meshlark::rns::crypto {

// Built on HmacSha256Key rather than OpenSSL's HKDF so that the pseudorandom
// key's pads are absorbed once for all the output blocks: stamp workblocks
// derive thousands of keys, and a KDF context per derivation costs three times
// the hashing.
void hkdf_sha256(std::span<std::uint8_t> out, ByteView ikm, ByteView salt, ByteView info) {
  constexpr std::size_t kHashLength = 32;
  if (out.empty()) detail::fail("HKDF output length must be positive");
  if (out.size() > 255 * kHashLength) detail::fail("HKDF output length too large");
  static const std::array<std::uint8_t, kHashLength> zero_salt{};

  // Extract: PRK = HMAC(salt, IKM).
  Sha256Digest prk;
  HmacSha256Key(salt.empty() ? ByteView(zero_salt) : salt).mac(ikm, prk);
  // Expand: T(i) = HMAC(PRK, T(i-1) || info || i), T(0) empty.
  HmacSha256Key expand(prk);
  Bytes input;
  input.reserve(kHashLength + info.size() + 1);
  Sha256Digest block;
  std::size_t written = 0;
  for (std::uint8_t i = 1; written < out.size(); ++i) {
    input.clear();
    if (i > 1) input.insert(input.end(), block.begin(), block.end());
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(i);
    expand.mac(input, block);
    const std::size_t take = std::min(kHashLength, out.size() - written);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(written));
    written += take;
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(input.data(), input.size());
}

Bytes hkdf_sha256(std::size_t length, ByteView ikm, ByteView salt, ByteView info) {
  if (length == 0) detail::fail("HKDF output length must be positive");
  Bytes out(length);
  hkdf_sha256(std::span<std::uint8_t>(out), ikm, salt, info);
  return out;
}

}  // namespace meshlark::rns::crypto
