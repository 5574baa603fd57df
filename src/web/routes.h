// The browsing side's routes.
#pragma once

#include "app/state.h"
#include "web/http_server.h"

namespace meshlark::web {

// Everything below.
void install_routes(HttpServer& server, app::State& state);

// Home, nodes, bookmarks (view and its two POST routes) and about.
void install_shell_routes(HttpServer& server, app::State& state);
// /go, /page/… and /raw/….
void install_page_routes(HttpServer& server, app::State& state);

}  // namespace meshlark::web
