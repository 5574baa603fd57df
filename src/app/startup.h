// The program's entry: command line, banner, HTTP server, mesh start-up, idle loop.
#pragma once

#include <filesystem>
#include <ostream>

#include "mesh/lxmf.h"

namespace meshlark::app {

struct Environment {
  std::filesystem::path home;
  std::filesystem::path program_dir;
  std::ostream& out;
};

// Runs Meshlark to the end; returns the exit status. Ctrl+C ends the process
// from inside (status 0) once the idle loop has begun.
int run(int argc, const char* const* argv, mesh::MeshProvider& provider, const Environment& environment);

}  // namespace meshlark::app
