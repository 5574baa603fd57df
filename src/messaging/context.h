// What the messaging side works with: handed to its routes, views and
// start-up by the composition root, which owns every object named here and
// keeps them alive for the life of the process.
#pragma once

#include <optional>
#include <string>

#include "base/console.h"
#include "base/paths.h"
#include "base/published.h"
#include "base/settings_store.h"
#include "browse/remembered_sightings.h"
#include "browse/sighting_table.h"
#include "mesh/lxmf.h"
#include "mesh/reticulum.h"
#include "messaging/in_flight.h"
#include "messaging/message_store.h"
#include "messaging/message_sync.h"
#include "messaging/propagation_nodes.h"
#include "web/view_globals.h"

namespace meshlark::messaging {

struct Context {
  base::Console& console;
  const base::Paths& paths;  // the data directory, identity, messages file, router storage
  base::SettingsStore& settings;
  // From the command line: the display name and propagation node used when
  // the settings hold none.
  const std::string& default_display_name;
  const std::optional<std::string>& default_propagation;

  // Written once by mesh start-up, read by request threads.
  base::Published<mesh::Reticulum>& reticulum;
  base::Published<mesh::LXMRouter>& lxmf_router;
  base::Published<const mesh::Destination>& local_lxmf_destination;
  base::Published<const mesh::Identity>& lxmf_identity;  // this program's identity, published at start

  browse::SightingTable& discovered_peers;  // names and the recipient picker
  MessageStore& message_store;              // guarded by the message lock
  MessagesInFlight& messages_in_flight;
  MessageSync& message_sync;                // collecting from the propagation node: when, and how it went
  PropagationNodeTable& propagation_nodes;  // heard lxmf.propagation announces, for the picker
  const web::ViewGlobals& view_globals;
  // Peers heard in earlier runs: the recipient picker's "Heard before".
  const browse::RememberedSightings& remembered_peers;
};

}  // namespace meshlark::messaging
