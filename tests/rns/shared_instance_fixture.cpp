#include "shared_instance_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "rns/constants.h"
#include "rns/hash.h"

namespace meshlark::rns::testing {

FakeSharedInstance::FakeSharedInstance(SharedInstanceType type)
    : type_(type),
      instance_name_("meshlark-unit-" + to_hex(random_hash()).substr(0, 12)),
      deframer_(HEADER_MINSIZE + 1, LOCAL_HW_MTU) {
  if (type_ == SharedInstanceType::unix_socket) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = "rns/" + instance_name_;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0) throw std::runtime_error("bind");
  } else {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ::listen(listener_, 4);
}

FakeSharedInstance::~FakeSharedInstance() {
  drop_client();
  close_listener();
}

std::string FakeSharedInstance::config_text() const {
  std::string text = "[reticulum]\n  share_instance = Yes\n  instance_name = " + instance_name_ + "\n";
  if (type_ == SharedInstanceType::tcp) {
    text += "  shared_instance_type = tcp\n  shared_instance_port = " + std::to_string(port_) + "\n";
  }
  return text;
}

bool FakeSharedInstance::accept(double timeout_seconds) {
  pollfd fd{listener_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeout_seconds * 1000)) <= 0) return false;
  client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  deframer_.reset();
  pending_.clear();
  return client_ >= 0;
}

void FakeSharedInstance::send_packet(ByteView raw) {
  Bytes framed = hdlc::frame(raw);
  if (::send(client_, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) {
    throw std::runtime_error("send to client failed");
  }
}

std::optional<Bytes> FakeSharedInstance::read_frame(const std::function<bool(const Bytes&)>& predicate,
                                                    double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (true) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (predicate(*it)) {
        Bytes frame = *it;
        pending_.erase(pending_.begin(), it + 1);
        return frame;
      }
    }
    pending_.clear();
    auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || client_ < 0) return std::nullopt;
    pollfd fd{client_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    std::uint8_t buffer[4096];
    ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    deframer_.feed(ByteView(buffer, static_cast<std::size_t>(n)),
                   [&](ByteView frame) { pending_.emplace_back(frame.begin(), frame.end()); });
  }
}

void FakeSharedInstance::drop_client() {
  if (client_ >= 0) {
    ::shutdown(client_, SHUT_RDWR);
    ::close(client_);
    client_ = -1;
  }
}

void FakeSharedInstance::close_listener() {
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
}

bool eventually(const std::function<bool()>& condition, double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace meshlark::rns::testing
