/*
 * Binds the messaging URLs to the functions that serve them, and holds the handlers that delete,
 * list and collect messages. The JSON endpoints return a Reply, which answer() turns into the HTTP
 * response, while the two page views write to the response themselves. The route lambdas share one
 * RouteShared, and through it the context, the send options and the settings lock. Handlers that
 * need the router load it from the context for each request and cope with it being absent.
 */
#include "messaging/routes.h"

#include <exception>
#include <memory>
#include <mutex>

#include "messaging/persistence.h"
#include "messaging/settings_endpoint.h"
#include "messaging/times.h"
#include "messaging/views.h"
#include "web/json_body.h"

namespace meshlark::messaging {
namespace {

// Deleted records' messages that were still on their way: the router drops
// them and reports them failed, which finds no record any more.
void call_off(Context& state, const std::vector<mesh::LXMessagePtr>& messages) {
  if (messages.empty()) return;
  // One handle serves the whole loop, so the cancels go to the same router. With no router loaded
  // there is nothing to cancel with, and the list is dropped.
  auto router = state.lxmf_router.load();
  if (!router) return;
  for (const auto& message : messages) router->cancel_outbound(message);
}

// What the routes share: the process state, the send options and the
// settings update lock of the settings endpoint.
struct RouteShared {
  RouteShared(Context& state_in, SendOptions options) : state(state_in), send_options(std::move(options)) {}
  // Not owned: the context must outlive the route table, because the lambdas reach it through this
  // reference.
  Context& state;
  SendOptions send_options;
  // Passed by reference to messages_settings, so requests exclude each other only because they all
  // lock this one mutex.
  std::mutex settings_update_lock;
};

void answer(web::Response& response, const Reply& reply) {
  // Only a body of exactly {"ok": true} takes this branch. A success with more in it, such as the
  // messages_sync reply with its "sync" object, falls to the last branch and keeps its own status
  // and JSON.
  if (reply.is_ok() && reply.body == base::Json{{"ok", true}}) {
    web::reply_ok(response);
  } else if (!reply.is_ok()) {
    web::reply_error(response, reply.status, reply.error_text());
  } else {
    response.status = reply.status;
    response.set_content(base::format_json(reply.body), "application/json");
  }
}

}  // namespace

Reply messages_delete(Context& state, const base::Json& body) {
  auto id = body.is_object() ? body.find("id") : body.end();
  // The order of the tests matters: id is dereferenced only once body is known to be an object
  // that has the key. A falsy id gets the same 400 as a missing one.
  if (!body.is_object() || id == body.end() || !web::truthy(*id)) return Reply::error(400, "no id");
  auto removed = state.message_store.remove_id(*id);
  persist_messages(state);
  // The record is gone before its message is cancelled, so the failure that the router then
  // reports has nothing left to mark.
  call_off(state, state.messages_in_flight.take(removed));
  return Reply::ok();
}

Reply messages_delete_all(Context& state) {
  delete_all_messages(state);
  call_off(state, state.messages_in_flight.take_all());
  return Reply::ok();
}

base::Json sync_status(Context& state) {
  auto router = state.lxmf_router.load();
  // A default report keeps the "sync" object in the reply even before the router is up.
  if (!router) return sync_json(SyncReport{});
  return sync_json(state.message_sync.report(*router, now_seconds()));
}

Reply api_messages(Context& state) {
  base::Json reply = state.message_store.list_reply();
  reply["sync"] = sync_status(state);
  return {200, std::move(reply)};
}

Reply messages_sync(Context& state) {
  auto router = state.lxmf_router.load();
  if (!router || !state.local_lxmf_destination.load()) return Reply::error(503, "LXMF not ready");
  try {
    // Only no_node is an error here. Other results, such as a download already under way, go on to
    // the 200 reply, and a refusal arrives as an exception.
    if (state.message_sync.start(*router, now_seconds()) == MessageSync::Start::no_node) {
      return Reply::error(400, kNoPropagationNode);
    }
  } catch (const std::exception& error) {
    state.console.log(std::string("LXMF sync error: ") + error.what());
    return Reply::error(500, error.what());
  }
  state.console.log("Collecting messages from the propagation node");
  return {200, base::Json{{"ok", true}, {"sync", sync_status(state)}}};
}

void install_routes(web::RouteTable& routes, Context& state) { install_routes(routes, state, SendOptions{}); }

void install_routes(web::RouteTable& routes, Context& state, SendOptions send_options) {
  // Each lambda copies this pointer, so the options and the lock live on after this function
  // returns, for as long as a route holds them.
  auto context = std::make_shared<RouteShared>(state, std::move(send_options));

  routes.Get("/messages",
             [context](const web::Request&, web::Response& response) { messages_page(context->state, response); });
  routes.Get("/messages/compose", [context](const web::Request& request, web::Response& response) {
    messages_compose(context->state, request, response);
  });
  routes.Post("/messages/settings", [context](const web::Request& request, web::Response& response) {
    answer(response, messages_settings(context->state, context->settings_update_lock, web::read_json_body(request)));
  });
  routes.Post("/messages/send", [context](const web::Request& request, web::Response& response) {
    // The send runs inside the request, so the response may be held back while messages_send waits
    // for a path.
    answer(response, messages_send(context->state, web::read_json_body(request), context->send_options));
  });
  routes.Post("/messages/announce", [context](const web::Request&, web::Response& response) {
    answer(response, messages_announce(context->state));
  });
  routes.Post("/messages/delete", [context](const web::Request& request, web::Response& response) {
    answer(response, messages_delete(context->state, web::read_json_body(request)));
  });
  routes.Post("/messages/delete_all", [context](const web::Request&, web::Response& response) {
    answer(response, messages_delete_all(context->state));
  });
  routes.Post("/messages/sync", [context](const web::Request&, web::Response& response) {
    answer(response, messages_sync(context->state));
  });
  routes.Get("/api/messages", [context](const web::Request&, web::Response& response) {
    answer(response, api_messages(context->state));
  });
}

}  // namespace meshlark::messaging
