// The hashes the protocol is built from.
#pragma once

#include <string_view>

#include "rns/bytes.h"

namespace meshlark::rns {

// SHA-256, 32 bytes.
Bytes full_hash(ByteView data);
// The first 16 bytes of SHA-256.
Bytes truncated_hash(ByteView data);
// The truncated hash of 16 fresh random bytes.
Bytes random_hash();
// SHA-256 of the UTF-8 name ("app.aspect1.aspect2"), first 10 bytes.
Bytes name_hash(std::string_view full_name);

}  // namespace meshlark::rns
