#include "web/routes.h"

namespace meshlark::web {

void install_routes(HttpServer& server, app::State& state) {
  install_shell_routes(server, state);
  install_page_routes(server, state);
}

}  // namespace meshlark::web
