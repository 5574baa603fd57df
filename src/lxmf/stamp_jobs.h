// The router's stamp work: the messages waiting for stamps (in order), the
// one being stamped, what cancels its waits and searches, and the thread
// that works through them one at a time. What a job does (waiting for an
// identity, searching, re-packing) is the router's (router_stamps.cpp);
// this holds the queue and runs the thread.
//
// Locking: the queue and the current job are guarded by the router's
// mutex (methods marked so are called with it held). The thread's wake-up
// has its own mutex, taken alone and never while calling out. Nothing here
// calls out under a lock: the thread calls the router's `process` with no
// lock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "lxmf/outbound_message.h"

namespace meshlark::lxmf {

class StampJobs {
 public:
  StampJobs() = default;
  StampJobs(const StampJobs&) = delete;
  StampJobs& operator=(const StampJobs&) = delete;
  ~StampJobs();

  // ---- The queue (router mutex held) ----
  void push(OutboundRef m) { waiting_.push_back(std::move(m)); }
  bool empty() const { return waiting_.empty(); }
  std::size_t size() const { return waiting_.size(); }
  const std::deque<OutboundRef>& waiting() const { return waiting_; }
  OutboundRef front() const { return waiting_.empty() ? nullptr : waiting_.front(); }
  void remove(const OutboundRef& m);

  // ---- The current job (router mutex held) ----
  // `m` is being stamped; its cancel flag starts raised when stopping.
  void begin(const OutboundRef& m);
  void end() { current_.reset(); }
  // Ends the current job's waits and searches if it is `m`'s.
  void cancel_if_current(const OutboundRef& m);
  // Ends the current job's waits and searches (stopping).
  void cancel_current() { cancel_job_ = true; }
  // Raised to end the current job early; searches and waits poll it.
  const std::atomic<bool>& cancel_flag() const { return cancel_job_; }

  // ---- The thread ----
  // Runs `process` (one job; false when none was waiting) until it finds
  // nothing, on each wake() and at least every `interval` seconds.
  void start(std::function<bool()> process, double interval);
  void wake();
  // Stops taking jobs; the job in progress ends at its next check once its
  // cancel flag is raised (cancel_current()).
  void request_stop();
  bool stopping() const { return stopping_; }
  // Waits for the thread to end (after request_stop()).
  void join();

 private:
  void loop(std::function<bool()> process, double interval);

  std::deque<OutboundRef> waiting_;  // guarded by the router's mutex
  OutboundRef current_;              // guarded by the router's mutex
  std::atomic<bool> cancel_job_{false};
  std::atomic<bool> stopping_{false};

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool work_ = false;  // guarded by wake_mutex_
  std::thread thread_;
};

}  // namespace meshlark::lxmf
