// The messaging side's routes: views, send, announce, delete, list, settings.
#pragma once

#include <string>

#include "messaging/context.h"
#include "messaging/send.h"
#include "web/exchange.h"
#include "web/route_table.h"

namespace meshlark::messaging {

void install_routes(web::RouteTable& routes, Context& state);
// The same with the send endpoint's path wait and clock supplied (tests).
void install_routes(web::RouteTable& routes, Context& state, SendOptions send_options);

// POST /messages/delete and /messages/delete_all, GET /api/messages.
Reply messages_delete(Context& state, const base::Json& body);
Reply messages_delete_all(Context& state);
// Every record as stored: one from a sender not yet verified carries
// "verified": false, one verified later "verified": true; a record without
// the key is verified (messaging/sender_verification.h). Also "sync": how
// collecting from the propagation node stands (sync_status).
Reply api_messages(Context& state);

// POST /messages/sync: asks the propagation node for the messages waiting
// for us; 200 {"ok": true, "sync": …} once the download has started (or was
// under way already), 503 "LXMF not ready", 400 when no propagation node is
// set, 500 with the router's reason when it refuses.
Reply messages_sync(Context& state);
// The "sync" object of /api/messages and of the reply above (message_sync.h).
base::Json sync_status(Context& state);

inline constexpr const char* kNoPropagationNode =
    "No propagation node is set. Choose one under Settings, then sync again.";

}  // namespace meshlark::messaging
