// The stack's callback thread: runs tasks one at a time, in the order they
// were posted, so announce handlers and (later) link callbacks never run on
// the socket's thread and never under a stack lock.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace meshlark::rns {

class CallbackExecutor {
 public:
  CallbackExecutor();
  // Runs what is queued, then joins.
  ~CallbackExecutor();
  CallbackExecutor(const CallbackExecutor&) = delete;
  CallbackExecutor& operator=(const CallbackExecutor&) = delete;

  void post(std::function<void()> task);
  // True on the executor's own thread.
  bool on_executor_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread thread_;
};

}  // namespace meshlark::rns
