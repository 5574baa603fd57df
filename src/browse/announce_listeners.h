// The node and peer announce listeners, registered at mesh start-up. Meshlark
// sends nothing to find nodes or peers: it records the announces it hears.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "browse/context.h"
#include "browse/sighting_table.h"
#include "mesh/reticulum.h"

namespace meshlark::browse {

using Clock = std::function<LocalTime()>;
using ErrorLog = std::function<void(std::string_view)>;

// Records every announce that matches its filter into one sighting table:
// the hash as lower-case hex, the name decoded from the app data (a non-empty
// name replaces the stored one, an empty name never does), the time heard
// and the count. Safe to call from any number of stack threads at once; an
// error inside is logged, never thrown back into the stack.
class SightingAnnounceHandler : public mesh::AnnounceHandler {
 public:
  // How many hops away a destination is, when the stack knows a path.
  using HopsLookup = std::function<std::optional<int>(const mesh::Bytes&)>;

  SightingAnnounceHandler(std::string aspect_filter, SightingTable& table, Clock now = {}, ErrorLog log = {},
                          HopsLookup hops = {});

  std::string aspect_filter() const override { return aspect_filter_; }
  void received_announce(const mesh::Bytes& destination_hash, mesh::IdentityPtr announced_identity,
                         const std::optional<mesh::Bytes>& app_data) override;

 private:
  const std::string aspect_filter_;
  SightingTable& table_;
  const Clock now_;
  const ErrorLog log_;
  const HopsLookup hops_;
};

// Nomad Network nodes, into the node table.
class NodeAnnounceHandler : public SightingAnnounceHandler {
 public:
  static constexpr std::string_view kAspectFilter = "nomadnetwork.node";
  explicit NodeAnnounceHandler(SightingTable& nodes, Clock now = {}, ErrorLog log = {}, HopsLookup hops = {})
      : SightingAnnounceHandler(std::string(kAspectFilter), nodes, std::move(now), std::move(log), std::move(hops)) {}
};

// LXMF peers, into the peer table.
class LXMFAnnounceHandler : public SightingAnnounceHandler {
 public:
  static constexpr std::string_view kAspectFilter = "lxmf.delivery";
  explicit LXMFAnnounceHandler(SightingTable& peers, Clock now = {}, ErrorLog log = {}, HopsLookup hops = {})
      : SightingAnnounceHandler(std::string(kAspectFilter), peers, std::move(now), std::move(log), std::move(hops)) {}
};

// Registers NodeAnnounceHandler, then LXMFAnnounceHandler, with `reticulum`;
// they record into the state's node and peer tables and live as long as the
// stack keeps them.
void register_announce_listeners(mesh::Reticulum& reticulum, Context& state);

}  // namespace meshlark::browse
