// A table of destinations heard through announces in this run: one sighting
// record per destination hash. What earlier runs heard is kept apart
// (remembered_sightings.h), so "this session" keeps its meaning.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace meshlark::browse {

using LocalTime = std::chrono::system_clock::time_point;

struct SightingRecord {
  std::string hash;  // lower-case hex, equal to the key
  std::string name;  // may be empty
  LocalTime first_seen;
  LocalTime last_seen;
  std::int64_t count = 1;
  std::optional<int> hops = std::nullopt;  // at the latest announce, when the stack knew a path
};

// Holds at most `capacity` records: anyone on the mesh can announce any
// number of fresh destinations, so a new hash arriving at a full table takes
// the place of the record heard least recently (of those, the one first
// seen earliest). Honest nodes announce again and come back.
class SightingTable {
 public:
  static constexpr std::size_t kDefaultCapacity = 5000;

  explicit SightingTable(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Records one announce heard at `now`: a new record, or the existing one
  // with count and (for a non-empty name) name updated, and its first and
  // last sightings widened to include `now`.
  void record(const std::string& hash, const std::string& name, LocalTime now, std::optional<int> hops = std::nullopt);
  // Copies of every record, newest last_seen first; records with equal
  // last_seen in order of first_seen, earliest first.
  std::vector<SightingRecord> snapshot_newest_first() const;
  // A copy of the record stored under exactly `hash`.
  std::optional<SightingRecord> find(const std::string& hash) const;
  std::size_t size() const;
  // Grows by one with every announce recorded: a writer compares it with
  // the value it saw last to tell whether the table changed.
  std::uint64_t changes() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex lock_;                                     // nodes_lock / peers_lock
  std::map<std::string, SightingRecord, std::less<>> records_;  // guarded by lock_
  std::uint64_t changes_ = 0;                                   // guarded by lock_
};

}  // namespace meshlark::browse
