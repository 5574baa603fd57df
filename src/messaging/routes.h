// The messaging side's routes: views, send, announce, delete, list, settings.
#pragma once

#include <httplib.h>

#include <string>

#include "app/state.h"
#include "messaging/send.h"
#include "web/http_server.h"

namespace meshlark::messaging {

void install_routes(web::HttpServer& server, app::State& state);
// The same with the send endpoint's path wait and clock supplied (tests).
void install_routes(web::HttpServer& server, app::State& state, SendOptions send_options);

// POST /messages/delete and /messages/delete_all, GET /api/messages.
Reply messages_delete(app::State& state, const app::Json& body);
Reply messages_delete_all(app::State& state);
Reply api_messages(app::State& state);

}  // namespace meshlark::messaging
