// GET / (index), /nodes (nodes_page), /bookmarks (bookmarks_page), /about
// (about), and POST /bookmarks/add (bookmark_add), /bookmarks/remove
// (bookmark_remove), /identify (identify_choice).
#include <filesystem>

#include "base/hex.h"
#include "base/text.h"
#include "browse/bookmarks.h"
#include "browse/mesh_memory.h"
#include "browse/routes.h"
#include "browse/shell_views.h"
#include "web/json_body.h"

namespace meshlark::browse {
namespace {

using Handler = void (*)(Context&, const web::Request&, web::Response&);

// The request goes unused: the home view depends on the shared state alone.
void index(Context& state, const web::Request&, web::Response& response) {
  reply_document(response, render_home(state));
}

// GET /nodes, and /nodes?all=1 for every row of both lists.
void nodes_page(Context& state, const web::Request& request, web::Response& response) {
  // One clock reading serves both the forget cutoff and the ages shown in the rows, so the two
  // agree within a reply.
  const LocalTime now = std::chrono::system_clock::now();
  const std::int64_t days = forget_after_days_setting(state.settings.load_settings());
  auto nodes = state.discovered_nodes.snapshot_newest_first();
  // The session's snapshot has to be taken first, because it is passed in here to keep nodes heard
  // again in this run out of the remembered list.
  auto heard_before = state.remembered_nodes.heard_before(nodes, forget_cutoff(days, now));
  // Only the exact value 1 lifts the limit; all=0, all=true or an empty value keep the short
  // lists.
  const bool show_all = request.has_param("all") && request.get_param_value("all") == "1";
  reply_view(response, state.view_globals, "nodes", nodes_params(nodes, heard_before, now, show_all, days));
}

void bookmarks_page(Context& state, const web::Request&, web::Response& response) {
  reply_view(response, state.view_globals, "bookmarks",
             bookmarks_params(read_bookmarks(state.paths.bookmarks_file, &state.console)));
}

void about(Context& state, const web::Request&, web::Response& response) {
  reply_view(response, state.view_globals, "about", about_params());
}

// A failed write of the file is not caught: the request ends with the
// server's generic 500 and no reply object, which the page's script reports.
void bookmark_add(Context& state, const web::Request& request, web::Response& response) {
  const auto body = web::read_json_body(request);
  const std::string addr = web::trimmed_text(body, "addr");
  std::string label = web::trimmed_text(body, "label");
  const auto given_label = body.find("label");
  // The address stands in when the label is missing, not text, or an empty string. A label that is
  // not empty but trims down to nothing is stored empty, and bookmarks_params then shows the
  // address as its caption.
  if (given_label == body.end() || !given_label->is_string() || given_label->get_ref<const std::string&>().empty()) {
    label = addr;
  }
  // This must come before the write, so that a refused request leaves the bookmarks file
  // untouched.
  if (addr.empty()) return web::reply_error(response, 400, "no addr");
  add_bookmark(state.paths.bookmarks_file, addr, label, &state.console);
  web::reply_ok(response);
}

void bookmark_remove(Context& state, const web::Request& request, web::Response& response) {
  const std::string addr = web::trimmed_text(web::read_json_body(request), "addr");
  if (addr.empty()) return web::reply_error(response, 400, "no addr");
  remove_bookmark(state.paths.bookmarks_file, addr, &state.console);
  web::reply_ok(response);
}

// {"hash": <node hash, 32 hexadecimal digits>, "identify": true|false}: whether
// requests to that node identify first. Answers {"ok": true, "identify": ...}.
void identify_choice(Context& state, const web::Request& request, web::Response& response) {
  const auto body = web::read_json_body(request);
  // Lower-casing first gives one node a single stored choice however its hash was typed, in the
  // same form the sighting records use.
  const std::string hash = base::ascii_lower(web::trimmed_text(body, "hash"));
  // Both tests are needed: the length fixes the size at 32 digits (16 bytes), and the decoding
  // refuses 32 characters that are not all hexadecimal.
  if (hash.size() != 32 || !base::hex_decode(hash)) {
    return web::reply_error(response, 400, "hash must be a node hash of 32 hexadecimal digits");
  }
  const auto identify = body.find("identify");
  // Only a JSON boolean will do: 1 or "true" is refused, so a missing or mistyped value can't
  // change the stored choice.
  if (identify == body.end() || !identify->is_boolean()) {
    return web::reply_error(response, 400, "identify must be true or false");
  }
  state.identify_choices.set(hash, identify->get<bool>());
  // The choice just stored is echoed back, which is why this reply is built by hand.
  nlohmann::ordered_json reply = {{"ok", true}, {"identify", identify->get<bool>()}};
  response.status = 200;
  response.set_content(reply.dump(), "application/json");
}

struct ShellRoute {
  web::Method method;
  const char* path;
  Handler handler;
};

// A new shell route needs a handler with the Handler signature and one row here; the loop below
// does the rest.
constexpr ShellRoute kRoutes[] = {
    {web::Method::get, "/", index},
    {web::Method::get, "/nodes", nodes_page},
    {web::Method::get, "/bookmarks", bookmarks_page},
    {web::Method::post, "/bookmarks/add", bookmark_add},
    {web::Method::post, "/bookmarks/remove", bookmark_remove},
    {web::Method::post, "/identify", identify_choice},
    {web::Method::get, "/about", about},
};

}  // namespace

void install_shell_routes(web::RouteTable& routes, Context& state) {
  for (const auto& route : kRoutes) {
    // The state is held by reference, so the Context must outlive the route table. The function
    // pointer is copied into the lambda, so nothing refers to the loop variable once the loop has
    // moved on.
    auto handler = [&state, fn = route.handler](const web::Request& request, web::Response& response) {
      fn(state, request, response);
    };
    routes.add(route.method, route.path, handler);
  }
}

}  // namespace meshlark::browse
