#include "web/routes.h"

namespace meshlark::web {

// Scaffolding: /go, /page/… and /raw/… register here as they land.
void install_page_routes(HttpServer&, app::State&) {}

}  // namespace meshlark::web
