// The provider the program hands the app: our Reticulum stack (a client of
// the shared instance) and our LXMF router on it.
#pragma once

#include <memory>

#include "mesh/lxmf.h"
#include "rns/reticulum_stack.h"

namespace meshlark::lxmf {

std::unique_ptr<mesh::MeshProvider> make_mesh_provider(rns::StartOptions options);

}  // namespace meshlark::lxmf
