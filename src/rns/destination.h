// Destinations: named endpoints. A name is the app name followed by aspects,
// joined by "."; no component may contain a dot.
//
// name hash        = SHA-256(utf8 name)[0:10]
// SINGLE hash      = truncated_hash(name hash || identity hash)
// PLAIN/GROUP hash = truncated_hash(name hash)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rns/bytes.h"
#include "rns/identity.h"

namespace meshlark::rns {

// Values as the flags byte carries them (bits 3-2).
enum class DestinationType : std::uint8_t { single = 0, group = 1, plain = 2, link = 3 };
// Local only; never on the wire.
enum class Direction : std::uint8_t { in = 0x11, out = 0x12 };

// "app.aspect1.aspect2". Throws std::invalid_argument if a component is
// empty or holds a dot.
std::string full_name(std::string_view app_name, const std::vector<std::string>& aspects);
// Splits "app.aspect1..." into app name and aspects (no validation beyond non-empty parts).
bool split_name(std::string_view full, std::string& app_name, std::vector<std::string>& aspects);

// The destination hash for a name hash and an identity hash (SINGLE), or a
// name hash alone (PLAIN, GROUP: pass an empty identity hash).
Bytes destination_hash(ByteView name_hash, ByteView identity_hash);

class Destination;
using DestinationRef = std::shared_ptr<const Destination>;

class Destination {
 public:
  // Throws std::invalid_argument for a bad name, a SINGLE destination
  // without identity, or a PLAIN/GROUP destination with one.
  Destination(IdentityRef identity, Direction direction, DestinationType type, std::string app_name,
              std::vector<std::string> aspects);

  Bytes hash() const { return hash_; }
  const Bytes& name_hash() const { return name_hash_; }
  const std::string& name() const { return name_; }
  const IdentityRef& identity() const { return identity_; }
  Direction direction() const { return direction_; }
  DestinationType type() const { return type_; }

 private:
  IdentityRef identity_;
  Direction direction_;
  DestinationType type_;
  std::string name_;
  Bytes name_hash_;
  Bytes hash_;
};

}  // namespace meshlark::rns
