// An announce listener: the transport calls it, on the stack's callback
// thread and with no stack lock held, for each valid announce (not for path
// responses) whose destination name matches its aspect filter.
#pragma once

#include <optional>
#include <string>

#include "rns/bytes.h"
#include "rns/identity.h"

namespace meshlark::rns {

class AnnounceHandler {
 public:
  virtual ~AnnounceHandler() = default;
  // "app.aspect", e.g. "nomadnetwork.node"; read once, at registration. Empty
  // matches every announce.
  virtual std::string aspect_filter() const = 0;
  // `announced_identity` is the identity the announce carried (public keys
  // only); app_data is nothing when the announce carried none.
  virtual void received_announce(const Bytes& destination_hash, IdentityRef announced_identity,
                                 const std::optional<Bytes>& app_data) = 0;
};

}  // namespace meshlark::rns
