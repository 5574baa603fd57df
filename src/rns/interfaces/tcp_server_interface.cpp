#include "rns/interfaces/tcp_server_interface.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "rns/interfaces/tcp_client_interface.h"

namespace meshlark::rns {

TcpServerInterface::TcpServerInterface(Options options, Callbacks callbacks, const Logger& log)
    : options_(std::move(options)), callbacks_(std::move(callbacks)), log_(log) {
  std::string error;
  std::optional<SocketAddress> address =
      resolve(options_.listen_ip, options_.listen_port, SOCK_STREAM, error, options_.prefer_ipv6 ? AF_INET6 : AF_INET);
  if (!address) throw std::runtime_error("cannot resolve " + options_.listen_ip + ": " + error);
  int fd = ::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("cannot create a socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, address->get(), address->length) != 0 || ::listen(fd, 16) != 0) {
    std::string reason = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen on " + options_.listen_ip + ":" + std::to_string(options_.listen_port) +
                             ": " + reason);
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  bound_port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_fd_ = fd;
}

TcpServerInterface::~TcpServerInterface() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string TcpServerInterface::name() const {
  return "TCPServerInterface[" + options_.name + "/" + options_.listen_ip + ":" + std::to_string(bound_port_) + "]";
}

void TcpServerInterface::start() {
  thread_.start([this] { run(); });
}

void TcpServerInterface::stop() {
  thread_.stop();
  std::lock_guard lock(clients_mutex_);
  for (Client& client : clients_) ::close(client.fd);
  clients_.clear();
}

std::size_t TcpServerInterface::clients() const {
  std::lock_guard lock(clients_mutex_);
  return clients_.size();
}

void TcpServerInterface::run() {
  std::vector<std::uint8_t> buffer(65536);
  while (!thread_.stopping()) {
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    std::vector<Client*> order;
    {
      std::lock_guard lock(clients_mutex_);
      for (Client& client : clients_) {
        fds.push_back(pollfd{client.fd, POLLIN, 0});
        order.push_back(&client);
      }
    }
    if (!thread_.poll(fds, 1.0)) break;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        set_tcp_timeouts(fd);
        timeval send_timeout{10, 0};  // one stuck client must not hold up the others for long
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
        {
          std::lock_guard lock(clients_mutex_);
          clients_.push_back(Client{fd, hdlc::Deframer(HEADER_MINSIZE + 1, hw_mtu())});
        }
        log_.info("Accepted a connection on " + name());
        if (callbacks_.on_up) callbacks_.on_up(*this);
      }
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Client* client = order[i];
      ssize_t n = ::recv(client->fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        std::lock_guard lock(clients_mutex_);
        ::close(client->fd);
        clients_.remove_if([client](const Client& c) { return &c == client; });
        log_.info("A client of " + name() + " disconnected");
        continue;
      }
      client->deframer.feed(ByteView(buffer.data(), static_cast<std::size_t>(n)), [&](ByteView frame) {
        if (callbacks_.on_packet) callbacks_.on_packet(frame, *this);
      });
    }
  }
}

bool TcpServerInterface::send(ByteView raw) {
  Bytes framed = hdlc::frame(raw);
  std::lock_guard lock(clients_mutex_);
  bool any = false;
  for (Client& client : clients_) {
    if (write_all(client.fd, framed)) {
      any = true;
    } else {
      ::shutdown(client.fd, SHUT_RDWR);  // the reader drops it
    }
  }
  return any;
}

}  // namespace meshlark::rns
