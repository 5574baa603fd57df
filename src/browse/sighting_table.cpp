/*
 * Keeps the bounded, in-memory record of announces heard in this run. Listener threads write
 * through record() while views and writers read; each method takes the same mutex, and readers get
 * copies, so no reference into the map leaves the lock.
 */
#include "browse/sighting_table.h"

#include <algorithm>

namespace meshlark::browse {

void SightingTable::record(const std::string& hash, const std::string& name, LocalTime now, std::optional<int> hops) {
  std::lock_guard lock(lock_);
  // Counted before the lookup, so repeated announces count too, as do those a table of capacity
  // zero drops.
  ++changes_;
  auto found = records_.find(hash);
  if (found != records_.end()) {
    SightingRecord& existing = found->second;
    // Listeners on several threads read the clock before they get here, so a
    // later call may carry an earlier time: the record keeps the span.
    existing.last_seen = std::max(existing.last_seen, now);
    existing.first_seen = std::min(existing.first_seen, now);
    existing.count += 1;
    // An announce without a name or hop count leaves the last known one in place.
    if (!name.empty()) existing.name = name;
    if (hops) existing.hops = hops;
    return;
  }
  // Besides storing nothing, this return ensures the eviction below finds at least one record;
  // erasing end() of an empty map would be undefined.
  if (capacity_ == 0) return;
  if (records_.size() >= capacity_) {
    auto stalest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
      if (a.second.last_seen != b.second.last_seen) return a.second.last_seen < b.second.last_seen;
      return a.second.first_seen < b.second.first_seen;
    });
    records_.erase(stalest);
  }
  records_.emplace(hash, SightingRecord{hash, name, now, now, 1, hops});
}

std::vector<SightingRecord> SightingTable::snapshot_newest_first() const {
  std::vector<SightingRecord> copies;
  {
    // The inner block frees the lock before the sort, so listeners wait only for the copying.
    std::lock_guard lock(lock_);
    copies.reserve(records_.size());
    for (const auto& [hash, record] : records_) copies.push_back(record);
  }
  // Newest sighting first; among equal sightings, the node heard first first.
  std::stable_sort(copies.begin(), copies.end(), [](const SightingRecord& a, const SightingRecord& b) {
    if (a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
    return a.first_seen < b.first_seen;
  });
  return copies;
}

std::optional<SightingRecord> SightingTable::find(const std::string& hash) const {
  std::lock_guard lock(lock_);
  auto found = records_.find(hash);
  if (found == records_.end()) return std::nullopt;
  return found->second;
}

std::uint64_t SightingTable::changes() const {
  std::lock_guard lock(lock_);
  return changes_;
}

std::size_t SightingTable::size() const {
  std::lock_guard lock(lock_);
  return records_.size();
}

}  // namespace meshlark::browse
