#include "rns/callback_executor.h"

namespace meshlark::rns {

CallbackExecutor::CallbackExecutor() : thread_([this] { run(); }) {}

CallbackExecutor::~CallbackExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    if (on_executor_thread())
      thread_.detach();  // destroyed from one of its own tasks
    else
      thread_.join();
  }
}

void CallbackExecutor::post(std::function<void()> task) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    was_empty = queue_.empty();
    queue_.push_back(std::move(task));
  }
  // A thread that is busy, or has not yet looked at a non-empty queue, needs
  // no wake-up: it checks the queue under the lock before it waits.
  if (was_empty) wake_.notify_one();
}

void CallbackExecutor::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks report their own errors; one failing task must not end the thread.
    }
    lock.lock();
  }
}

}  // namespace meshlark::rns
