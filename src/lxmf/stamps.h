// Stamps: proof of work over a workblock expanded from some material (a
// message id, a transient id), and the ticket shortcut. The search itself is
// generic: any workblock (also an unexpanded one, as network stamps use), any
// candidate length, any 256-bit target.
//
//   workblock(material, rounds) = concat over n < rounds of
//       HKDF-SHA256(ikm = material, salt = SHA-256(material || msgpack(n)), info = "", 256 bytes)
//   a stamp (32 bytes) is valid for cost c iff SHA-256(workblock || stamp),
//   read as a big-endian 256-bit integer, is at most 2^(256 - c);
//   its value is the number of leading zero bits of that hash.
//
// Generation hashes the workblock once and keeps the raw SHA-256 state after
// it; every candidate copies that state (a plain struct copy) and hashes
// only its own bytes, one compression round for the workblocks in use. The
// search runs on every core until a candidate is valid, the search is
// cancelled or its time limit passes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "lxmf/constants.h"
#include "rns/bytes.h"
#include "rns/crypto/sha256_prefix.h"

namespace meshlark::lxmf {

using rns::Bytes;
using rns::ByteView;

// The workblock's rounds are independent; `threads` > 1 computes them in
// parallel (0: one thread per core).
Bytes stamp_workblock(ByteView material, int rounds, unsigned threads = 1);

// Whether a SHA-256 digest, as a big-endian integer, is at most 2^(256-cost).
// Costs of 0 and below accept everything; costs above 256 accept nothing.
bool digest_meets_cost(const rns::crypto::Sha256Digest& digest, int cost);
// The reference's rule, exactly.
bool stamp_valid(ByteView stamp, int cost, ByteView workblock);
// Leading zero bits of SHA-256(workblock || stamp) (256 for an all-zero hash).
int stamp_value(ByteView workblock, ByteView stamp);

// A propagation node's check of one uploaded entry (destination hash ||
// encrypted message || 32-byte stamp): the transient id is the hash of
// everything before the stamp, the stamp must meet `cost` over the
// 1000-round workblock of that id. Entries of LXMF_OVERHEAD + STAMP_SIZE
// bytes or fewer fail.
struct PropagationEntryCheck {
  Bytes transient_id;
  int value = 0;
};
std::optional<PropagationEntryCheck> validate_propagation_entry(ByteView entry, int cost);

// TRUNC(ticket || message id): the 16-byte stamp a ticket holder sends.
Bytes ticket_stamp(ByteView ticket, ByteView message_id);

// A search target: a digest is good when, read big-endian, it is at most
// this. All ones accepts every digest.
using StampTarget = std::array<std::uint8_t, 32>;
// 2^(256 - cost) for 1 <= cost <= 256; all ones for cost <= 0.
StampTarget cost_target(int cost);

struct StampSearchResult {
  Bytes stamp;
  int value = 0;               // leading zero bits of the stamp's digest
  std::uint64_t attempts = 0;  // over all threads
};

struct StampSearchOptions {
  std::size_t stamp_length = STAMP_SIZE;
  unsigned threads = 0;              // 0: one per core
  std::optional<double> time_limit;  // seconds
  // Candidates are big-endian counters from zero (thread t of T tries t,
  // t + T, ...), so one thread finds the first valid counter; otherwise each
  // thread counts up from its own random start.
  bool count_from_zero = false;
  std::uint64_t* attempts = nullptr;  // receives the candidates tried, found or not
};

// Searches a candidate whose SHA-256(workblock || candidate) is at most
// `target`. Nothing when `cancel` became true or the time limit passed
// first. Blocks the caller: run it on a worker thread, never on a callback
// or request thread.
std::optional<StampSearchResult> search_stamp(ByteView workblock, const StampTarget& target,
                                              const std::atomic<bool>& cancel, const StampSearchOptions& options);

// A 32-byte stamp of `cost` over `workblock` with `threads` threads (0: one
// per core); see search_stamp. Costs above 256 find nothing.
std::optional<StampSearchResult> generate_stamp(ByteView workblock, int cost, const std::atomic<bool>& cancel,
                                                unsigned threads = 0, std::uint64_t* attempts = nullptr,
                                                std::optional<double> time_limit = std::nullopt);

}  // namespace meshlark::lxmf
