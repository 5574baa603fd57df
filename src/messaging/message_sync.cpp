/*
 * Schedules downloads from the propagation node and records how the last one ended. SyncTimer's
 * thread calls tick(), which samples the router, picks an action under mutex_, carries it out with
 * the lock released and returns the time of the next round. An end is noticed by polling:
 * started() sets under_way_, and the first observe() to see done or failed clears it, whether
 * tick() or report() called it. A new interval or node goes through wake_timer(), so the thread
 * works out its wait afresh.
 */
#include "messaging/message_sync.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace meshlark::messaging {

using State = mesh::PropagationSync::State;
using Failure = mesh::PropagationSync::Failure;

namespace {

bool in_progress(State state) {
  return state == State::path || state == State::connecting || state == State::receiving;
}

}  // namespace

const char* sync_state_name(State state) {
  switch (state) {
    case State::idle: return "idle";
    case State::path: return "path";
    case State::connecting: return "connecting";
    case State::receiving: return "receiving";
    case State::done: return "done";
    case State::failed: return "failed";
  }
  return "idle";
}

std::string sync_failure_sentence(Failure failure) {
  switch (failure) {
    case Failure::none: return "";
    case Failure::no_path:
      return "No path to the propagation node: it may be offline or out of reach, or the hash may be wrong.";
    case Failure::link_failed: return "Could not connect to the propagation node: the link was never established.";
    case Failure::transfer_failed: return "The connection to the propagation node was lost during the download.";
    case Failure::no_identity: return "The propagation node did not receive our identity.";
    case Failure::no_access: return "The propagation node refused: this identity may not collect messages there.";
    case Failure::refused: return "The propagation node refused the request.";
    case Failure::throttled: return "The propagation node is busy and asked us to try again later.";
    case Failure::node_timeout: return "The propagation node timed out.";
    case Failure::malformed: return "The propagation node sent an answer that could not be read.";
  }
  return "The download from the propagation node failed.";
}

base::Json sync_json(const SyncReport& report) {
  base::Json json = base::Json::object();
  json["state"] = sync_state_name(report.state);
  json["last_sync"] = report.last_sync ? base::Json(*report.last_sync) : base::Json(nullptr);
  json["received"] = report.received ? base::Json(*report.received) : base::Json(nullptr);
  json["error"] = report.error ? base::Json(*report.error) : base::Json(nullptr);
  return json;
}

MessageSync::MessageSync(int interval_minutes) : interval_minutes_(interval_minutes) {}

MessageSync::~MessageSync() {
  // Taken out under the lock but destroyed after it: the join can wait for a whole tick(), and
  // wake_timer() callers would block on timer_mutex_ meanwhile.
  std::unique_ptr<SyncTimer> timer;
  {
    std::lock_guard lock(timer_mutex_);
    timer.swap(timer_);
  }
  timer.reset();  // stops and joins its thread
}

void MessageSync::start_timer(std::shared_ptr<mesh::LXMRouter> router, std::shared_ptr<mesh::Reticulum> reticulum,
                              std::function<double()> clock) {
  std::lock_guard lock(timer_mutex_);
  // A second call keeps the first timer. Refusing null pointers here lets run() dereference both
  // unchecked.
  if (timer_ || !router || !reticulum) return;
  timer_ = std::make_unique<SyncTimer>(*this, std::move(router), std::move(reticulum), std::move(clock));
}

void MessageSync::wake_timer() {
  std::lock_guard lock(timer_mutex_);
  if (timer_) timer_->wake();
}

// The caller holds mutex_. Clearing under_way_ makes an end count once: a router that still says
// done at later polls does not move last_end_, which is the time of the poll that noticed the end.
void MessageSync::observe(const mesh::PropagationSync& sync, double now) {
  if (!under_way_ || in_progress(sync.state) || sync.state == State::idle) return;
  under_way_ = false;
  last_end_ = now;
  last_received_ = sync.state == State::done ? sync.received : 0;
  last_failure_ = sync.state == State::failed ? sync.failure : Failure::none;
}

// Takes mutex_ itself, so callers must not hold it. Any start, the button's too, uses up the
// pending first download and restarts the interval: 30 minutes from 1000 gives 2800.
void MessageSync::started(double now) {
  std::lock_guard lock(mutex_);
  under_way_ = true;
  first_pending_ = false;
  path_requested_at_.reset();
  if (interval_minutes_ > 0) next_due_ = now + interval_minutes_ * 60.0;
}

MessageSync::Start MessageSync::start(mesh::LXMRouter& router, double now) {
  if (!router.outbound_propagation_node()) return Start::no_node;
  // Asked before started(), so a throw leaves the schedule as it was.
  router.request_messages_from_propagation_node();
  started(now);
  return Start::started;
}

SyncReport MessageSync::report(const mesh::LXMRouter& router, double now) {
  const mesh::PropagationSync sync = router.propagation_sync();
  std::lock_guard lock(mutex_);
  observe(sync, now);
  SyncReport report;
  report.state = sync.state;
  // The state is live, while these fields describe the last download that ended; they stay empty
  // until one has.
  if (last_end_) {
    report.last_sync = last_end_;
    report.received = last_received_;
    if (last_failure_ != Failure::none) report.error = sync_failure_sentence(last_failure_);
  }
  return report;
}

