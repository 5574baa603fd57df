// Shared helpers of the LXMF tests: hex literals and the two fixed
// identities of the reference vectors.
#pragma once

#include <stdexcept>
#include <string_view>

#include "rns/bytes.h"
#include "rns/identity.h"

namespace meshlark::lxmf::testing {

inline rns::Bytes hex(std::string_view text) {
  rns::Bytes out;
  if (!rns::from_hex(text, out)) throw std::invalid_argument("bad hex in test");
  return out;
}

// Private keys 0x00..0x3f (A) and 0x40..0x7f (B), as in the protocol notes.
inline rns::IdentityRef identity_a() {
  rns::Bytes key(64);
  for (int i = 0; i < 64; ++i) key[i] = static_cast<std::uint8_t>(i);
  return rns::Identity::from_private_key(key);
}
inline rns::IdentityRef identity_b() {
  rns::Bytes key(64);
  for (int i = 0; i < 64; ++i) key[i] = static_cast<std::uint8_t>(64 + i);
  return rns::Identity::from_private_key(key);
}
constexpr std::string_view DELIVERY_A = "fae321c442e3c9bdcd7a3e79d850e03c";
constexpr std::string_view DELIVERY_B = "cf0b2a4a8d2a0b6978b71290da7cc80e";

}  // namespace meshlark::lxmf::testing
