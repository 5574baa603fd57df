#include <iostream>

#include "app/startup.h"
#include "base/paths.h"
#include "mesh/stack_provider.h"

int main(int argc, char** argv) {
  // Our own Reticulum stack, attached to the user's shared instance, and our
  // LXMF router on it; the stack logs its own notices to standard error.
  auto provider = meshlark::mesh::make_stack_provider(meshlark::rns::StartOptions{});
  meshlark::app::Environment environment{meshlark::base::home_directory(), meshlark::base::program_directory(),
                                         std::cout};
  return meshlark::app::run(argc, argv, *provider, environment);
}
