// Wire facts and timers of resources (bulk transfers over a link).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rns/constants.h"
#include "rns/link_constants.h"

namespace meshlark::rns::resource {

// Map hash of part i = SHA-256(part_i || random hash r)[0:4].
constexpr std::size_t MAPHASH_LEN = 4;
// The random prefix of the encrypted stream and the resource random hash r.
constexpr std::size_t RANDOM_HASH_SIZE = 4;
// A segment carries at most this much data (fits 3 bytes).
constexpr std::size_t MAX_EFFICIENT_SIZE = 1024 * 1024 - 1;
constexpr std::size_t METADATA_MAX_SIZE = 16 * 1024 * 1024 - 1;
// Data larger than this is sent uncompressed; decompression is capped here.
constexpr std::size_t AUTO_COMPRESS_MAX_SIZE = 64 * 1024 * 1024;
// Receivers drop advertisements of a larger transfer size.
constexpr std::size_t MAX_TRANSFER_SIZE = 3 * MAX_EFFICIENT_SIZE;
// The most a segment's encrypted stream adds to its data: the random prefix,
// the token's IV and HMAC, and up to one block of padding. (A sender only
// compresses when that makes the data smaller.)
constexpr std::size_t STREAM_OVERHEAD = RANDOM_HASH_SIZE + TOKEN_OVERHEAD + 16;

// Map hashes per advertisement or hashmap update: fixed by the 500-byte
// link MDU, whatever the link's own MTU.
constexpr std::size_t ADVERTISEMENT_OVERHEAD = 134;
constexpr std::size_t HASHMAP_MAX_LEN = (link::MDU - ADVERTISEMENT_OVERHEAD) / MAPHASH_LEN;  // 74

// Part size on a link of MTU m: m - HEADER_MAXSIZE - IFAC_MIN_SIZE (464 at 500).
constexpr std::size_t sdu_for_mtu(std::size_t mtu) { return mtu - HEADER_MAXSIZE - IFAC_MIN_SIZE; }

// Advertisement flags (key "f").
constexpr std::uint8_t FLAG_ENCRYPTED = 0x01;
constexpr std::uint8_t FLAG_COMPRESSED = 0x02;
constexpr std::uint8_t FLAG_SPLIT = 0x04;
constexpr std::uint8_t FLAG_IS_REQUEST = 0x08;
constexpr std::uint8_t FLAG_IS_RESPONSE = 0x10;
constexpr std::uint8_t FLAG_HAS_METADATA = 0x20;

// Part request (RESOURCE_REQ) plaintext:
//   exhausted(1) || [last map hash(4) when exhausted] || resource hash(32) || map hashes(4 each)
constexpr std::uint8_t HASHMAP_IS_NOT_EXHAUSTED = 0x00;
constexpr std::uint8_t HASHMAP_IS_EXHAUSTED = 0xFF;

// Windowing.
constexpr std::size_t WINDOW = 4;
constexpr std::size_t WINDOW_MIN = 2;
constexpr std::size_t WINDOW_MAX_SLOW = 10;
constexpr std::size_t WINDOW_MAX_VERY_SLOW = 4;
constexpr std::size_t WINDOW_MAX_FAST = 75;
constexpr std::size_t WINDOW_MAX = WINDOW_MAX_FAST;
constexpr std::size_t WINDOW_FLEXIBILITY = 4;
constexpr std::size_t FAST_RATE_THRESHOLD = WINDOW_MAX_SLOW - WINDOW - 2;  // rounds
constexpr std::size_t VERY_SLOW_RATE_THRESHOLD = 2;                        // rounds
constexpr double RATE_FAST = 50'000.0 / 8;                                 // bytes per second
constexpr double RATE_VERY_SLOW = 2'000.0 / 8;                             // bytes per second
// A map hash may not repeat within this many consecutive parts.
constexpr std::size_t COLLISION_GUARD_SIZE = 2 * WINDOW_MAX + HASHMAP_MAX_LEN;  // 224

// A resource's state, with the reference's numbering.
enum class Status : std::uint8_t {
  none = 0,
  queued = 1,
  advertised = 2,
  transferring = 3,
  awaiting_proof = 4,
  assembling = 5,
  complete = 6,
  failed = 7,
  corrupt = 8,
  rejected = 9,
};
inline const char* describe(Status status) {
  switch (status) {
    case Status::none: return "none";
    case Status::queued: return "queued";
    case Status::advertised: return "advertised";
    case Status::transferring: return "transferring";
    case Status::awaiting_proof: return "awaiting proof";
    case Status::assembling: return "assembling";
    case Status::complete: return "complete";
    case Status::failed: return "failed";
    case Status::corrupt: return "corrupt";
    case Status::rejected: return "rejected";
  }
  return "?";
}

// ---- Policy: timers and retries, the reference's values ----
constexpr double PART_TIMEOUT_FACTOR = 4.0;
constexpr double PART_TIMEOUT_FACTOR_AFTER_RTT = 2.0;
constexpr double PROOF_TIMEOUT_FACTOR = 3.0;
constexpr double HMU_WAIT_FACTOR = 3.5;
constexpr std::size_t MAX_RETRIES = 16;
constexpr std::size_t MAX_ADV_RETRIES = 4;
constexpr std::size_t MAX_PROOF_QUERIES = 3;
constexpr double SENDER_GRACE_TIME = 10.0;
constexpr double PROCESSING_GRACE = 1.0;
constexpr double RETRY_GRACE_TIME = 0.25;
constexpr double PER_RETRY_DELAY = 0.5;

}  // namespace meshlark::rns::resource
