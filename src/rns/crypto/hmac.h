// HMAC-SHA256.
#pragma once

#include "rns/bytes.h"

namespace meshlark::rns::crypto {

Bytes hmac_sha256(ByteView key, ByteView data);

// Constant-time comparison of two MACs of equal length.
bool equal_digests(ByteView a, ByteView b);

}  // namespace meshlark::rns::crypto
