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
// Every record as stored: one from a sender not yet verified carries
// "verified": false, one verified later "verified": true; a record without
// the key is verified (messaging/sender_verification.h).
Reply api_messages(app::State& state);

}  // namespace meshlark::messaging
