// The client's path table: which destinations are reachable, how many hops
// away, through which transport node, and the random hashes of the announces
// that made the path (the announce de-duplication).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "rns/bytes.h"

namespace meshlark::rns {

struct PathEntry {
  double timestamp = 0;
  Bytes next_hop;  // the transport id the announce came with, or the destination itself (HEADER_1)
  std::uint8_t hops = 0;
  double expires = 0;
  std::deque<Bytes> random_blobs;  // newest last, at most MAX_RANDOM_BLOBS
  Bytes packet_hash;               // of the announce that made the path
  bool unresponsive = false;
};

// The emission second in a random hash (its last 5 bytes).
std::uint64_t emission_of(ByteView random_hash);

// Holds at most `capacity` paths: once full, the tenth made longest ago are
// dropped to make room for a new destination (they are requested again when
// needed), so a flood of announces for fresh destinations costs bounded memory.
class PathTable {
 public:
  static constexpr std::size_t kDefaultCapacity = 20'000;

  explicit PathTable(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Whether an announce with these properties would (re)place the path, by
  // the reference's rules: an unknown destination; a new random hash emitted
  // later than every stored one at equal or fewer hops; at more hops, a new
  // random hash when the path expired or the emission is newer, or an equal
  // emission when the path is unresponsive.
  bool should_accept(const Bytes& destination, std::uint8_t hops, ByteView random_hash, double now) const;
  // True when this random hash is already stored for the destination.
  bool knows_random_hash(const Bytes& destination, ByteView random_hash) const;

  // Inserts or replaces the path, keeping the random hashes heard so far.
  void update(const Bytes& destination, std::uint8_t hops, Bytes next_hop, ByteView random_hash, Bytes packet_hash,
              double now, double lifetime);

  bool has(const Bytes& destination) const { return entries_.count(key(destination)) > 0; }
  std::optional<PathEntry> get(const Bytes& destination) const;
  void remove(const Bytes& destination) { entries_.erase(key(destination)); }
  void mark_unresponsive(const Bytes& destination);
  // Drops expired paths; returns how many.
  std::size_t expire(double now);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  static std::string key(const Bytes& destination) { return std::string(destination.begin(), destination.end()); }
  void make_room();
  std::size_t capacity_;
  std::unordered_map<std::string, PathEntry> entries_;
};

}  // namespace meshlark::rns
