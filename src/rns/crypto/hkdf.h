// HKDF with HMAC-SHA256 (RFC 5869).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rns/bytes.h"

namespace meshlark::rns::crypto {

// An empty salt means 32 zero bytes, as RFC 5869 prescribes.
Bytes hkdf_sha256(std::size_t length, ByteView ikm, ByteView salt, ByteView info = {});
// The same, written into `out` (its size is the length, at most 255 * 32 bytes).
void hkdf_sha256(std::span<std::uint8_t> out, ByteView ikm, ByteView salt, ByteView info = {});

}  // namespace meshlark::rns::crypto
