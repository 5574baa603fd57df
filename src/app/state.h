// The process-wide state: created before the HTTP server starts, alive until
// the process ends. Each table has one owner and one lock (inside its type).
// The features see only their own context, which names the parts they use.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "app/options.h"
#include "base/console.h"
#include "base/one_shot_event.h"
#include "base/paths.h"
#include "base/published.h"
#include "base/settings_store.h"
#include "browse/context.h"
#include "browse/mesh_memory.h"
#include "browse/remembered_sightings.h"
#include "browse/sighting_table.h"
#include "mesh/lxmf.h"
#include "mesh/reticulum.h"
#include "messaging/context.h"
#include "messaging/in_flight.h"
#include "messaging/message_store.h"
#include "web/view_globals.h"

namespace meshlark::app {

struct State {
  State(Options options_in, base::Paths paths_in, std::ostream& out)
      : options(std::move(options_in)),
        paths(std::move(paths_in)),
        console(out, options.verbose),
        settings(paths, options.display_name(), options.propagation, &console) {}
  // The contexts below refer to the members above.
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const Options options;
  const base::Paths paths;
  base::Console console;
  base::SettingsStore settings;

  // Written once by mesh start-up, read by request threads.
  base::Published<mesh::Reticulum> reticulum;
  base::Published<mesh::LXMRouter> lxmf_router;
  base::Published<const mesh::Destination> local_lxmf_destination;
  base::Published<const mesh::Identity> lxmf_identity;
  base::OneShotEvent rns_ready;

  browse::SightingTable discovered_nodes;  // guarded by its own nodes lock
  browse::SightingTable discovered_peers;  // guarded by its own peers lock
  // Heard in earlier runs (browse/mesh_memory.h); each guarded by its own lock.
  browse::RememberedSightings remembered_nodes;
  browse::RememberedSightings remembered_peers;
  browse::FetchTracker fetches;  // guarded by its own lock
  browse::IdentifyChoices identify_choices{paths.data_dir / "identify.json", &console};
  browse::LinkPool links;                 // guarded by its own lock; closed when idle by the idle loop
  messaging::MessageStore message_store;  // guarded by the message lock
  messaging::MessagesInFlight messages_in_flight;
  messaging::PropagationNodeTable propagation_nodes;  // guarded by its own lock
  // Declared after the router it drives: its timer thread goes first.
  messaging::MessageSync message_sync;

  const std::string default_display_name = options.display_name();
  const web::ViewGlobals view_globals{[this] { return message_store.unread_count(); }};

  browse::Context browse{
      console,          paths,        settings,         reticulum,        rns_ready, discovered_nodes,
      discovered_peers, view_globals, remembered_nodes, remembered_peers, fetches,   identify_choices,
      lxmf_identity,    links};
  messaging::Context messaging{console,
                               paths,
                               settings,
                               default_display_name,
                               options.propagation,
                               reticulum,
                               lxmf_router,
                               local_lxmf_destination,
                               lxmf_identity,
                               discovered_peers,
                               message_store,
                               messages_in_flight,
                               message_sync,
                               propagation_nodes,
                               view_globals,
                               remembered_peers};
  // Keeps the tables above and the stack's known identities across runs;
  // driven by the idle loop (app/startup.cpp).
  browse::MeshMemory mesh_memory{browse};
};

}  // namespace meshlark::app
