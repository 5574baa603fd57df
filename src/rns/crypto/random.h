// Cryptographically secure random bytes.
#pragma once

#include <cstddef>

#include "rns/bytes.h"

namespace meshlark::rns::crypto {

// Throws std::runtime_error if the system's generator fails.
Bytes random_bytes(std::size_t count);

}  // namespace meshlark::rns::crypto
