#include "rns/hash.h"

#include "rns/constants.h"
#include "rns/crypto/random.h"
#include "rns/crypto/sha.h"

namespace meshlark::rns {

Bytes full_hash(ByteView data) { return crypto::sha256(data); }

Bytes truncated_hash(ByteView data) {
  Bytes hash = crypto::sha256(data);
  hash.resize(TRUNCATED_HASH_SIZE);
  return hash;
}

Bytes random_hash() { return truncated_hash(crypto::random_bytes(TRUNCATED_HASH_SIZE)); }

Bytes name_hash(std::string_view full_name) {
  Bytes hash = crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(full_name.data()), full_name.size()));
  hash.resize(NAME_HASH_SIZE);
  return hash;
}

}  // namespace meshlark::rns
