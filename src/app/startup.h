// The program's entry: command line, banner, HTTP server, mesh start-up, idle loop.
#pragma once

namespace meshlark::app {

int run(int argc, char** argv);

}  // namespace meshlark::app
