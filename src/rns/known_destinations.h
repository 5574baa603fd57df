// Identities and app data learned from announces, and the ratchets they
// carried: what recall, recall_app_data and the encryption to a ratchet use.
// The table itself lives in memory; entries() and restore() let the program
// keep the identities and app data across restarts (ratchets are not kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rns/bytes.h"
#include "rns/identity.h"

namespace meshlark::rns {

struct KnownDestination {
  double last_heard = 0;
  Bytes packet_hash;
  IdentityRef identity;
  std::optional<Bytes> app_data;
};

// Holds at most `capacity` destinations. Anyone can announce any number of
// fresh destinations, so once the table is full the tenth heard least
// recently goes (with their ratchets); destinations that announce again come
// back with their next announce.
class KnownDestinations {
 public:
  static constexpr std::size_t kDefaultCapacity = 20'000;

  explicit KnownDestinations(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  enum class Result { stored, key_conflict };
  // Remembers the latest announce of a destination. A different public key
  // for a known destination is refused.
  Result remember(const Bytes& destination, IdentityRef identity, Bytes packet_hash, std::optional<Bytes> app_data,
                  double now);
  // True when `destination` is known with another public key than `public_key`.
  bool conflicts(const Bytes& destination, ByteView public_key) const;

  IdentityRef recall(const Bytes& destination) const;
  IdentityRef recall_by_identity_hash(const Bytes& identity_hash) const;
  std::optional<Bytes> recall_app_data(const Bytes& destination) const;
  std::optional<KnownDestination> get(const Bytes& destination) const;

  void remember_ratchet(const Bytes& destination, Bytes ratchet, double now);
  // The newest ratchet, unless it expired.
  std::optional<Bytes> recall_ratchet(const Bytes& destination, double now) const;

  std::size_t size() const { return entries_.size(); }

  // One destination as it is kept across restarts.
  struct Remembered {
    Bytes destination;
    Bytes public_key;
    std::optional<Bytes> app_data;
    double last_heard = 0;
  };
  // Every destination held, in no particular order.
  std::vector<Remembered> entries() const;
  // Puts back a destination remembered from an earlier run with `identity`
  // (made from its public key), unless it is already known (an announce heard
  // since start-up is newer) or the table is full. True when it was put back.
  bool restore(const Remembered& remembered, IdentityRef identity);
  // Grows by one at every change worth keeping (a remembered announce, a
  // restore), so a writer can tell whether anything changed since it looked.
  std::uint64_t changes() const { return changes_; }

 private:
  struct Ratchet {
    Bytes public_key;
    double received = 0;
  };
  static std::string key(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
  void make_room();
  std::size_t capacity_;
  std::uint64_t changes_ = 0;
  std::unordered_map<std::string, KnownDestination> entries_;
  std::unordered_map<std::string, Ratchet> ratchets_;
};

}  // namespace meshlark::rns
