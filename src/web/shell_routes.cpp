#include "web/routes.h"

namespace meshlark::web {

// Scaffolding: the shell's views register their routes here as they land.
void install_shell_routes(HttpServer&, app::State&) {}

}  // namespace meshlark::web
