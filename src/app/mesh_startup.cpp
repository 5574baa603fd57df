#include "app/mesh_startup.h"

#include <chrono>

#include "browse/announce_listeners.h"
#include "messaging/messaging_startup.h"
#include "messaging/times.h"

namespace meshlark::app {

void init_reticulum(State& state, mesh::MeshProvider& provider) {
  state.console.say("Starting Reticulum...");
  auto reticulum = provider.start_reticulum();
  for (const std::string& line : reticulum->describe_mode()) state.console.say(line);
  state.reticulum.store(reticulum);
  browse::register_announce_listeners(*reticulum, state.browse);
  // Before messaging: a message to a peer heard in an earlier run needs its identity.
  state.mesh_memory.restore_identities(*reticulum, std::chrono::system_clock::now());
  messaging::start_messaging(state.messaging, provider, reticulum);
  // Messages waiting at the propagation node: collected once a path to it is
  // known, then every sync_interval_minutes.
  state.message_sync.set_interval(base::sync_interval_minutes(state.settings.load_settings()),
                                  messaging::now_seconds());
  state.message_sync.start_timer(state.lxmf_router.load(), reticulum, messaging::now_seconds);
  state.console.say("Reticulum ready — listening for node + peer announces.");
  state.rns_ready.set();
}

}  // namespace meshlark::app
