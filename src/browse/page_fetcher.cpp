#include "browse/page_fetcher.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/hex.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "base/utf8.h"

namespace meshlark::browse {
namespace {

const char* true_false(bool value) { return value ? "True" : "False"; }

// "0.0" for poll 0, "19.9" for poll 199: the poll number in steps of 0.1 s.
std::string poll_seconds(int poll) { return std::to_string(poll / 10) + "." + std::to_string(poll % 10); }

FetchOutcome failed(FetchError kind) { return FetchOutcome{std::nullopt, std::nullopt, FetchFailure{kind}}; }

// "30" for 30 000 ms, "0.25" for 250 ms.
std::string seconds_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 == 0) return text;
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return text + "." + fraction;
}

constexpr std::uint64_t kMegabyte = 1024 * 1024;

// "80.0 MB" for 80 MiB; one decimal, rounded half up.
std::string megabytes_text(std::uint64_t bytes) {
  const std::uint64_t tenths = (bytes * 10 + kMegabyte / 2) / kMegabyte;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// What one fetch shares with the callbacks it registers with the stack. The
// callbacks hold it by shared pointer, so it outlives a fetch that has timed
// out for as long as the stack may still call them.
class FetchState {
 public:
  FetchState(NodeRequest request, LogSink log, double request_timeout, std::shared_ptr<TrackedFetch> tracked)
      : request_(std::move(request)),
        log_(std::move(log)),
        request_timeout_(request_timeout),
        tracked_(std::move(tracked)) {}

  void stage(FetchStage stage) const {
    if (tracked_) tracked_->set_stage(stage);
  }
  void share(double share, std::uint64_t size) const {
    if (tracked_) tracked_->set_share(share, size);
  }

  const NodeRequest& request() const { return request_; }
  const std::string& request_path() const { return request_.path; }
  double request_timeout() const { return request_timeout_; }
  void log(std::string_view line) const {
    if (log_) log_(line);
  }

  // Records `outcome` and fires the completion event. The first outcome
  // stands: once the fetch has been answered, a later callback changes nothing.
  void complete(FetchOutcome outcome) {
    {
      std::lock_guard lock(lock_);
      if (completed_) return;
      outcome_ = std::move(outcome);
      completed_ = true;
    }
    completed_signal_.notify_all();
  }

  void mark_established() {
    std::lock_guard lock(lock_);
    established_ = true;
  }

  // The link closed: the outcome "Link closed…", noting whether the link had
  // come up at all.
  void closed() {
    {
      std::lock_guard lock(lock_);
      if (completed_) return;
      outcome_ = failed(FetchError::link_closed);
      closed_before_established_ = !established_;
      completed_ = true;
    }
    completed_signal_.notify_all();
  }

  struct Ending {
    FetchOutcome outcome;
    bool closed_before_established = false;
  };
  // The recorded outcome, once the event fires by `deadline`.
  std::optional<Ending> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(lock_);
    if (!completed_signal_.wait_until(lock, deadline, [this] { return completed_; })) return std::nullopt;
    return Ending{outcome_, closed_before_established_};
  }

 private:
  const NodeRequest request_;
  const LogSink log_;
  const double request_timeout_;
  const std::shared_ptr<TrackedFetch> tracked_;

  std::mutex lock_;  // the per-fetch lock: guards the four fields below
  std::condition_variable completed_signal_;
  bool completed_ = false;
  bool established_ = false;
  bool closed_before_established_ = false;
  FetchOutcome outcome_;
};

// Runs one stack callback: an error inside it is logged, never thrown back
// into the stack.
template <class Body>
void guarded(const FetchState& state, Body&& body) {
  try {
    body();
  } catch (const std::exception& error) {
    state.log(std::string("Error in link callback: ") + error.what());
  } catch (...) {
    state.log("Error in link callback");
  }
}

void on_response(const std::shared_ptr<FetchState>& state, const mesh::ReceiptPtr& receipt) {
  guarded(*state, [&] {
    state->log("Response received");
    if (receipt && state->request().accepts_file) {
      if (std::optional<mesh::FileResponse> file = receipt->file()) {
        state->complete(FetchOutcome{std::nullopt, std::move(*file), std::nullopt});
        return;
      }
    }
    std::optional<std::string> text = receipt ? page_text_from_response(receipt->response()) : std::nullopt;
    if (!text) {
      state->complete(failed(FetchError::empty_response));
    } else {
      state->complete(FetchOutcome{std::move(*text), std::nullopt, std::nullopt});
    }
  });
}

