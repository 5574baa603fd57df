// Tickets peers gave us: a peer that wants our messages without proof of
// work puts FIELD_TICKET = [expiry, 16-byte ticket] into a message to us;
// while it is valid, our stamp for that peer is TRUNC(ticket || message id).
//
// Stored in the reference's "available_tickets" file: msgpack
// {"outbound": {destination: [expiry, ticket]}, "inbound": {}, "last_deliveries": {}}
// (we issue no tickets, so the other two maps stay empty).
//
// Not thread-safe: the router guards it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>

#include "rns/bytes.h"

namespace meshlark::lxmf {

class Tickets {
 public:
  explicit Tickets(std::filesystem::path file) : file_(std::move(file)) {}

  // A missing file is no error; false for one that could not be used.
  bool load();
  // Writes when something changed. Throws std::runtime_error on failure.
  void save();

  // Takes the ticket of a FIELD_TICKET value (packed msgpack) from `source`
  // when it is well-formed and unexpired. True when remembered.
  bool remember(const rns::Bytes& source, const rns::Bytes& packed_fields, double now);
  // The unexpired ticket for `destination`, if any.
  std::optional<rns::Bytes> for_destination(const rns::Bytes& destination, double now) const;
  void expire(double now);

 private:
  struct Entry {
    double expires = 0;
    rns::Bytes ticket;
  };
  std::filesystem::path file_;
  std::map<rns::Bytes, Entry> outbound_;
  bool dirty_ = false;
};

}  // namespace meshlark::lxmf
