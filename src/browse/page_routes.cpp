// GET /go (go), GET and POST /page/… (page), POST /partial/… (partial) and
// GET /raw/… (the source route).
#include "browse/page_routes.h"

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "browse/bookmarks.h"
#include "browse/page_dialect.h"
#include "browse/request_data.h"
#include "browse/routes.h"
#include "browse/shell_views.h"
#include "micron/dialect.h"
#include "web/json_body.h"
#include "web/template.h"

namespace meshlark::browse {
namespace {

// A hash is one path segment; a page path is the non-empty rest, any
// character included ("." alone would stop at a line feed).
constexpr const char* kPageBare = R"(/page/([^/]+))";
// The second group exists in this pattern but not in the bare one, and path_or_default tells the
// two apart by it. Slashes inside the path stay in the group: "/page/ab12/docs/a.mu" gives "ab12"
// and "docs/a.mu".
constexpr const char* kPageWithPath = R"(/page/([^/]+)/([\s\S]+))";
constexpr const char* kRawBare = R"(/raw/([^/]+))";
constexpr const char* kRawWithPath = R"(/raw/([^/]+)/([\s\S]+))";
// There is no bare form for partials, so the handler can read the second group without checking
// that it is there.
constexpr const char* kPartial = R"(/partial/([^/]+)/([\s\S]+))";

// The view, or 204 for a fetch the user called off: the browser stays on the
// page it was showing.
void reply_page(web::Response& response, const WatchedFetch& watched, web::Document document) {
  // Asked only after the document has been built, so whatever the called-off fetch led to, an
  // error view included, is dropped here.
  if (watched.cancelled()) {
    response.status = 204;
    return;
  }
  reply_document(response, std::move(document));
}

// GET /fetches/<id>: {"stage": "path" | "link" | "request" | "receiving" | "done", "received": 0..1,
// "size": the response's announced size in bytes, 0 while unknown}.
void fetch_report(Context& state, const FetchTiming&, const web::Request& request, web::Response& response) {
  const std::optional<FetchProgress> progress = state.fetches.progress(request.matches[1]);
  if (!progress) {
    web::reply_error(response, 404, "No such fetch");
    return;
  }
  // Each pair starts with a string, so the list becomes a JSON object, and the ordered type writes
  // its keys in the order given here.
  nlohmann::ordered_json report{
      {"stage", stage_name(progress->stage)}, {"received", progress->share}, {"size", progress->size}};
  response.status = 200;
  response.set_content(report.dump(), "application/json");
}

// POST /fetches/<id>/cancel
void fetch_cancel(Context& state, const FetchTiming&, const web::Request& request, web::Response& response) {
  if (!state.fetches.cancel(request.matches[1])) {
    web::reply_error(response, 404, "No such fetch");
    return;
  }
  web::reply_ok(response);
}

// Group 0 is the whole match, so a bare pattern yields two entries and a pattern with a path
// yields three.
std::string path_or_default(const web::Request& request) {
  return request.matches.size() > 2 ? request.matches[2] : std::string(kDefaultPagePath);
}

// Every answer here is plain text, the failures too. The fetch gets no tracked entry, so it does
// not show up in the progress reports and cannot be called off.
void raw(Context& state, const FetchTiming& timing, const web::Request& request, web::Response& response) {
  auto stack = ready_stack(state);
  if (!stack) {
    response.status = 503;
    response.set_content("Reticulum not ready", kPlainText);
    return;
  }
  // Comes after the readiness check because it can close pooled links to other nodes; a request
  // answered 503 leaves the pool as it was.
  const LinkUse links = visit_link_use(state, request.matches[1]);
  FetchOutcome outcome = fetch_nomad_page(fetch_context(state, *stack, timing, nullptr, links), request.matches[1],
                                          path_or_default(request));
  if (outcome.error) {
    response.status = 500;
    response.set_content("Error: " + describe(*outcome.error), kPlainText);
    return;
  }
  response.status = 200;
  response.set_content(outcome.page_text.value_or(""), kPlainText);
}

void go(Context& state, const FetchTiming& timing, const web::Request& request, web::Response& response) {
  // The first `addr` counts; a missing one reads as empty.
  const std::string address(base::trim(request.get_param_value("addr")));
  // An address of nothing but whitespace is empty after the trim, so it shows the home view and
  // starts no fetch.
  if (address.empty()) {
    reply_document(response, render_home(state));
    return;
  }
  PageAddress parts = split_address(address);
  // Must stay in scope until reply_page has asked it about cancelling; its destructor then ends
  // the tracking.
  WatchedFetch watched(state, request);
  // The view's URL repeats /go with the address as typed, so switching the dialect comes back
  // through this route. The address is encoded because a "&" or "#" in it would otherwise cut the
  // query short. Without data the request counts as a plain visit.
  const PageViewRequest view{dialect_query(request), "/go?addr=" + web::query_encode(address), std::nullopt,
                             watched.tracked()};
  reply_page(response, watched, page_document(state, timing, parts.dest_hash, parts.page_path, address, view));
}

// A page view, with the fields and variables a page link sent, if any.
void show_page(Context& state, const FetchTiming& timing, const web::Request& request, web::Response& response,
               std::optional<mesh::RequestData> data) {
  const std::string dest_hash = request.matches[1];
  const std::string page_path = path_or_default(request);
  WatchedFetch watched(state, request);
  // The URL is left empty, which makes page_view build the /page address from the hash and path.
  const PageViewRequest view{dialect_query(request), {}, std::move(data), watched.tracked()};
  // The address shown carries the path even if the request had none: "/page/ab12" is shown as
  // "ab12/" followed by the default path.
  reply_page(response, watched, page_document(state, timing, dest_hash, page_path, dest_hash + "/" + page_path, view));
}

void page(Context& state, const FetchTiming& timing, const web::Request& request, web::Response& response) {
  show_page(state, timing, request, response, std::nullopt);
}

// A page link with fields or variables: the page requested with them.
void submit(Context& state, const FetchTiming& timing, const web::Request& request, web::Response& response) {
  // Without data the handler returns and leaves the response as request_data_or_refuse set it; no
  // fetch is made.
  std::optional<mesh::RequestData> data = request_data_or_refuse(request, response);
  if (data) show_page(state, timing, request, response, std::move(data));
}

// A partial: the page it names, rendered as a fragment for the page shown.
void partial(Context& state, const FetchTiming& timing, const web::Request& request, web::Response& response) {
  // The form is checked before the stack, so a refused form gets its own answer even while the
  // mesh is still starting.
  std::optional<mesh::RequestData> data = request_data_or_refuse(request, response);
  if (!data) return;
  auto stack = ready_stack_or_503(state, response);
  if (!stack) return;
  const std::string dest_hash = request.matches[1];
  NodeRequest node_request;
  // The route pattern consumes the slash before the second group, so it is put back:
  // "/partial/ab12/page/clock.mu" captures "page/clock.mu".
  node_request.path = "/" + request.matches[2];  // as the partial names it, e.g. "/page/clock.mu"
  node_request.data = std::move(data);
  // Uses the default LinkUse::kept and does not go through visit_link_use: a partial belongs to
  // the page already shown, so loading it neither reads the reuse_links setting nor closes links
  // to other nodes.
  FetchOutcome outcome =
      fetch_from_node(fetch_context(state, *stack, timing), dest_hash, node_request, node_request.path);
  if (outcome.error) {
    reply_fetch_failure(response, *outcome.error);
    return;
  }
  // Only the settings choose the dialect here; a dialect named in the query is not looked at. The
  // reply is the rendered HTML alone, without the page frame.
  const micron::MicronDialect dialect = dialect_setting(state.settings.load_settings());
  response.status = 200;
  response.set_content(micron::render_micron_page(dialect, outcome.page_text.value_or(""), dest_hash).html,
                       "text/html; charset=utf-8");
}

}  // namespace

// The context holds references to the stack and the state, so the caller has to keep its
// shared_ptr to the stack for as long as the fetch runs. With LinkUse::own the pool pointer is
// null.
FetchContext fetch_context(Context& state, mesh::Reticulum& reticulum, const FetchTiming& timing,
                           std::shared_ptr<TrackedFetch> tracked, LinkUse links) {
  // The console lives as long as the process, so late callbacks may log to it.
  FetchContext context{reticulum, [&console = state.console](std::string_view line) { console.log(line); }, timing,
                       std::move(tracked), links == LinkUse::kept ? &state.links : nullptr};
  // The state outlives every fetch.
  context.identity_for = [&state](const mesh::Bytes& node) -> mesh::IdentityPtr {
    // Runs each time the context is asked for an identity, so it reads the choice as it stands
    // then. Null means no identity is given for this node, which is also the result while none has
    // been loaded.
    if (!state.identify_choices.identifies_to(base::hexrep(node))) return nullptr;
    return state.lxmf_identity.load();
  };
  return context;
}

// Besides answering, this changes the pool, so call it once per visit and before the fetch.
LinkUse visit_link_use(Context& state, std::string_view dest_hash) {
  // With the setting off it returns early and leaves links already in the pool open.
  if (!reuse_links_setting(state.settings.load_settings())) return LinkUse::own;
  // The hash is trimmed and lowered before decoding, so " AB12 " names the same node as "ab12".
  // Text that is not hex closes nothing, and the visit still counts as kept.
  if (auto node = base::hex_decode(base::ascii_lower(base::trim(dest_hash)))) state.links.close_others(*node);
  return LinkUse::kept;
}

WatchedFetch::WatchedFetch(Context& state, const web::Request& request)
    : state_(state), id_(request.get_param_value("fetch")) {
  // With an id that valid_id refuses, tracked_ stays null: cancelled() is then false, the
  // destructor does nothing and the fetch runs unwatched.
  if (FetchTracker::valid_id(id_)) tracked_ = state_.fetches.begin(id_);
}

// Pairs finish with the begin in the constructor. As a destructor it also runs when an exception
// from the fetch leaves the route, so the entry is not left open.
WatchedFetch::~WatchedFetch() {
  if (tracked_) state_.fetches.finish(id_);
}

// The stack, once mesh start-up has published it and set the readiness event.
std::shared_ptr<mesh::Reticulum> ready_stack(const Context& state) {
  // The event is tested before the pointer is loaded. Callers must still test the result, and
  // holding it keeps the stack alive during their fetch.
  if (!state.rns_ready.is_set()) return nullptr;
  return state.reticulum.load();
}

std::shared_ptr<mesh::Reticulum> ready_stack_or_503(const Context& state, web::Response& response) {
  auto stack = ready_stack(state);
  if (!stack) {
    response.status = 503;
    response.set_content(std::string(kNotReadySentence), kPlainText);
  }
  return stack;
}

void reply_fetch_failure(web::Response& response, const FetchFailure& failure) {
  response.status = 502;
  response.set_content(describe(failure), kPlainText);
}

web::Document error_view(const Context& state, std::string_view sentence, std::string_view current_addr,
                         std::string_view advice) {
  web::Params params;
  params["title"] = "Error";
  params["current_addr"] = std::string(current_addr);
  params["error"] = std::string(sentence);
  // The parameter is left out rather than set empty, so the template can tell that no advice was
  // given and show its usual reminder.
  if (!advice.empty()) params["advice"] = std::string(advice);
  return render_document(state.view_globals, "error", std::move(params));
}

PageAddress split_address(std::string_view address) {
  std::size_t slash = address.find('/');
  // "ab12" gets the default path, while "ab12/" gets an empty one, which is passed on as it is.
  if (slash == std::string_view::npos) return {std::string(address), std::string(kDefaultPagePath)};
  return {std::string(address.substr(0, slash)), std::string(address.substr(slash + 1))};
}

std::string page_title(std::string_view dest_hash, std::string_view page_path) {
  // Counts characters but advances in bytes, so a multi-byte character is not cut in half. For
  // "0123456789abcdef" the end stops at 10 and the title starts "0123456789.../"; a shorter hash
  // is used whole and still gets the dots.
  std::size_t end = 0;
  for (int characters = 0; characters < 10 && end < dest_hash.size(); ++characters) {
    end += base::decode_utf8_char(dest_hash.substr(end)).length;
  }
  std::string title(dest_hash.substr(0, end));
  title += ".../";
  title += page_path;
  return title;
}

web::Document page_document(Context& state, const FetchTiming& timing, std::string_view dest_hash,
                            std::string_view page_path, std::string_view current_addr, const PageViewRequest& view) {
  auto stack = ready_stack(state);
  if (!stack) return error_view(state, kNotReadySentence, current_addr);

  NodeRequest request;
  request.path = page_request_path(page_path);
  // Copied, not moved: the view is const, and its data is looked at again below to choose the link
  // use.
  request.data = view.data;
  // A submission from the page shown keeps its link; a plain visit as the settings say.
  const LinkUse links = view.data ? LinkUse::kept : visit_link_use(state, dest_hash);
  FetchOutcome outcome =
      fetch_from_node(fetch_context(state, *stack, timing, view.tracked, links), dest_hash, request, page_path);
  // A failed fetch becomes an ordinary document, so callers cannot tell it from a page by the
  // return type.
  if (outcome.error) return error_view(state, describe(*outcome.error), current_addr);
  return page_view(state, dest_hash, page_path, current_addr, view, outcome.page_text.value_or(""));
}

// The "Identify to this node" choice for the page's node, and a notice when
// the node refused the page to an unknown (or unlisted) identity.
void add_identify_params(web::Params& params, Context& state, std::string_view dest_hash, std::string_view text) {
  const bool identify = state.identify_choices.identifies_to(base::trim(dest_hash));
  params["identify"] = identify;
  // Past this point the text is a refusal. The identity hash is added only when an identity is
  // loaded, so the template has to cope without it.
  if (!is_not_allowed_page(text)) return;
  params["not_allowed"] = true;
  if (const auto identity = state.lxmf_identity.load()) params["identity_hash"] = base::hexrep(identity->hash());
}

// Does no fetching and needs no stack, only the text. The order of the parameters is free, but the
// dialect must be settled before rendering and before the switch is built.
web::Document page_view(Context& state, std::string_view dest_hash, std::string_view page_path,
                        std::string_view current_addr, const PageViewRequest& view, std::string_view text) {
  web::Params params;
  params["title"] = page_title(dest_hash, page_path);
  params["current_addr"] = std::string(current_addr);
  // The argument of value_or is evaluated in either case, so the settings are read even when the
  // view names a dialect.
  const micron::MicronDialect dialect = view.dialect.value_or(dialect_setting(state.settings.load_settings()));
  params["page_html"] = micron::render_micron_page(dialect, text, dest_hash).html;
  // The text is scanned for standard signs only when the page was rendered as kMeshlark; for any
  // other dialect the flag is false.
  const bool signs = dialect == micron::MicronDialect::kMeshlark && micron::shows_standard_micron_signs(text);
  add_dialect_params(
      params, dialect,
      view.url.empty() ? web::page_href(std::string(dest_hash) + "/" + std::string(page_path)) : view.url, signs);
  params["dest_hash"] = std::string(dest_hash);
  params["page_path"] = std::string(page_path);
  add_identify_params(params, state, dest_hash, text);
  // Takes the bookmarks lock only around reading the file.
  params["is_bookmarked"] = is_bookmarked(state.paths.bookmarks_file, std::string(current_addr), &state.console);
  return render_document(state.view_globals, "page", std::move(params));
}

// Goes through page_document, so a mesh that is not ready or a failed fetch yields the HTML of the
// error view.
std::string _render_page(Context& state, const FetchTiming& timing, std::string_view dest_hash,
                         std::string_view page_path, std::string_view current_addr, const PageViewRequest& view) {
  return page_document(state, timing, dest_hash, page_path, current_addr, view).html;
}

void install_page_routes(web::RouteTable& routes, Context& state, const FetchTiming& timing) {
  using Handler = void (*)(Context&, const FetchTiming&, const web::Request&, web::Response&);
  struct PageRoute {
    web::Method method;
    const char* pattern;
    Handler handler;
  };
  using web::Method;
  // Bare and full forms share a handler, which is why handlers take the path through
  // path_or_default. The fetch id is limited to 1 to 64 letters, digits, "_" and "-" by the
  // pattern itself.
  static constexpr PageRoute kRoutes[] = {
      {Method::get, "/go", go},           {Method::get, kPageBare, page},
      {Method::get, kPageWithPath, page}, {Method::get, kRawBare, raw},
      {Method::get, kRawWithPath, raw},   {Method::get, R"(/fetches/([A-Za-z0-9_-]{1,64}))", fetch_report},
      {Method::post, kPageBare, submit},  {Method::post, kPageWithPath, submit},
      {Method::post, kPartial, partial},  {Method::post, R"(/fetches/([A-Za-z0-9_-]{1,64})/cancel)", fetch_cancel},
  };
  for (const auto& route : kRoutes) {
    // The handler outlives this call, so the timing and the function pointer are copied into it.
    // The state is held by reference and must outlive the route table.
    routes.add(route.method, route.pattern,
               [&state, timing, fn = route.handler](const web::Request& request, web::Response& response) {
                 fn(state, timing, request, response);
               });
  }
}

void install_page_routes(web::RouteTable& routes, Context& state) { install_page_routes(routes, state, FetchTiming{}); }

}  // namespace meshlark::browse
