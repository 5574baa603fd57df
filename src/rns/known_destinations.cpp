#include "rns/known_destinations.h"

#include "rns/constants.h"

namespace meshlark::rns {

bool KnownDestinations::conflicts(const Bytes& destination, ByteView public_key) const {
  auto it = entries_.find(key(destination));
  if (it == entries_.end()) return false;
  const Bytes& known = it->second.identity->public_key();
  return !std::equal(known.begin(), known.end(), public_key.begin(), public_key.end());
}

KnownDestinations::Result KnownDestinations::remember(const Bytes& destination, IdentityRef identity,
                                                      Bytes packet_hash, std::optional<Bytes> app_data, double now) {
  if (conflicts(destination, identity->public_key())) return Result::key_conflict;
  KnownDestination& entry = entries_[key(destination)];
  entry.last_heard = now;
  entry.packet_hash = std::move(packet_hash);
  if (!entry.identity) entry.identity = std::move(identity);
  entry.app_data = std::move(app_data);
  return Result::stored;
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
