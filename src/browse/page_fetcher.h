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
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/reticulum.h"

namespace meshlark::browse {

inline constexpr std::string_view kDefaultPagePath = "index.mu";
inline constexpr std::string_view kRequestPathPrefix = "/page/";
inline constexpr std::string_view kNodeAppName = "nomadnetwork";
inline constexpr std::string_view kNodeAspect = "node";

// The sentences a fetch ends with when it fails; "Invalid destination hash"
// is followed by the hash in single quotes.
namespace fetch_error {
inline constexpr std::string_view kInvalidHashPrefix = "Invalid destination hash: ";
inline constexpr std::string_view kNoPath =
    "No path to destination. The node may be offline, out of range, or the hash may be wrong.";
inline constexpr std::string_view kNoIdentity =
    "Could not recall identity for this destination. The node may not have announced yet — try again "
    "in a moment.";
inline constexpr std::string_view kTimedOut = "Connection timed out (30 s).";
inline constexpr std::string_view kEmptyResponse = "Node returned an empty response.";
inline constexpr std::string_view kRequestFailed = "Page request failed or timed out on the remote node.";
inline constexpr std::string_view kLinkClosed = "Link closed before a response was received.";
}  // namespace fetch_error

// How a fetch ends: exactly one of the two is present. Test `error` first.
struct FetchOutcome {
  std::optional<std::string> page_text;  // UTF-8; may be empty
  std::optional<std::string> error;      // one of the sentences above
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
};

// Fetches `page_path` (default "index.mu") from the node `dest_hash`, given as
// hexadecimal text. Leading "/" characters of the path are dropped. Failures
// the fetcher detects come back as the error sentence; an exception thrown by
// the stack on this thread (e.g. for a hash it cannot use) passes through.
FetchOutcome fetch_nomad_page(const FetchContext& context, std::string_view dest_hash,
                              std::string_view page_path = kDefaultPagePath);

// "/page/" followed by `page_path` without its leading "/" characters.
std::string page_request_path(std::string_view page_path);

// The page text carried by a response: bytes decoded as UTF-8 with U+FFFD
// for each ill-formed sequence, text as it is, anything else by its text
// form; nothing for a response with no value at all.
std::optional<std::string> page_text_from_response(const mesh::ResponseValue& response);

}  // namespace meshlark::browse
