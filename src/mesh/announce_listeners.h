// The node and peer announce listeners, registered at mesh start-up.
#pragma once

#include "app/state.h"
#include "mesh/reticulum.h"

namespace meshlark::mesh {

// Registers NodeAnnounceHandler, then LXMFAnnounceHandler, with `reticulum`;
// they record into the state's node and peer tables.
void register_announce_listeners(Reticulum& reticulum, app::State& state);

}  // namespace meshlark::mesh
