/*
 * Fills one route table with the browsing side's three groups: shell, then pages, then files.
 */
#include "browse/routes.h"

#include "browse/file_routes.h"

namespace meshlark::browse {

void install_routes(web::RouteTable& routes, Context& state) {
  install_shell_routes(routes, state);
  install_page_routes(routes, state);
  install_file_routes(routes, state);
}

}  // namespace meshlark::browse
