// Messaging start-up: settings, identity, router, delivery destination,
// inbound callback, propagation node, saved messages, address lines.
#pragma once

#include <memory>

#include "app/state.h"
#include "mesh/lxmf.h"

namespace meshlark::messaging {

// Runs on the main thread during mesh start-up; sets the state's lxmf_router
// and local_lxmf_destination. Errors it does not handle end start-up.
void start_messaging(app::State& state, mesh::MeshProvider& provider,
                     const std::shared_ptr<mesh::Reticulum>& reticulum);

}  // namespace meshlark::messaging
