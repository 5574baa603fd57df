// The messaging side's routes: views, send, announce, delete, list, settings.
#pragma once

#include <string>

#include "messaging/context.h"
#include "messaging/send.h"
#include "web/route_table.h"
#include "web/exchange.h"

namespace meshlark::messaging {

void install_routes(web::RouteTable& routes, Context& state);
// The same with the send endpoint's path wait and clock supplied (tests).
void install_routes(web::RouteTable& routes, Context& state, SendOptions send_options);

// POST /messages/delete and /messages/delete_all, GET /api/messages.
Reply messages_delete(Context& state, const base::Json& body);
Reply messages_delete_all(Context& state);
// Every record as stored: one from a sender not yet verified carries
// "verified": false, one verified later "verified": true; a record without
// the key is verified (messaging/sender_verification.h).
Reply api_messages(Context& state);

}  // namespace meshlark::messaging
