#include "web/routes.h"

namespace meshlark::web {

void install_routes(HttpServer&, app::State&) {
  // Each view registers its route here as it lands.
}

}  // namespace meshlark::web
