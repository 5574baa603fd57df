#include "rns/interfaces/tcp_client_interface.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rns/constants.h"
#include "rns/interfaces/system_addresses.h"

namespace meshlark::rns {

void set_tcp_timeouts(int fd) {
  int one = 1;
  int user_timeout_ms = 24 * 1000;
  int idle = 5, interval = 2, probes = 12;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

TcpClientInterface::TcpClientInterface(Options options, Callbacks callbacks, const Logger& log)
    : options_(std::move(options)), callbacks_(std::move(callbacks)), log_(log) {}

TcpClientInterface::~TcpClientInterface() { stop(); }

std::string TcpClientInterface::name() const {
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return "TCPInterface[" + options_.name + "/" + host + ":" + std::to_string(options_.port) + "]";
}

void TcpClientInterface::start() {
  thread_.start([this] { run(); });
}

void TcpClientInterface::stop() {
  {
    std::lock_guard lock(write_mutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  thread_.stop();
}

bool TcpClientInterface::online() const {
  std::lock_guard lock(write_mutex_);
  return fd_ >= 0;
}

int TcpClientInterface::connect_once(std::string& error) {
  std::optional<SocketAddress> address = resolve(options_.host, options_.port, SOCK_STREAM, error);
  if (!address) return -1;
  int fd = ::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  int rc = ::connect(fd, address->get(), address->length);
  if (rc != 0 && errno == EINPROGRESS) {
    std::vector<pollfd> fds{{fd, POLLOUT, 0}};
    double until = monotonic_now() + options_.connect_timeout;
    while (true) {
      if (!thread_.poll(fds, until - monotonic_now())) {
        ::close(fd);
        error = "stopping";
        return -1;
      }
      if (fds[0].revents) break;
      if (monotonic_now() >= until) {
        ::close(fd);
        error = "connection timed out";
        return -1;
      }
    }
    int so_error = 0;
    socklen_t length = sizeof so_error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
    rc = so_error == 0 ? 0 : -1;
    errno = so_error;
  }
  if (rc != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  set_tcp_timeouts(fd);
  return fd;
}

void TcpClientInterface::run() {
  hdlc::Deframer deframer(HEADER_MINSIZE + 1, TCP_HW_MTU);
  std::vector<std::uint8_t> buffer(65536);
  int failed_attempts = 0;
  bool ever_connected = false;
  while (!thread_.stopping()) {
    std::string error;
    int fd = connect_once(error);
    if (fd < 0) {
      if (thread_.stopping()) break;
      ++failed_attempts;
      if (options_.max_reconnect_tries && failed_attempts > *options_.max_reconnect_tries) {
        log_.error("Max reconnection attempts reached for " + name() + "; the interface stays down");
        break;
      }
      std::string text = "Connection for " + name() + " failed (" + error + "); retrying in " +
                         std::to_string(static_cast<int>(options_.reconnect_wait)) + " s";
      if (failed_attempts == 1)
        log_.warning(text);
      else
        log_.debug(text);
      if (!thread_.sleep(options_.reconnect_wait)) break;
      continue;
    }
    failed_attempts = 0;
    {
      std::lock_guard lock(write_mutex_);
      fd_ = fd;
    }
    ++connections_;
    log_.notice(std::string(ever_connected ? "Reconnected " : "Connected ") + name());
    ever_connected = true;
    deframer.reset();
    if (callbacks_.on_up) callbacks_.on_up(*this);

    std::string reason = "closed by the remote end";
    while (!thread_.stopping()) {
      std::vector<pollfd> fds{{fd, POLLIN, 0}};
      if (!thread_.poll(fds, 1.0)) break;
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (n < 0) reason = std::strerror(errno);
        break;
      }
      deframer.feed(ByteView(buffer.data(), static_cast<std::size_t>(n)), [&](ByteView frame) {
        if (callbacks_.on_packet) callbacks_.on_packet(frame, *this);
      });
    }
    {
      std::lock_guard lock(write_mutex_);
      ::close(fd_);
      fd_ = -1;
    }
    if (callbacks_.on_down) callbacks_.on_down(*this);
    if (thread_.stopping()) break;
    log_.warning("The connection of " + name() + " was lost (" + reason + "); reconnecting in " +
                 std::to_string(static_cast<int>(options_.reconnect_wait)) + " s");
    if (!thread_.sleep(options_.reconnect_wait)) break;
  }
}

bool TcpClientInterface::send(ByteView raw) {
  Bytes framed = hdlc::frame(raw);
  std::lock_guard lock(write_mutex_);
  if (fd_ < 0) return false;
  if (!write_all(fd_, framed)) {
    log_.warning("Write on " + name() + " failed: " + std::string(std::strerror(errno)));
    ::shutdown(fd_, SHUT_RDWR);  // the reader sees the close and reconnects
    return false;
  }
  return true;
}

}  // namespace meshlark::rns
