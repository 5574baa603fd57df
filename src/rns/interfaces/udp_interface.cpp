#include "rns/interfaces/udp_interface.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace meshlark::rns {

UdpInterface::UdpInterface(Options options, Callbacks callbacks, const Logger& log)
    : options_(std::move(options)), callbacks_(std::move(callbacks)), log_(log) {
  std::string error;
  if (!options_.listen_ip.empty() && options_.listen_port) {
    std::optional<SocketAddress> address =
        resolve(options_.listen_ip, options_.listen_port, SOCK_DGRAM, error, AF_INET);
    if (!address) throw std::runtime_error("cannot resolve " + options_.listen_ip + ": " + error);
    listen_fd_ = ::socket(address->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listen_fd_ < 0 || ::bind(listen_fd_, address->get(), address->length) != 0) {
      std::string reason = std::strerror(errno);
      if (listen_fd_ >= 0) ::close(listen_fd_);
      throw std::runtime_error("cannot listen on " + options_.listen_ip + ":" + std::to_string(options_.listen_port) +
                               ": " + reason);
    }
  }
  if (!options_.forward_ip.empty() && options_.forward_port) {
    forward_ = resolve(options_.forward_ip, options_.forward_port, SOCK_DGRAM, error, AF_INET);
    if (!forward_) {
      if (listen_fd_ >= 0) ::close(listen_fd_);
      throw std::runtime_error("cannot resolve " + options_.forward_ip + ": " + error);
    }
    send_fd_ = ::socket(forward_->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(send_fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  }
}

UdpInterface::~UdpInterface() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (send_fd_ >= 0) ::close(send_fd_);
}

std::string UdpInterface::name() const {
  return "UDPInterface[" + options_.name + "/" + options_.listen_ip + ":" + std::to_string(options_.listen_port) + "]";
}

void UdpInterface::start() {
  if (listen_fd_ >= 0) thread_.start([this] { run(); });
}

void UdpInterface::stop() { thread_.stop(); }

void UdpInterface::run() {
  std::vector<std::uint8_t> buffer(65536);
  while (!thread_.stopping()) {
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    if (!thread_.poll(fds, 1.0)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = ::recv(listen_fd_, buffer.data(), buffer.size(), 0);
    if (n > 0 && callbacks_.on_packet) {
      callbacks_.on_packet(ByteView(buffer.data(), static_cast<std::size_t>(n)), *this);
    }
  }
}

bool UdpInterface::send(ByteView raw) {
  if (send_fd_ < 0 || !forward_) return false;
  ssize_t n = ::sendto(send_fd_, raw.data(), raw.size(), 0, forward_->get(), forward_->length);
  if (n < 0) {
    log_.debug("Could not transmit on " + name() + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace meshlark::rns
