#include "rns/crypto/random.h"

#include <openssl/rand.h>

#include "rns/crypto/openssl_handles.h"

namespace meshlark::rns::crypto {

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) detail::fail("RAND_bytes");
  return out;
}

}  // namespace meshlark::rns::crypto
