// Collecting the messages that wait for us at the propagation node.
//
// A propagation node never pushes what it holds: we must ask. The router
// does the download (mesh::LXMRouter::request_messages_from_propagation_node)
// and hands each new message to the delivery callback like any other. This
// side decides when to ask: when the user presses Sync (POST /messages/sync),
// once at start-up as soon as a path to the node is known (a path is
// requested when none is), and then every `sync_interval_minutes` (0: never
// by itself). It also remembers how the last download ended (when, how many
// new messages, why it failed), which the router does not keep.
//
// MessageSync is the schedule: it never sleeps and never reads the clock;
// every operation takes `now` (Unix seconds) and tick() says when it wants to
// run again. SyncTimer is the one thread that drives it; MessageSync starts
// it (start_timer) and stops and joins it when it goes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json_file.h"
#include "mesh/lxmf.h"
#include "mesh/reticulum.h"

namespace meshlark::messaging {

// What the Messages view and /api/messages show.
struct SyncReport {
  mesh::PropagationSync::State state = mesh::PropagationSync::State::idle;
  std::optional<double> last_sync;      // when the last download ended
  std::optional<std::size_t> received;  // new messages it brought; 0 when it failed
  std::optional<std::string> error;     // why it failed, as a sentence
};

// "idle", "path", "connecting", "receiving", "done" or "failed".
const char* sync_state_name(mesh::PropagationSync::State state);
// The sentence a user reads for a failed download.
std::string sync_failure_sentence(mesh::PropagationSync::Failure failure);
// {"state": …, "last_sync": seconds or null, "received": n or null, "error": text or null}
base::Json sync_json(const SyncReport& report);

class SyncTimer;

class MessageSync {
 public:
  // While waiting at start-up for a path to the node, a path request goes
  // out again this often (seconds).
  static constexpr double kPathRequestInterval = 60.0;
  // How often tick() wants to run while a download is under way or a path
  // is awaited, so that its end is seen (and timed) soon.
  static constexpr double kWatchInterval = 1.0;

  explicit MessageSync(int interval_minutes = 30);
  ~MessageSync();
  MessageSync(const MessageSync&) = delete;
  MessageSync& operator=(const MessageSync&) = delete;

  // Starts the thread that runs tick() (once; messaging start-up does it).
  void start_timer(std::shared_ptr<mesh::LXMRouter> router, std::shared_ptr<mesh::Reticulum> reticulum,
                   std::function<double()> clock);

  enum class Start { started, no_node };
  // Starts a download now (the Sync button). Throws what the router throws.
  Start start(mesh::LXMRouter& router, double now);

  // Where the downloads stand; records the end of one that has ended since.
  SyncReport report(const mesh::LXMRouter& router, double now);

  // The automatic schedule. 0 minutes: no download by itself (Sync still works).
  void set_interval(int minutes, double now);
  int interval_minutes() const;
  // A new propagation node: wait for a path to it and collect from it, as
  // at start-up.
  void node_changed();

  // One round at `now`: notes a download's end, runs the start-up download
  // once a path is known, and the periodic one when it is due. Returns when
  // it wants to run next. Calls the router and the stack without a lock held.
  double tick(mesh::LXMRouter& router, mesh::Reticulum& reticulum, double now);

 private:
  void observe(const mesh::PropagationSync& sync, double now);
  void started(double now);

  mutable std::mutex mutex_;  // guards every field below
  int interval_minutes_;
  bool under_way_ = false;  // a download we asked for has not been seen to end
  std::optional<double> last_end_;
  std::size_t last_received_ = 0;
  mesh::PropagationSync::Failure last_failure_ = mesh::PropagationSync::Failure::none;
  bool first_pending_ = true;  // the start-up download has not run yet
  std::optional<double> path_requested_at_;
  std::optional<double> next_due_;  // the next periodic download

  void wake_timer();
  // Last: they go first, so the timer's thread never outlives the fields above.
  std::mutex timer_mutex_;  // guards timer_ (never held with mutex_)
  std::unique_ptr<SyncTimer> timer_;
};

// The thread that runs MessageSync::tick when it asks to, and at once after
// wake(). The destructor stops and joins it; it never sleeps through a stop.
class SyncTimer {
 public:
  using Clock = std::function<double()>;  // Unix seconds
  SyncTimer(MessageSync& sync, std::shared_ptr<mesh::LXMRouter> router, std::shared_ptr<mesh::Reticulum> reticulum,
            Clock clock);
  ~SyncTimer();
  SyncTimer(const SyncTimer&) = delete;
  SyncTimer& operator=(const SyncTimer&) = delete;

  // Runs a round now (the interval or the node changed).
  void wake();

 private:
  void run();

  MessageSync& sync_;
  const std::shared_ptr<mesh::LXMRouter> router_;
  const std::shared_ptr<mesh::Reticulum> reticulum_;
  const Clock clock_;
  std::mutex mutex_;  // guards stopping_ and woken_
  std::condition_variable changed_;
  bool stopping_ = false;
  bool woken_ = false;
  std::thread thread_;
};

}  // namespace meshlark::messaging