void on_failure(const std::shared_ptr<FetchState>& state, const mesh::ReceiptPtr& receipt) {
  guarded(*state, [&] {
    const mesh::RequestFailure why = receipt ? receipt->failure() : mesh::RequestFailure{};
    if (why.kind == mesh::RequestFailure::Kind::too_large) {
      state->log("Request refused: the response is " + std::to_string(why.size) + " bytes, over the limit");
      FetchOutcome outcome = failed(FetchError::too_large);
      outcome.error->size = why.size;
      outcome.error->limit = state->request().max_response_size.value_or(0);
      state->complete(std::move(outcome));
      return;
    }
    state->log("Request failed");
    state->complete(failed(FetchError::request_failed));
  });
}

void on_established(const std::shared_ptr<FetchState>& state, const mesh::LinkPtr& link) {
  guarded(*state, [&] {
    state->log("Link established — sending request for " + state->request_path());
    state->mark_established();
    if (!link) throw std::runtime_error("the stack passed no link");
    mesh::RequestOptions options;
    options.data = state->request().data;
    options.timeout = state->request_timeout();
    options.progress = [state](double share, std::uint64_t size) { state->share(share, size); };
    state->stage(FetchStage::request);
    link->send_request(
        state->request_path(), std::move(options), [state](mesh::ReceiptPtr receipt) { on_response(state, receipt); },
        [state](mesh::ReceiptPtr receipt) { on_failure(state, receipt); });
  });
}

void on_closed(const std::shared_ptr<FetchState>& state) {
  guarded(*state, [&] {
    state->log("Link closed");
    // closed() tests and writes under the per-fetch lock in one step, so a
    // close after the answer leaves the answer as it is.
    state->closed();
  });
}

// Polls for a path newer than `known` until the fetch's link budget, counted
// from `started`, is spent; true when one came. The polls are counted in
// steps of the poll interval, so shortened sleeps in tests shorten nothing else.
// While no path is known at all the request is repeated every ten polls: the
// stack forgets a path a link never came up on, which may also drop an
// answer that arrived just before.
bool wait_for_fresh_path(mesh::Reticulum& stack, const mesh::Bytes& hash, const std::optional<double>& known,
                         const FetchTiming& timing, std::chrono::steady_clock::time_point started,
                         const std::shared_ptr<TrackedFetch>& tracked) {
  constexpr int kPollsBetweenRequests = 10;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const auto interval = std::max(timing.poll_interval, std::chrono::milliseconds(1));
  const auto polls = std::max<std::int64_t>(0, (timing.link_wait - spent) / interval);
  int since_request = 0;
  for (std::int64_t poll = 0; poll < polls; ++poll) {
    if (tracked && tracked->cancelled()) return false;
    const std::optional<double> now_known = stack.path_timestamp(hash);
    if (now_known && now_known != known) return true;
    if (!now_known && ++since_request >= kPollsBetweenRequests) {
      stack.request_path(hash);
      since_request = 0;
    }
    if (timing.sleep) {
      timing.sleep(timing.poll_interval);
    } else {
      std::this_thread::sleep_for(timing.poll_interval);
    }
  }
  return false;
}

// Whether the node had its say: an answer, an empty one, or a response it
// announced too large for us (the link refused it and is still good).
bool answered(const FetchOutcome& outcome) {
  return !outcome.error || outcome.error->kind == FetchError::empty_response ||
         outcome.error->kind == FetchError::too_large;
}

FetchOutcome timed_out(const FetchTiming& timing) {
  FetchOutcome outcome = failed(FetchError::timed_out);
  outcome.error->waited = timing.link_wait;
  return outcome;
}

// Reveals `identity` (when given) on a link just established, once for the
// link's life and before any request over it: the node reads them in order.
void identify_on(const mesh::LinkPtr& link, const mesh::IdentityPtr& identity, const LogSink& log) {
  if (!identity || !link) return;
  bool sent = false;
  try {
    sent = link->identify(identity);
  } catch (const std::exception&) {
    // A stack callback must not throw back into the stack; the node then
    // answers as to anyone, and the page says so if it refuses.
  }
  if (log) log(sent ? "Identified as " + base::prettyhexrep(identity->hash()) : std::string("Could not identify"));
}

// A fetch's state for one attempt; cancelling the fetch completes it.
std::shared_ptr<FetchState> new_state(const FetchContext& context, const NodeRequest& request) {
  auto state =
      std::make_shared<FetchState>(request, context.log, context.timing.request_timeout_seconds, context.tracked);
  if (context.tracked) {
    // Wakes the wait, after which the link is torn down.
    context.tracked->set_canceller([weak = std::weak_ptr<FetchState>(state)] {
      if (auto live = weak.lock()) live->complete(failed(FetchError::cancelled));
    });
  }
  return state;
}

