// The messaging side's routes: views, send, announce, delete, settings.
#pragma once

#include "app/state.h"
#include "web/http_server.h"

namespace meshlark::messaging {

void install_routes(web::HttpServer& server, app::State& state);

}  // namespace meshlark::messaging
