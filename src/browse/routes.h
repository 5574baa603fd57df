// The browsing side's routes.
#pragma once

#include "browse/context.h"
#include "web/http_server.h"

namespace meshlark::browse {

// Everything below.
void install_routes(web::HttpServer& server, Context& state);

// Home, nodes, bookmarks (view and its two POST routes) and about.
void install_shell_routes(web::HttpServer& server, Context& state);
// /go, /page/… and /raw/….
void install_page_routes(web::HttpServer& server, Context& state);

}  // namespace meshlark::browse
