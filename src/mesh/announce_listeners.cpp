#include "mesh/announce_listeners.h"

namespace meshlark::mesh {

// Scaffolding: the listeners land with announce discovery.
void register_announce_listeners(Reticulum&, app::State&) {}

}  // namespace meshlark::mesh
