#include "rns/interfaces/network_interface.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace meshlark::rns {

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool write_all(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

InterfaceThread::InterfaceThread() {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create wake pipe");
}

InterfaceThread::~InterfaceThread() {
  stop();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void InterfaceThread::start(std::function<void()> body) {
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread(std::move(body));
}

void InterfaceThread::stop() {
  stopping_ = true;
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  char drain[64];
  while (::read(wake_[0], drain, sizeof drain) > 0) {
  }
}

bool InterfaceThread::poll(std::vector<pollfd>& fds, double seconds) {
  if (stopping_) return false;
  fds.push_back(pollfd{wake_[0], POLLIN, 0});
  int timeout = static_cast<int>(std::max(0.0, seconds) * 1000) + 1;
  int ready = ::poll(fds.data(), fds.size(), timeout);
  fds.pop_back();
  if (ready < 0 && errno != EINTR) return !stopping_;
  return !stopping_;
}

bool InterfaceThread::sleep(double seconds) {
  double until = monotonic_now() + seconds;
  std::vector<pollfd> none;
  while (!stopping_) {
    double left = until - monotonic_now();
    if (left <= 0) return true;
    poll(none, left);
  }
  return false;
}

}  // namespace meshlark::rns
