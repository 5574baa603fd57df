// The page fetcher: one Nomad Network page from a node on the mesh, as Micron
// source text.
//
// A fetch finds a path to the node (requesting one and polling when none is
// known), recalls the node's identity, opens a link to its nomadnetwork.node
// destination, sends one "/page/<path>" request over it and waits for the
// answer. It blocks the calling thread for the whole fetch; the mesh work
// happens in the stack's callbacks on the stack's threads.
//
// A link that closes before it was established (it timed out: the path it
// took may be stale) makes the fetch request a fresh path at once; when one
// arrives (a path_timestamp other than the one the link set out with) within
// the link wait, the fetch opens the link once more, in the same budget.
// Without a fresh path in time it ends "Link closed before a response was
// received." when that budget is spent.
//
// Given a link pool, the fetch sends over the link kept for the node when
// there is one (no path lookup, no new link) and leaves its link there for
// the next request. A kept link that closes or fails the request before an
// answer is replaced once, transparently: the request goes again over a new
// link with a fresh budget. An answer, whatever it says, is never retried.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "browse/fetch_tracker.h"
#include "browse/link_pool.h"
#include "mesh/reticulum.h"

namespace meshlark::browse {

inline constexpr std::string_view kDefaultPagePath = "index.mu";
inline constexpr std::string_view kRequestPathPrefix = "/page/";
inline constexpr std::string_view kNodeAppName = "nomadnetwork";
inline constexpr std::string_view kNodeAspect = "node";

// Why a fetch failed. The fetcher reports the kind; the views that show a
// failure turn it into a sentence with describe().
enum class FetchError {
  invalid_hash,    // the typed hash is not hexadecimal text
  no_path,         // no path arrived within the path polls
  no_identity,     // a path, but no identity to open a link with
  timed_out,       // no answer within the link wait
  empty_response,  // the node answered with no value
  request_failed,  // the node or the stack failed the request
  link_closed,     // the link closed before an answer
  cancelled,       // the user called the fetch off
  too_large,       // the response was announced larger than the request's limit, and refused
};

struct FetchFailure {
  FetchFailure(FetchError kind_, std::string invalid_hash_ = {}, std::chrono::milliseconds waited_ = {})
      : kind(kind_), invalid_hash(std::move(invalid_hash_)), waited(waited_) {}

  FetchError kind;
  std::string invalid_hash;          // the hash as typed (trimmed, lower case); for invalid_hash only
  std::chrono::milliseconds waited;  // the link wait that ran out; for timed_out only
  std::uint64_t size = 0;            // too_large: the size the node announced, in bytes
  std::uint64_t limit = 0;           // too_large: the request's limit in bytes; 0 for the stack's page limit

  bool operator==(const FetchFailure&) const = default;
};

// How a fetch ends: exactly one of the three is present. Test `error` first.
struct FetchOutcome {
  std::optional<std::string> page_text;    // UTF-8; may be empty
  std::optional<mesh::FileResponse> file;  // only for a request that accepts files
  std::optional<FetchFailure> error;
};

// One request to a node, beyond the page path of a plain visit.
struct NodeRequest {
  std::string path;                              // as the node's handler is registered, e.g. "/page/a.mu", "/media"
  std::optional<mesh::RequestData> data;         // fields and variables, or a media request's map
  bool accepts_file = false;                     // a file response is kept as a file, not read as a page
  mesh::IdentityPtr identify_as;                 // revealed on the link before the request; null: anonymous
  std::optional<std::size_t> max_response_size;  // nothing: the stack's limit for pages
};

// The waits of a fetch. The defaults are the real ones; tests shrink them.
struct FetchTiming {
  int path_polls = 200;
  // Between two path polls. "Path found after <t>s" counts polls in steps of
  // 0.1 s whatever this is, so the log reads the same with shortened waits.
  std::chrono::milliseconds poll_interval{100};
  // For the link and the response, counted from the moment the first link is
  // opened; also covers the wait for a fresh path and the second link.
  std::chrono::milliseconds link_wait{30'000};
  // Passed to the stack with the request.
  double request_timeout_seconds = 15.0;
  // How the poll loop sleeps; empty means std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Where the fetch's verbose log lines go. Called from the fetching thread
// and from the stack's threads, also after the fetch has returned, so it must
// stay callable for as long as the stack may call back.
using LogSink = std::function<void(std::string_view)>;

struct FetchContext {
  mesh::Reticulum& reticulum;
  LogSink log;  // may be empty
  FetchTiming timing;
  // Where the fetch reports its stage and learns it was cancelled; may be null.
  std::shared_ptr<TrackedFetch> tracked = nullptr;
  // Where the link to the node is kept open for the next request; null: a
  // link of its own, torn down after the answer.
  LinkPool* links = nullptr;
  // The identity to reveal to the node (its hash given) on the link before the
  // request; empty, or null from it, for none.
  std::function<mesh::IdentityPtr(const mesh::Bytes& node_hash)> identity_for = nullptr;
};

// Fetches `page_path` (default "index.mu") from the node `dest_hash`, given as
// hexadecimal text. Leading "/" characters of the path are dropped. Failures
// the fetcher detects come back as a FetchFailure; an exception thrown by
// the stack on this thread (e.g. for a hash it cannot use) passes through.
FetchOutcome fetch_nomad_page(const FetchContext& context, std::string_view dest_hash,
                              std::string_view page_path = kDefaultPagePath);

// The same fetch for any request: files, media, and pages sent with data.
// `label` names what is fetched in the log ("Fetching: <hash> / <label>").
FetchOutcome fetch_from_node(const FetchContext& context, std::string_view dest_hash, const NodeRequest& request,
                             std::string_view label);

// The sentence a view shows for `failure`, e.g. "Connection timed out (30 s)."
// or "The file is 80.0 MB, over the download limit of 64 MB."
std::string describe(const FetchFailure& failure);

// Whether `page_text` is a node's refusal of a request it serves only to
// identities it knows (Nomad Network's ">Request Not Allowed" page).
bool is_not_allowed_page(std::string_view page_text);

// "/page/" followed by `page_path` without its leading "/" characters.
std::string page_request_path(std::string_view page_path);

// The page text carried by a response: bytes decoded as UTF-8 with U+FFFD
// for each ill-formed sequence, text as it is, anything else by its text
// form; nothing for a response with no value at all.
std::optional<std::string> page_text_from_response(const mesh::ResponseValue& response);

}  // namespace meshlark::browse