// The request over a pooled link: sent once the link is up (at once when it
// is), and the answer awaited until `deadline`.
std::optional<FetchState::Ending> wait_on_pooled(const FetchContext& context, const NodeRequest& request,
                                                 PooledLink& link, std::chrono::steady_clock::time_point deadline) {
  auto state = new_state(context, request);
  const std::uint64_t watching = link.watch(
      {[state](const mesh::LinkPtr& opened) { on_established(state, opened); }, [state] { on_closed(state); }});
  std::optional<FetchState::Ending> ending = state->wait_until(deadline);
  link.unwatch(watching);
  return ending;
}

// The fetch from the path lookup on, over a new link: one of its own, or a
// fresh entry of the pool in `lease` (which a second try replaces).
FetchOutcome fetch_over_new_link(const FetchContext& context, const mesh::Bytes& hash, const NodeRequest& request,
                                 std::optional<LinkPool::Lease>& lease) {
  auto log = [&context](const std::string& line) {
    if (context.log) context.log(line);
  };
  mesh::Reticulum& stack = context.reticulum;
  const FetchTiming& timing = context.timing;

  const bool known = stack.has_path(hash);
  log(std::string("Path already known: ") + true_false(known));
  if (!known) {
    log("Requesting path...");
    stack.request_path(hash);
    for (int poll = 0; poll < timing.path_polls; ++poll) {
      if (context.tracked && context.tracked->cancelled()) return failed(FetchError::cancelled);
      if (stack.has_path(hash)) {
        log("Path found after " + poll_seconds(poll) + "s");
        break;
      }
      if (timing.sleep) {
        timing.sleep(timing.poll_interval);
      } else {
        std::this_thread::sleep_for(timing.poll_interval);
      }
    }
  }
  if (!stack.has_path(hash)) return failed(FetchError::no_path);

  mesh::IdentityPtr identity = stack.recall(hash);
  log(std::string("Identity recalled: ") + true_false(identity != nullptr));
  if (!identity) return failed(FetchError::no_identity);

  mesh::DestinationPtr destination =
      stack.outbound_destination(identity, std::string(kNodeAppName), std::string(kNodeAspect));
  if (!destination) throw std::runtime_error("the stack built no destination");
  log("Node dest hash: " + base::prettyhexrep(destination->hash()));

  // The link and the response share one budget, counted from the first link.
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + timing.link_wait;
  const std::optional<double> path_at_open = stack.path_timestamp(hash);
  if (context.tracked) {
    if (context.tracked->cancelled()) return failed(FetchError::cancelled);
    context.tracked->set_stage(FetchStage::link);
  }
  mesh::LinkOptions link_options;
  link_options.max_response_size = request.max_response_size;
  bool lease_to_open = lease && lease->fresh;
  // A link of its own is torn down once its answer or failure is in: left
  // open, it would cost both ends keepalives until the node closed it. A
  // pooled one stays; the caller releases or discards it.
  auto attempt = [&]() -> std::optional<FetchState::Ending> {
    if (lease) {
      if (lease_to_open) {
        log("Opening link...");
        std::shared_ptr<PooledLink> entry = lease->link;
        entry->set_link(stack.open_link(
            destination,
            [entry, identity = request.identify_as, log = context.log](mesh::LinkPtr opened) {
              identify_on(opened, identity, log);
              entry->on_established(opened);
            },
            [entry](mesh::LinkPtr) { entry->on_closed(); }, link_options));
        lease_to_open = false;
      }
      return wait_on_pooled(context, request, *lease->link, deadline);
    }
    auto state = new_state(context, request);
    log("Opening link...");
    mesh::LinkPtr link = stack.open_link(
        destination,
        [state, identity = request.identify_as, log = context.log](mesh::LinkPtr opened) {
          identify_on(opened, identity, log);
          on_established(state, opened);
        },
        [state](mesh::LinkPtr) { on_closed(state); }, link_options);
    std::optional<FetchState::Ending> ending = state->wait_until(deadline);
    if (link) link->teardown();
    return ending;
  };

  std::optional<FetchState::Ending> ending = attempt();
  if (ending && ending->closed_before_established && !(context.tracked && context.tracked->cancelled())) {
    // The link never came up. The path it took is likely stale (a shared
    // instance that restarted drops link requests until the node announces
    // again): ask for a fresh one at once, and try once more when it comes.
    log("Link closed before it was established — requesting a fresh path");
    stack.request_path(hash);
    if (wait_for_fresh_path(stack, hash, path_at_open, timing, started, context.tracked)) {
      log("Fresh path found — trying the link once more");
      if (lease) {
        context.links->discard(*lease);
        lease = context.links->acquire(lease->key);
        lease_to_open = lease->fresh;
      }
      ending = attempt();
    } else {
      log("No fresh path arrived in time");
    }
  }
  if (context.tracked && context.tracked->cancelled()) return failed(FetchError::cancelled);
  if (!ending) {
    log("Timed out waiting for link/response");
    return timed_out(timing);
  }
  return std::move(ending->outcome);
}

}  // namespace

