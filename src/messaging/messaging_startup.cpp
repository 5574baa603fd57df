#include "messaging/messaging_startup.h"

namespace meshlark::messaging {

// Scaffolding: messaging start-up lands with the messaging side.
void start_messaging(app::State&, mesh::MeshProvider&, const std::shared_ptr<mesh::Reticulum>&) {}

}  // namespace meshlark::messaging
