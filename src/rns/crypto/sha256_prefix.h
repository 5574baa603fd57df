// SHA-256 over one fixed prefix followed by many different suffixes: the
// prefix is absorbed once and its state copied for each suffix, so a long
// prefix costs nothing per digest (proof-of-work searches, HMAC key pads).
#pragma once

#include <array>
#include <cstdint>

#include "rns/bytes.h"
#include "rns/crypto/openssl_handles.h"

namespace meshlark::rns::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256Prefix {
 public:
  Sha256Prefix();  // the empty prefix
  explicit Sha256Prefix(ByteView prefix);
  // Copies share nothing: give each thread its own copy.
  Sha256Prefix(const Sha256Prefix& other);
  Sha256Prefix& operator=(const Sha256Prefix& other);
  Sha256Prefix(Sha256Prefix&&) noexcept = default;
  Sha256Prefix& operator=(Sha256Prefix&&) noexcept = default;

  // Appends to the prefix.
  void absorb(ByteView more);
  // SHA-256(prefix || suffix). Uses this object's scratch state, so one
  // object serves one thread at a time.
  void digest(ByteView suffix, Sha256Digest& out);
  Sha256Digest digest(ByteView suffix);

 private:
  detail::MdCtxPtr prefix_;
  detail::MdCtxPtr scratch_;
};

}  // namespace meshlark::rns::crypto
