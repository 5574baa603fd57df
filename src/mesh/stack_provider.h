// The provider the program hands the app: our Reticulum stack
// (StackReticulum) and our LXMF router on it (StackLXMRouter).
#pragma once

#include <memory>

#include "mesh/lxmf.h"
#include "rns/reticulum_stack.h"

namespace meshlark::mesh {

// create_lxmf_router throws std::runtime_error for a Reticulum that is not
// one this provider started.
std::unique_ptr<MeshProvider> make_stack_provider(rns::StartOptions options);

}  // namespace meshlark::mesh
