// The process-wide state: created before the HTTP server starts, alive until
// the process ends. Each table has one owner and one lock (inside its type).
#pragma once

#include <ostream>

#include "app/console.h"
#include "app/one_shot_event.h"
#include "app/options.h"
#include "app/paths.h"
#include "app/published.h"
#include "app/settings.h"
#include "mesh/lxmf.h"
#include "mesh/reticulum.h"
#include "mesh/sighting_table.h"
#include "messaging/in_flight.h"
#include "messaging/message_store.h"

namespace meshlark::app {

struct State {
  State(Options options_in, Paths paths_in, std::ostream& out)
      : options(std::move(options_in)),
        paths(std::move(paths_in)),
        console(out, options.verbose),
        settings(paths, options.display_name(), options.propagation, &console) {}

  const Options options;
  const Paths paths;
  Console console;
  SettingsStore settings;

  // Written once by mesh start-up, read by request threads.
  Published<mesh::Reticulum> reticulum;
  Published<mesh::LXMRouter> lxmf_router;
  Published<const mesh::Destination> local_lxmf_destination;
  OneShotEvent rns_ready;

  mesh::SightingTable discovered_nodes;  // guarded by its own nodes lock
  mesh::SightingTable discovered_peers;  // guarded by its own peers lock
  messaging::MessageStore message_store;  // guarded by the message lock
  messaging::MessagesInFlight messages_in_flight;
};

}  // namespace meshlark::app
