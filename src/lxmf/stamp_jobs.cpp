/*
 * Keeps the stamp queue and runs one worker thread, which calls process until it returns false and
 * then sleeps until woken or until the interval passes. A full shutdown takes request_stop(), a
 * raised cancel flag and join(), in the order the destructor uses.
 */
#include "lxmf/stamp_jobs.h"

#include <algorithm>
#include <chrono>

namespace meshlark::lxmf {

StampJobs::~StampJobs() {
  request_stop();
  cancel_job_ = true;
  join();
}

void StampJobs::remove(const OutboundRef& m) {
  waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), m), waiting_.end());
}

void StampJobs::begin(const OutboundRef& m) {
  current_ = m;
  // When not stopping, this clears a flag left raised by the job before.
  cancel_job_ = stopping_.load();
}

void StampJobs::cancel_if_current(const OutboundRef& m) {
  if (current_ == m) cancel_job_ = true;
}

void StampJobs::start(std::function<bool()> process, double interval) {
  thread_ = std::thread([this, process = std::move(process), interval] { loop(process, interval); });
}

void StampJobs::wake() {
  {
    std::lock_guard lock(wake_mutex_);
    work_ = true;
  }
  wake_.notify_all();
}

void StampJobs::request_stop() {
  stopping_ = true;
  {
    std::lock_guard lock(wake_mutex_);  // so a waiting thread cannot miss it
  }
  wake_.notify_all();
}

void StampJobs::join() {
  if (thread_.joinable()) thread_.join();
}

void StampJobs::loop(std::function<bool()> process, double interval) {
  while (true) {
    {
      std::unique_lock lock(wake_mutex_);
      wake_.wait_for(lock, std::chrono::duration<double>(interval), [this] { return stopping_ || work_; });
      if (stopping_) return;
      // Cleared before the queue is worked through, so a wake() that comes during process() brings
      // another pass at once.
      work_ = false;
    }
    while (!stopping_ && process()) {
    }
  }
}

}  // namespace meshlark::lxmf
