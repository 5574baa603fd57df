#include "rns/path_table.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "rns/constants.h"

namespace meshlark::rns {

std::uint64_t emission_of(ByteView random_hash) {
  std::uint64_t value = 0;
  if (random_hash.size() < RANDOM_HASH_SIZE) return 0;
  for (std::size_t i = RANDOM_HASH_SIZE - 5; i < RANDOM_HASH_SIZE; ++i) value = value << 8 | random_hash[i];
  return value;
}

namespace {

bool contains(const std::deque<Bytes>& blobs, ByteView blob) {
  return std::any_of(blobs.begin(), blobs.end(), [&](const Bytes& stored) {
    return std::equal(stored.begin(), stored.end(), blob.begin(), blob.end());
  });
}

std::uint64_t timebase(const std::deque<Bytes>& blobs) {
  std::uint64_t newest = 0;
  for (const Bytes& blob : blobs) newest = std::max(newest, emission_of(blob));
  return newest;
}

}  // namespace

bool PathTable::should_accept(const Bytes& destination, std::uint8_t hops, ByteView random_hash, double now) const {
  auto it = entries_.find(key(destination));
  if (it == entries_.end()) return true;
  const PathEntry& entry = it->second;
  bool fresh = !contains(entry.random_blobs, random_hash);
  std::uint64_t emitted = emission_of(random_hash);
  std::uint64_t newest = timebase(entry.random_blobs);
  if (hops <= entry.hops) return fresh && emitted > newest;
  if (now >= entry.expires) return fresh;
  if (emitted > newest) return fresh;
  return emitted == newest && entry.unresponsive;
}

bool PathTable::knows_random_hash(const Bytes& destination, ByteView random_hash) const {
  auto it = entries_.find(key(destination));
  return it != entries_.end() && contains(it->second.random_blobs, random_hash);
}

void PathTable::update(const Bytes& destination, std::uint8_t hops, Bytes next_hop, ByteView random_hash,
                       Bytes packet_hash, double now, double lifetime) {
  if (entries_.size() >= capacity_ && entries_.count(key(destination)) == 0) make_room();
  PathEntry& entry = entries_[key(destination)];
  entry.timestamp = now;
  entry.next_hop = std::move(next_hop);
  entry.hops = hops;
  entry.expires = now + lifetime;
  entry.packet_hash = std::move(packet_hash);
  entry.unresponsive = false;
  if (!contains(entry.random_blobs, random_hash))
    entry.random_blobs.emplace_back(random_hash.begin(), random_hash.end());
  while (entry.random_blobs.size() > MAX_RANDOM_BLOBS) entry.random_blobs.pop_front();
}

void PathTable::make_room() {
  std::vector<std::pair<double, std::string>> by_age;
  by_age.reserve(entries_.size());
  for (const auto& [dest, entry] : entries_) by_age.emplace_back(entry.timestamp, dest);
  const std::size_t drop = std::min(by_age.size(), std::max<std::size_t>(1, capacity_ / 10));
  std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(drop - 1), by_age.end());
  for (std::size_t i = 0; i < drop; ++i) entries_.erase(by_age[i].second);
}

std::optional<PathEntry> PathTable::get(const Bytes& destination) const {
  auto it = entries_.find(key(destination));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void PathTable::mark_unresponsive(const Bytes& destination) {
  auto it = entries_.find(key(destination));
  if (it != entries_.end()) it->second.unresponsive = true;
}

std::size_t PathTable::expire(double now) {
  return std::erase_if(entries_, [&](const auto& item) { return now >= item.second.expires; });
}

}  // namespace meshlark::rns
