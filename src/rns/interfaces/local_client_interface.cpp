#include "rns/interfaces/local_client_interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <utility>

#include "rns/constants.h"
#include "rns/hdlc.h"

namespace meshlark::rns {

namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds << " s";
  return out.str();
}

}  // namespace

std::string LocalEndpoint::describe() const {
  if (type == SharedInstanceType::tcp) return "127.0.0.1:" + std::to_string(port);
  return "unix:@rns/" + instance_name;
}

LocalEndpoint endpoint_for(const ReticulumConfig& config) {
  LocalEndpoint endpoint;
#ifdef __linux__
  endpoint.type = config.shared_instance_type;
#else
  endpoint.type = SharedInstanceType::tcp;
#endif
  endpoint.instance_name = config.instance_name;
  endpoint.port = config.shared_instance_port;
  return endpoint;
}

LocalClientInterface::LocalClientInterface(LocalEndpoint endpoint, Options options, Callbacks callbacks,
                                           const Logger& log)
    : endpoint_(std::move(endpoint)), options_(options), callbacks_(std::move(callbacks)), log_(log) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create wake pipe");
}

LocalClientInterface::~LocalClientInterface() {
  stop();
  if (first_fd_ >= 0) ::close(first_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LocalClientInterface::start() {
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void LocalClientInterface::stop() {
  stopping_ = true;
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
}

bool LocalClientInterface::connected() const {
  std::lock_guard lock(write_mutex_);
  return fd_ >= 0;
}

bool LocalClientInterface::connect_first(std::string& error) {
  if (thread_.joinable() || first_fd_ >= 0) return first_fd_ >= 0;
  first_fd_ = connect_to(endpoint_, error);
  return first_fd_ >= 0;
}

int LocalClientInterface::connect_to(const LocalEndpoint& endpoint, std::string& error) {
  int fd = -1;
  int rc = -1;
  if (endpoint.type == SharedInstanceType::unix_socket) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = std::strerror(errno);
      return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = "rns/" + endpoint.instance_name;
    if (name.size() + 1 > sizeof(address.sun_path)) {
      ::close(fd);
      error = "instance name too long for a socket name";
      return -1;
    }
    address.sun_path[0] = '\0';  // abstract namespace; the length below is exact
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = std::strerror(errno);
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool LocalClientInterface::wait(double seconds) {
  double until = monotonic_seconds() + seconds;
  while (!stopping_) {
    double now = monotonic_seconds();
    if (now >= until) return true;
    tick_if_due();
    double slice = std::min(until - now, options_.tick_interval);
    pollfd wake{wake_[0], POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(slice * 1000) + 1);
  }
  return false;
}

void LocalClientInterface::tick_if_due() {
  double now = monotonic_seconds();
  if (now < next_tick_) return;
  next_tick_ = now + options_.tick_interval;
  if (callbacks_.on_tick) callbacks_.on_tick();
}

void LocalClientInterface::run() {
  double backoff = options_.reconnect_min;
  bool announced_absence = false;
  bool was_attached = false;
  hdlc::Deframer deframer(HEADER_MINSIZE + 1, LOCAL_HW_MTU);
  std::vector<std::uint8_t> buffer(65536);

  while (!stopping_) {
    std::string error;
    int fd = first_fd_ >= 0 ? std::exchange(first_fd_, -1) : connect_to(endpoint_, error);
    if (fd < 0) {
      std::string text =
          "No shared instance at " + endpoint_.describe() + " (" + error + "); retrying in " + seconds_text(backoff);
      if (!announced_absence)
        log_.notice(text);
      else
        log_.debug(text);
      announced_absence = true;
      if (!wait(backoff)) break;
      backoff = std::min(backoff * 2, options_.reconnect_max);
      continue;
    }
    {
      std::lock_guard lock(write_mutex_);
      fd_ = fd;
    }
    log_.notice(std::string(was_attached ? "Re-attached" : "Attached") + " to the shared instance at " +
                endpoint_.describe());
    was_attached = true;
    announced_absence = false;
    backoff = options_.reconnect_min;
    deframer.reset();
    if (callbacks_.on_up) callbacks_.on_up();

    std::string reason = "closed by the shared instance";
    while (!stopping_) {
      tick_if_due();
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int ready = ::poll(fds, 2, static_cast<int>(options_.tick_interval * 1000) + 1);
      if (ready < 0 && errno != EINTR) {
        reason = std::strerror(errno);
        break;
      }
      if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (n < 0) reason = std::strerror(errno);
        break;
      }
      deframer.feed(ByteView(buffer.data(), static_cast<std::size_t>(n)), [&](ByteView frame) {
        if (callbacks_.on_packet) callbacks_.on_packet(frame);
      });
    }
    {
      std::lock_guard lock(write_mutex_);
      ::close(fd_);
      fd_ = -1;
    }
    if (callbacks_.on_down) callbacks_.on_down();
    if (!stopping_) {
      log_.warning("Lost the shared instance at " + endpoint_.describe() + " (" + reason + "); reconnecting");
      if (!wait(options_.reconnect_min)) break;
    }
  }
  char drain[64];
  while (::read(wake_[0], drain, sizeof drain) > 0) {
  }
}

bool LocalClientInterface::send(ByteView raw) {
  Bytes framed = hdlc::frame(raw);
  std::lock_guard lock(write_mutex_);
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < framed.size()) {
    ssize_t n = ::send(fd_, framed.data() + done, framed.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_.warning("Write to the shared instance failed: " + std::string(std::strerror(errno)));
      ::shutdown(fd_, SHUT_RDWR);  // the reader sees the close and reconnects
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace meshlark::rns
