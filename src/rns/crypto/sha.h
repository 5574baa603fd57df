// SHA-256 and SHA-512.
#pragma once

#include "rns/bytes.h"

namespace meshlark::rns::crypto {

Bytes sha256(ByteView data);
Bytes sha512(ByteView data);

}  // namespace meshlark::rns::crypto
