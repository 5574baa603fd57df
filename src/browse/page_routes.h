// The browsing routes: GET /go (an address typed into the address bar),
// GET /page/<hash>[/<path>] (every link to a mesh page), POST of the same
// (a link that sends fields or variables, in a form body: request_data.h),
// POST /partial/<hash>/<path> (a partial's rendered fragment; the path is the
// request path the partial names, e.g. "page/clock.mu") and the source
// route GET /raw/<hash>[/<path>] (a page's Micron text, unrendered).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browse/context.h"
#include "browse/page_fetcher.h"
#include "micron/dialect.h"
#include "web/route_table.h"
#include "web/template.h"

namespace meshlark::browse {

inline constexpr const char* kPlainText = "text/plain; charset=utf-8";

inline constexpr std::string_view kNotReadySentence =
    "Reticulum is still initializing — please wait a moment and refresh.";

// Installs the three routes; their fetches wait as `timing` says (tests
// shorten the waits; install_page_routes(routes, state) uses the real ones).
void install_page_routes(web::RouteTable& routes, Context& state, const FetchTiming& timing);

// An address split at its first "/": the hash before it and the page path
// after it (possibly empty); without a "/", the whole address and "index.mu".
struct PageAddress {
  std::string dest_hash;
  std::string page_path;
};
PageAddress split_address(std::string_view address);

// How a page view was asked for: the Micron dialect its query names, if any,
// and its URL without that (the view's dialect switch adds it); an empty URL
// stands for the page route of the address.
struct PageViewRequest {
  std::optional<micron::MicronDialect> dialect;
  std::string url;
  std::optional<mesh::RequestData> data;            // fields and variables sent with the request
  std::shared_ptr<TrackedFetch> tracked = nullptr;  // the fetch's report, when the page's script watches it
};

// The fetch a route makes for a request whose address names it with
// "?fetch=<id>" (the page's script watching the navigation), tracked in
// `state.fetches` for as long as this object lives.
class WatchedFetch {
 public:
  WatchedFetch(Context& state, const web::Request& request);
  ~WatchedFetch();
  WatchedFetch(const WatchedFetch&) = delete;
  WatchedFetch& operator=(const WatchedFetch&) = delete;

  const std::shared_ptr<TrackedFetch>& tracked() const { return tracked_; }
  // The user called it off: the route answers 204 and the browser stays put.
  bool cancelled() const { return tracked_ && tracked_->cancelled(); }

 private:
  Context& state_;
  std::string id_;
  std::shared_ptr<TrackedFetch> tracked_;
};

// The page view for one page, or the error view when the mesh is not ready or
// the fetch fails: the whole document. `dest_hash` is shown as given.
// The page renders in the dialect `view` names, else in the one the settings
// choose (page_dialect.h). An exception the stack throws during the fetch
// passes through.
web::Document page_document(Context& state, const FetchTiming& timing, std::string_view dest_hash,
                            std::string_view page_path, std::string_view current_addr,
                            const PageViewRequest& view = {});
// Whether a fetch leaves its link in the pool for the next request to the
// node, or has a link of its own, torn down after the answer.
enum class LinkUse { kept, own };
// The fetch context of a route: the stack, the console for the fetch's log,
// the tracked fetch if any, the link pool for kept links.
FetchContext fetch_context(Context& state, mesh::Reticulum& reticulum, const FetchTiming& timing,
                           std::shared_ptr<TrackedFetch> tracked = nullptr, LinkUse links = LinkUse::kept);
// How a plain page visit to `dest_hash` uses links: kept when the
// reuse_links setting is on (the unused links to other nodes are closed
// then: the user moved on), a link of its own otherwise.
LinkUse visit_link_use(Context& state, std::string_view dest_hash);
// The stack, once mesh start-up has published it and set the readiness event.
std::shared_ptr<mesh::Reticulum> ready_stack(const Context& state);

// For the routes the page's script calls (partials, images): the stack, or
// nothing once `response` has been answered 503 with kNotReadySentence; and
// a failed fetch answered 502 with its sentence.
std::shared_ptr<mesh::Reticulum> ready_stack_or_503(const Context& state, web::Response& response);
void reply_fetch_failure(web::Response& response, const FetchFailure& failure);

// The error view: `sentence` in the page frame, the address bar showing
// `current_addr`; below it `advice` when given, else the reminder to check
// Reticulum and the hash.
web::Document error_view(const Context& state, std::string_view sentence, std::string_view current_addr,
                         std::string_view advice = {});

// The page view of page text already fetched (a file request answered with
// a page, say).
web::Document page_view(Context& state, std::string_view dest_hash, std::string_view page_path,
                        std::string_view current_addr, const PageViewRequest& view, std::string_view text);
// Its HTML.
std::string _render_page(Context& state, const FetchTiming& timing, std::string_view dest_hash,
                         std::string_view page_path, std::string_view current_addr, const PageViewRequest& view = {});

// The page view's title: the first 10 characters of the hash, ".../", the path.
std::string page_title(std::string_view dest_hash, std::string_view page_path);

}  // namespace meshlark::browse
