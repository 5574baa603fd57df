// Known-answer material shared by the stack's unit tests: the reference's
// fixed identities and the vectors derived from them.
#pragma once

#include <string>
#include <string_view>

#include "rns/bytes.h"

namespace meshlark::rns::testing {

// Hex to bytes; spaces and line breaks are ignored. Aborts the test binary on bad hex.
Bytes hex(std::string_view text);

// The reference's fixed test identities (private key, identity hash).
struct FixedIdentity {
  const char* private_key;
  const char* hash;
};
extern const FixedIdentity FIXED_IDENTITIES[5];

// ID0 = FIXED_IDENTITIES[0].
extern const char* const ID0_PUBLIC_KEY;

}  // namespace meshlark::rns::testing
