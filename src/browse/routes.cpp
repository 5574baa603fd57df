#include "browse/routes.h"

namespace meshlark::browse {

void install_routes(web::HttpServer& server, Context& state) {
  install_shell_routes(server, state);
  install_page_routes(server, state);
}

}  // namespace meshlark::browse
