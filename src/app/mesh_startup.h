// Mesh start-up: the Reticulum instance, the announce listeners, messaging
// start-up, the ready line and the readiness event.
#pragma once

#include "app/state.h"
#include "mesh/lxmf.h"

namespace meshlark::app {

// Runs once on the main thread. Errors it does not handle itself propagate
// and end the program.
void init_reticulum(State& state, mesh::MeshProvider& provider);

}  // namespace meshlark::app