void MessageSync::set_interval(int minutes, double now) {
  std::unique_lock lock(mutex_);
  interval_minutes_ = std::max(0, minutes);
  if (interval_minutes_ > 0) {
    next_due_ = now + interval_minutes_ * 60.0;
  } else {
    next_due_.reset();
  }
  // Released first because wake_timer() takes timer_mutex_, and the two are never held together.
  lock.unlock();
  wake_timer();
}

int MessageSync::interval_minutes() const {
  std::lock_guard lock(mutex_);
  return interval_minutes_;
}

void MessageSync::node_changed() {
  {
    std::lock_guard lock(mutex_);
    first_pending_ = true;
    // Forgetting the last request lets one for the new node go out without waiting out the old
    // node's 60 seconds.
    path_requested_at_.reset();
  }
  wake_timer();
}

double MessageSync::tick(mesh::LXMRouter& router, mesh::Reticulum& reticulum, double now) {
  const mesh::PropagationSync sync = router.propagation_sync();
  const std::optional<mesh::Bytes> node = router.outbound_propagation_node();
  enum class Act { nothing, request_path, start } act = Act::nothing;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    observe(sync, now);
    // The constructor has no clock, so the first round sets the first due time.
    if (interval_minutes_ > 0 && !next_due_) next_due_ = now + interval_minutes_ * 60.0;
    // With the interval at 0 a pending first download stays pending but does not run.
    if (node && interval_minutes_ > 0 && !under_way_ && !in_progress(sync.state)) {
      if (first_pending_) {
        first = true;
      } else if (next_due_ && now >= *next_due_) {
        act = Act::start;
      }
    }
  }
  if (first) {
    // The start-up download waits for a path, asking for one now and then;
    // should none come before the periodic one is due, that one runs (and
    // reports "no path" when it fails).
    bool due = false;
    {
      std::lock_guard lock(mutex_);
      due = next_due_ && now >= *next_due_;
    }
    // When the periodic time has come, the download starts without a path check.
    if (due || reticulum.has_path(*node)) {
      act = Act::start;
    } else {
      std::lock_guard lock(mutex_);
      // A request at 100 is repeated at the first round from 160 on, as long as no path appears.
      if (!path_requested_at_ || now - *path_requested_at_ >= kPathRequestInterval) {
        path_requested_at_ = now;
        act = Act::request_path;
      }
    }
  }
  if (act == Act::request_path) reticulum.request_path(*node);
  if (act == Act::start) {
    // If this throws, started() is skipped and the download stays due; run() catches the exception
    // and tries again 60 seconds later.
    router.request_messages_from_propagation_node();
    started(now);
  }

  std::lock_guard lock(mutex_);
  // A periodic download that could not run (no node, one under way) waits
  // for the next interval.
  if (next_due_ && now >= *next_due_ && interval_minutes_ > 0) next_due_ = now + interval_minutes_ * 60.0;
  // With no periodic download due, an hourly round is enough, since wake() cuts the wait short.
  double next = next_due_.value_or(now + 3600.0);
  if (under_way_ || (first_pending_ && node && interval_minutes_ > 0)) next = std::min(next, now + kWatchInterval);
  // The floor of 0.05 seconds keeps the thread from spinning when the due time is almost here.
  return std::max(next, now + 0.05);
}

SyncTimer::SyncTimer(MessageSync& sync, std::shared_ptr<mesh::LXMRouter> router,
                     std::shared_ptr<mesh::Reticulum> reticulum, Clock clock)
    : sync_(sync), router_(std::move(router)), reticulum_(std::move(reticulum)), clock_(std::move(clock)) {
  // Started in the body, once every field is initialised, because run() uses them at once.
  thread_ = std::thread([this] { run(); });
}

SyncTimer::~SyncTimer() {
  {
    std::lock_guard lock(mutex_);
    // Set under mutex_ so the change cannot fall between run()'s test of the flag and its sleep,
    // where the notification would be lost.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SyncTimer::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

void SyncTimer::run() {
  for (;;) {
    double now = clock_();
    double next = now + MessageSync::kWatchInterval;
    try {
      // Runs without SyncTimer's mutex_, so wake() does not block during a round; it leaves woken_
      // set.
      next = sync_.tick(*router_, *reticulum_, now);
    } catch (const std::exception&) {
      // The router refused (no delivery identity yet, say): try again later.
      next = now + MessageSync::kPathRequestInterval;
    }
    const auto wait = std::chrono::duration<double>(std::max(0.0, next - now));
    std::unique_lock lock(mutex_);
    // The flags are tested before sleeping, so a wake during the tick starts the next round
    // immediately. Several wakes before that merge into one.
    changed_.wait_for(lock, wait, [this] { return stopping_ || woken_; });
    if (stopping_) return;
    woken_ = false;
  }
}

}  // namespace meshlark::messaging
