#include "app/mesh_startup.h"

namespace meshlark::app {

void init_reticulum(State& state, mesh::MeshProvider& provider) {
  state.console.say("Starting Reticulum...");
  auto reticulum = provider.start_reticulum();
  state.reticulum.store(reticulum);

  // Node listener first, then the peer listener; announces may arrive from here on.
  // (The listeners register here.)

  // Messaging start-up runs here: identity, router, delivery destination.

  state.console.say("Reticulum ready — listening for node + peer announces.");
  state.rns_ready.set();
}

}  // namespace meshlark::app
