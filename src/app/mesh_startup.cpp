#include "app/mesh_startup.h"

#include "mesh/announce_listeners.h"
#include "messaging/messaging_startup.h"

namespace meshlark::app {

void init_reticulum(State& state, mesh::MeshProvider& provider) {
  state.console.say("Starting Reticulum...");
  auto reticulum = provider.start_reticulum();
  for (const std::string& line : reticulum->describe_mode()) state.console.say(line);
  state.reticulum.store(reticulum);
  mesh::register_announce_listeners(*reticulum, state);
  messaging::start_messaging(state, provider, reticulum);
  state.console.say("Reticulum ready — listening for node + peer announces.");
  state.rns_ready.set();
}

}  // namespace meshlark::app
