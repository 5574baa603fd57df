// Stamps: proof of work over a workblock expanded from some material (a
// message id, a transient id), and the ticket shortcut.
//
//   workblock(material, rounds) = concat over n < rounds of
//       HKDF-SHA256(ikm = material, salt = SHA-256(material || msgpack(n)), info = "", 256 bytes)
//   a stamp (32 bytes) is valid for cost c iff SHA-256(workblock || stamp),
//   read as a big-endian 256-bit integer, is at most 2^(256 - c);
//   its value is the number of leading zero bits of that hash.
//
// Generation hashes the workblock once (its length is a multiple of 64, so
// the SHA-256 state after it is complete) and copies that state for every
// candidate, on every core, until a candidate is valid or the search is
// cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "lxmf/constants.h"
#include "rns/bytes.h"
#include "rns/crypto/sha256_prefix.h"

namespace meshlark::lxmf {

using rns::Bytes;
using rns::ByteView;

Bytes stamp_workblock(ByteView material, int rounds);

// Whether a SHA-256 digest, as a big-endian integer, is at most 2^(256-cost).
// Costs of 0 and below accept everything; costs above 256 accept nothing.
bool digest_meets_cost(const rns::crypto::Sha256Digest& digest, int cost);
// The reference's rule, exactly.
bool stamp_valid(ByteView stamp, int cost, ByteView workblock);
// Leading zero bits of SHA-256(workblock || stamp) (256 for an all-zero hash).
int stamp_value(ByteView workblock, ByteView stamp);

// TRUNC(ticket || message id): the 16-byte stamp a ticket holder sends.
Bytes ticket_stamp(ByteView ticket, ByteView message_id);

struct StampSearchResult {
  Bytes stamp;
  int value = 0;
  std::uint64_t attempts = 0;  // over all threads
};

// Searches a stamp of `cost` over `workblock` with `threads` threads (0: one
// per core). Nothing when `cancel` became true or `time_limit` seconds passed
// first. Blocks the caller: run it on a worker thread, never on a callback or
// request thread. `attempts`, when given, receives the number of candidates
// tried, found or not.
std::optional<StampSearchResult> generate_stamp(ByteView workblock, int cost, const std::atomic<bool>& cancel,
                                                unsigned threads = 0, std::uint64_t* attempts = nullptr,
                                                std::optional<double> time_limit = std::nullopt);

}  // namespace meshlark::lxmf