std::string describe(const FetchFailure& failure) {
  switch (failure.kind) {
    case FetchError::invalid_hash: return "Invalid destination hash: '" + failure.invalid_hash + "'";
    case FetchError::no_path:
      return "No path to destination. The node may be offline, out of range, or the hash may be wrong.";
    case FetchError::no_identity:
      return "Could not recall identity for this destination. The node may not have announced yet — try again "
             "in a moment.";
    case FetchError::timed_out: return "Connection timed out (" + seconds_text(failure.waited) + " s).";
    case FetchError::empty_response: return "Node returned an empty response.";
    case FetchError::request_failed: return "Page request failed or timed out on the remote node.";
    case FetchError::link_closed: return "Link closed before a response was received.";
    case FetchError::cancelled: return "Cancelled.";
    case FetchError::too_large:
      if (failure.limit == 0) return "The page is " + megabytes_text(failure.size) + ", too large to show.";
      return "The file is " + megabytes_text(failure.size) + ", over the download limit of " +
             std::to_string(failure.limit / kMegabyte) + " MB.";
  }
  return "Page request failed.";
}

std::string page_request_path(std::string_view page_path) {
  std::size_t first = page_path.find_first_not_of('/');
  page_path.remove_prefix(first == std::string_view::npos ? page_path.size() : first);
  std::string path(kRequestPathPrefix);
  path.append(page_path);
  return path;
}

std::optional<std::string> page_text_from_response(const mesh::ResponseValue& response) {
  switch (response.kind) {
    case mesh::ResponseValue::Kind::nothing: return std::nullopt;
    case mesh::ResponseValue::Kind::bytes: return base::decode_utf8_replace(response.data);
    case mesh::ResponseValue::Kind::text:
    case mesh::ResponseValue::Kind::other: return response.data;
  }
  return std::nullopt;
}

FetchOutcome fetch_nomad_page(const FetchContext& context, std::string_view dest_hash, std::string_view page_path) {
  NodeRequest request;
  request.path = page_request_path(page_path);
  return fetch_from_node(context, dest_hash, request, page_path);
}

bool is_not_allowed_page(std::string_view page_text) {
  constexpr std::string_view kRefusal = ">Request Not Allowed";
  const std::size_t start = page_text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && page_text.substr(start).starts_with(kRefusal);
}

FetchOutcome fetch_from_node(const FetchContext& context, std::string_view dest_hash, const NodeRequest& given,
                             std::string_view label) {
  auto log = [&context](const std::string& line) {
    if (context.log) context.log(line);
  };
  const FetchTiming& timing = context.timing;

  const std::string hash_text = base::ascii_lower(base::trim(dest_hash));
  log("Fetching: " + hash_text + " / " + std::string(label));

  std::optional<mesh::Bytes> hash = base::hex_decode(hash_text);
  if (!hash) {
    FetchOutcome outcome = failed(FetchError::invalid_hash);
    outcome.error->invalid_hash = hash_text;
    return outcome;
  }

  NodeRequest request = given;
  if (!request.identify_as && context.identity_for) request.identify_as = context.identity_for(*hash);

  LinkPool* const pool = context.links;
  std::optional<LinkPool::Lease> lease;
  if (pool) {
    lease = pool->acquire(LinkPool::Key{*hash, request.max_response_size, request.identify_as != nullptr});
    if (!lease->fresh) {
      log("Reusing the link kept for this node");
      if (context.tracked) {
        context.tracked->set_stage(lease->link->is_open() ? FetchStage::request : FetchStage::link);
      }
      std::optional<FetchState::Ending> kept =
          wait_on_pooled(context, request, *lease->link, std::chrono::steady_clock::now() + timing.link_wait);
      if (context.tracked && context.tracked->cancelled()) {
        pool->discard(*lease);
        return failed(FetchError::cancelled);
      }
      if (kept && answered(kept->outcome)) {
        pool->release(*lease);
        return std::move(kept->outcome);
      }
      pool->discard(*lease);
      if (!kept) {
        log("Timed out waiting for link/response");
        return timed_out(timing);
      }
      // The link broke (it closed, or the request got no answer): the node
      // said nothing, so the request goes once more over a new link.
      log("The kept link failed before an answer — opening a new one");
      lease = pool->acquire(lease->key);
    }
  }

  FetchOutcome outcome = failed(FetchError::request_failed);
  try {
    outcome = fetch_over_new_link(context, *hash, request, lease);
  } catch (...) {
    if (lease) pool->discard(*lease);  // fetches waiting on it try again
    throw;
  }
  if (lease) {
    if (answered(outcome)) {
      pool->release(*lease);
    } else {
      pool->discard(*lease);
    }
  }
  return outcome;
}

}  // namespace meshlark::browse
