// Announces: a destination makes its public key and app data known.
//
// data (no ratchet, context flag 0):
//   public key 64 | name hash 10 | random hash 10 | signature 64 | app data...
// data (ratchet, context flag 1):
//   public key 64 | name hash 10 | random hash 10 | ratchet 32 | signature 64 | app data...
//
// signature = Ed25519(destination hash || public key || name hash ||
//                     random hash || [ratchet] || [app data])
// random hash = random(5) || uint40_be(emission second)
// No bytes after the signature means no app data (absent, not empty).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rns/bytes.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/packet.h"

namespace meshlark::rns {

struct Announce {
  Bytes destination_hash;
  Bytes public_key;
  Bytes name_hash;
  Bytes random_hash;
  std::optional<Bytes> ratchet;
  Bytes signature;
  std::optional<Bytes> app_data;

  // The emission time: the last 5 bytes of the random hash, in Unix seconds.
  std::uint64_t emission_time() const;
  Bytes signed_data() const;
};

enum class AnnounceStatus {
  valid,
  not_an_announce,  // wrong packet type
  not_single,       // PLAIN, GROUP and LINK announces are invalid
  truncated,        // shorter than its fixed fields
  bad_key,          // the public key is not a usable key pair
  bad_signature,
  hash_mismatch,  // destination hash is not H(name hash || identity hash)
};
std::string describe(AnnounceStatus status);

struct ParsedAnnounce {
  AnnounceStatus status = AnnounceStatus::truncated;
  Announce announce;     // filled when the layout parsed (status other than the first three)
  IdentityRef identity;  // the announced identity, when status is valid
};

// Splits the fields without checking the signature.
ParsedAnnounce parse_announce(const Packet& packet);
// Splits the fields and checks signature and destination hash.
ParsedAnnounce validate_announce(const Packet& packet);

struct AnnounceOptions {
  std::optional<Bytes> app_data;
  std::optional<Bytes> ratchet;        // 32-byte X25519 public key
  std::optional<Bytes> random_hash;    // for known-answer tests; fresh otherwise
  std::uint64_t emission_time = 0;     // Unix seconds, used when random_hash is absent
  bool path_response = false;          // context PATH_RESPONSE instead of NONE
  std::optional<Bytes> stamp_trailer;  // signed and sent after the app data (announce_stamp.h)
};

// A HEADER_1 broadcast announce for `destination`, whose identity must hold
// the private key. Throws std::invalid_argument otherwise.
Packet build_announce(const Destination& destination, const AnnounceOptions& options);

}  // namespace meshlark::rns
