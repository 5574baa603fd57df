// The messages view and the compose view: their render parameters, and the
// GET handlers that render them into the page template.
#pragma once

#include <string>

#include "messaging/context.h"
#include "web/exchange.h"
#include "web/template.h"

namespace meshlark::messaging {

// GET /messages: sets the unread count to 0, fills in recipient names still
// missing from outbound records, and gives the view's parameters: title,
// current_addr, my_lxmf_addr, save_messages, sync_interval_minutes, `sync`,
// `propagation_nodes` and `messages`, one item per record with the values
// the view shows already worked out.
web::Params messages_page_params(Context& state);

// GET /messages/compose?to=…: prefill_to and the peer table, newest sighting
// first.
web::Params messages_compose_params(Context& state, const std::string& prefill_to);

// One record as the messages view shows it.
web::Params message_item(const base::Json& record);

// The Sync button and the line beside it: state (its class), label,
// summary (when and how the last download ended) and failed.
web::Params sync_params(const SyncReport& report);
// The settings panel's propagation node picker, latest heard first: name
// ("unnamed" when none), hash, hash_js, last_heard, hops ("no path" when
// none is known), accepts, stamp_cost.
web::Params propagation_node_items(Context& state);

void messages_page(Context& state, web::Response& response);
void messages_compose(Context& state, const web::Request& request, web::Response& response);

}  // namespace meshlark::messaging
