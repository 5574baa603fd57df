// SHA-256 over one fixed prefix followed by many different suffixes: the
// prefix is absorbed once and its state copied for each suffix, so a long
// prefix costs nothing per digest (proof-of-work searches, HMAC key pads).
//
// The state is a plain value of about a hundred bytes, copied per suffix
// without an allocation. OpenSSL 3 offers no such state except through its
// deprecated SHA256_* calls (an EVP digest context copy allocates and
// frees per copy, which costs a stamp search almost half its rate), so the
// compression function is our own: the x86 SHA extensions when the CPU has
// them, portable code otherwise, both checked against OpenSSL's one-shot
// SHA-256 in the tests. One-shot hashing of whole messages stays with
// OpenSSL (sha.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "rns/bytes.h"

namespace meshlark::rns::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256Prefix {
 public:
  Sha256Prefix();  // the empty prefix
  explicit Sha256Prefix(ByteView prefix);
  // A copy continues from the same prefix and shares nothing with the original.

  // Appends to the prefix.
  void absorb(ByteView more);
  // SHA-256(prefix || suffix). Leaves the prefix as it is, so any number of
  // threads may call it on one object.
  void digest(ByteView suffix, Sha256Digest& out) const;
  Sha256Digest digest(ByteView suffix) const;

 private:
  static constexpr std::size_t BLOCK = 64;
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, BLOCK> pending_{};  // bytes short of a whole block
  std::size_t pending_size_ = 0;
  std::uint64_t length_ = 0;  // bytes absorbed
};

namespace detail {
// The compression function over `count` whole 64-byte blocks. Exposed so
// the tests can hold each implementation to the other.
using Sha256Blocks = void (*)(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);
Sha256Blocks sha256_portable_blocks();
// Nothing when the CPU lacks the SHA extensions.
Sha256Blocks sha256_accelerated_blocks();
}  // namespace detail

}  // namespace meshlark::rns::crypto
