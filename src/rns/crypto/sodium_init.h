// libsodium must be initialised once before use; every wrapper on it calls this.
#pragma once

#include <sodium.h>

#include "rns/crypto/openssl_handles.h"

namespace meshlark::rns::crypto::detail {

inline void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) fail("libsodium initialisation");
}

}  // namespace meshlark::rns::crypto::detail
