#include "rns/known_destinations.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "rns/constants.h"

namespace meshlark::rns {

bool KnownDestinations::conflicts(const Bytes& destination, ByteView public_key) const {
  auto it = entries_.find(key(destination));
  if (it == entries_.end()) return false;
  const Bytes& known = it->second.identity->public_key();
  return !std::equal(known.begin(), known.end(), public_key.begin(), public_key.end());
}

KnownDestinations::Result KnownDestinations::remember(const Bytes& destination, IdentityRef identity, Bytes packet_hash,
                                                      std::optional<Bytes> app_data, double now) {
  if (conflicts(destination, identity->public_key())) return Result::key_conflict;
  if (entries_.size() >= capacity_ && entries_.count(key(destination)) == 0) make_room();
  KnownDestination& entry = entries_[key(destination)];
  entry.last_heard = now;
  entry.packet_hash = std::move(packet_hash);
  if (!entry.identity) entry.identity = std::move(identity);
  entry.app_data = std::move(app_data);
  ++changes_;
  return Result::stored;
}

std::vector<KnownDestinations::Remembered> KnownDestinations::entries() const {
  std::vector<Remembered> out;
  out.reserve(entries_.size());
  for (const auto& [dest, entry] : entries_) {
    out.push_back(
        Remembered{Bytes(dest.begin(), dest.end()), entry.identity->public_key(), entry.app_data, entry.last_heard});
  }
  return out;
}

bool KnownDestinations::restore(const Remembered& remembered, IdentityRef identity) {
  if (!identity || remembered.destination.empty() || entries_.count(key(remembered.destination)) != 0) return false;
  if (entries_.size() >= capacity_) return false;
  KnownDestination& entry = entries_[key(remembered.destination)];
  entry.last_heard = remembered.last_heard;
  entry.identity = std::move(identity);
  entry.app_data = remembered.app_data;
  ++changes_;
  return true;
}

void KnownDestinations::make_room() {
  // Drops the tenth (at least one) heard least recently, so a flood costs one
  // sort per tenth of the table rather than one scan per announce.
  std::vector<std::pair<double, std::string>> by_age;
  by_age.reserve(entries_.size());
  for (const auto& [dest, entry] : entries_) by_age.emplace_back(entry.last_heard, dest);
  const std::size_t drop = std::min(by_age.size(), std::max<std::size_t>(1, capacity_ / 10));
  std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(drop - 1), by_age.end());
  for (std::size_t i = 0; i < drop; ++i) {
    entries_.erase(by_age[i].second);
    ratchets_.erase(by_age[i].second);
  }
}

IdentityRef KnownDestinations::recall(const Bytes& destination) const {
  auto it = entries_.find(key(destination));
  return it == entries_.end() ? nullptr : it->second.identity;
}

IdentityRef KnownDestinations::recall_by_identity_hash(const Bytes& identity_hash) const {
  for (const auto& [dest, entry] : entries_) {
    if (entry.identity->hash() == identity_hash) return entry.identity;
  }
  return nullptr;
}

std::optional<Bytes> KnownDestinations::recall_app_data(const Bytes& destination) const {
  auto it = entries_.find(key(destination));
  if (it == entries_.end()) return std::nullopt;
  return it->second.app_data;
}

std::optional<KnownDestination> KnownDestinations::get(const Bytes& destination) const {
  auto it = entries_.find(key(destination));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void KnownDestinations::remember_ratchet(const Bytes& destination, Bytes ratchet, double now) {
  ratchets_[key(destination)] = Ratchet{std::move(ratchet), now};
}

std::optional<Bytes> KnownDestinations::recall_ratchet(const Bytes& destination, double now) const {
  auto it = ratchets_.find(key(destination));
  if (it == ratchets_.end() || now >= it->second.received + RATCHET_EXPIRY_SECONDS) return std::nullopt;
  return it->second.public_key;
}

}  // namespace meshlark::rns
