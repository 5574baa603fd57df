// The browsing side's routes: home, pages, source, nodes, bookmarks, about.
#pragma once

#include "app/state.h"
#include "web/http_server.h"

namespace meshlark::web {

void install_routes(HttpServer& server, app::State& state);

}  // namespace meshlark::web
