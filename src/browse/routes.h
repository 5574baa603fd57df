// The browsing side's routes.
#pragma once

#include "browse/context.h"
#include "web/route_table.h"

namespace meshlark::browse {

// Everything below.
void install_routes(web::RouteTable& routes, Context& state);

// Home, nodes, bookmarks (view and its two POST routes) and about.
void install_shell_routes(web::RouteTable& routes, Context& state);
// /go, /page/… and /raw/….
void install_page_routes(web::RouteTable& routes, Context& state);

}  // namespace meshlark::browse
