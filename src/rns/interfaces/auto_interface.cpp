#include "rns/interfaces/auto_interface.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "rns/crypto/sha.h"

namespace meshlark::rns {

namespace {

constexpr std::size_t DISCOVERY_TOKEN_SIZE = 32;
constexpr std::size_t RECENT_DATAGRAMS = 48;
constexpr double RECENT_DATAGRAM_TTL = 0.75;
constexpr double MULTICAST_ECHO_TIMEOUT = 6.5;

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

int udp6_socket() { return ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

void reuse(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
}

}  // namespace

std::string auto_multicast_address(const std::string& group_id, char address_type, char scope) {
  Bytes group_hash = crypto::sha256(to_bytes(group_id));
  std::string text = std::string("ff") + address_type + scope + ":0";
  for (std::size_t i = 2; i < 14; i += 2) {
    char group[8];
    std::snprintf(group, sizeof group, ":%02x", (group_hash[i] << 8) | group_hash[i + 1]);
    text += group;
  }
  return text;
}

Bytes auto_discovery_token(const std::string& group_id, const std::string& address) {
  return crypto::sha256(to_bytes(group_id + address));
}

AutoInterface::AutoInterface(AutoInterfaceOptions options, Callbacks callbacks, const Logger& log)
    : options_(std::move(options)), callbacks_(std::move(callbacks)), log_(log) {
  multicast_text_ =
      auto_multicast_address(options_.group_id, options_.multicast_address_type, options_.discovery_scope);
  if (::inet_pton(AF_INET6, multicast_text_.c_str(), &multicast_) != 1) {
    throw std::runtime_error("bad multicast address " + multicast_text_);
  }
  out_fd_ = udp6_socket();
  if (out_fd_ < 0) throw std::runtime_error(std::string("cannot create a socket: ") + std::strerror(errno));

  std::map<std::string, DeviceAddress> chosen;  // by device: its link-local address (the last one listed)
  for (const DeviceAddress& address : device_addresses()) {
    if (!address.link_local()) continue;
    const std::string& device = address.device;
    if (device == "lo" || device == "lo0") continue;
    auto listed = [&](const std::vector<std::string>& list) {
      return std::find(list.begin(), list.end(), device) != list.end();
    };
    if (listed(options_.ignored_devices)) continue;
    if (!options_.devices.empty() && !listed(options_.devices)) continue;
    chosen[device] = address;
  }
  for (const auto& [name, address] : chosen) {
    Device device;
    device.name = name;
    device.index = address.index;
    device.address = address.address;
    ::inet_pton(AF_INET6, address.address.c_str(), &device.address_bytes);
    std::string error;
    if (open_device(device, error)) {
      log_.debug(this->name() + " uses " + name + " (" + device.address + ")");
      devices_.push_back(device);
    } else {
      close_device(device);
      log_.warning(this->name() + " cannot use " + name + ": " + error);
    }
  }
  if (devices_.empty()) {
    log_.warning(this->name() +
                 " found no usable device (none with an IPv6 link-local address); it provides no "
                 "connectivity");
  }
}

AutoInterface::~AutoInterface() {
  stop();
  for (Device& device : devices_) close_device(device);
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool AutoInterface::open_device(Device& device, std::string& error) {
  auto fail = [&](const std::string& what) {
    error = what + ": " + std::strerror(errno);
    return false;
  };
  unsigned index = device.index;
  // Tokens sent directly to us (reverse peering).
  device.unicast_fd = udp6_socket();
  if (device.unicast_fd < 0) return fail("socket");
  reuse(device.unicast_fd);
  SocketAddress unicast = ipv6_address(device.address_bytes, index, options_.discovery_port + 1);
  if (::bind(device.unicast_fd, unicast.get(), unicast.length) != 0) return fail("bind unicast discovery");

  // The group's multicast discovery.
  device.multicast_fd = udp6_socket();
  if (device.multicast_fd < 0) return fail("socket");
  reuse(device.multicast_fd);
  ::setsockopt(device.multicast_fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  ipv6_mreq join{};
  join.ipv6mr_multiaddr = multicast_;
  join.ipv6mr_interface = index;
  if (::setsockopt(device.multicast_fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) != 0) {
    return fail("join multicast group");
  }
  unsigned scope = options_.discovery_scope == '2' ? index : 0;
  SocketAddress group = ipv6_address(multicast_, scope, options_.discovery_port);
  if (::bind(device.multicast_fd, group.get(), group.length) != 0) return fail("bind multicast discovery");

  // Data from peers.
  device.data_fd = udp6_socket();
  if (device.data_fd < 0) return fail("socket");
  SocketAddress data = ipv6_address(device.address_bytes, index, options_.data_port);
  if (::bind(device.data_fd, data.get(), data.length) != 0) return fail("bind data port");

  device.announce_fd = udp6_socket();
  if (device.announce_fd < 0) return fail("socket");
  ::setsockopt(device.announce_fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  return true;
}

void AutoInterface::close_device(Device& device) {
  for (int* fd : {&device.multicast_fd, &device.unicast_fd, &device.data_fd, &device.announce_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void AutoInterface::start() {
  thread_.start([this] { run(); });
}

void AutoInterface::stop() { thread_.stop(); }

std::vector<std::string> AutoInterface::devices() const {
  std::vector<std::string> names;
  for (const Device& device : devices_) names.push_back(device.name);
  return names;
}

std::vector<std::string> AutoInterface::peers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> addresses;
  for (const auto& [address, peer] : peers_) addresses.push_back(address + "%" + peer.device);
  return addresses;
}

void AutoInterface::send_token(const Device& device, const SocketAddress& to) {
  Bytes token = auto_discovery_token(options_.group_id, device.address);
  int fd = to.family() == AF_INET6 && IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6*>(to.get())->sin6_addr)
               ? device.announce_fd
               : out_fd_;
  if (::sendto(fd, token.data(), token.size(), 0, to.get(), to.length) < 0) {
    log_.debug(name() + " could not send a discovery token on " + device.name + ": " + std::strerror(errno));
  }
}

void AutoInterface::on_discovery(Device& device, int fd) {
  std::uint8_t buffer[1024];
  sockaddr_in6 source{};
  socklen_t length = sizeof source;
  ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &length);
  if (n < static_cast<ssize_t>(DISCOVERY_TOKEN_SIZE) || source.sin6_family != AF_INET6) return;
  std::string address = address_text(reinterpret_cast<sockaddr*>(&source));
  Bytes expected = auto_discovery_token(options_.group_id, address);
  if (!std::equal(expected.begin(), expected.end(), buffer)) {
    log_.debug(name() + " ignored a discovery token from " + address + " on " + device.name +
               ": it does not authenticate");
    return;
  }
  for (Device& own : devices_) {
    if (own.address == address) {  // our own multicast, echoed: the device carries multicast
      own.echo_heard = true;
      return;
    }
  }
  double now = monotonic_now();
  bool added = false;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = peers_.try_emplace(address);
    Peer& peer = it->second;
    if (inserted) {
      peer.device = device.name;
      peer.index = device.index;
      peer.address = source.sin6_addr;
      peer.last_outbound = now;
      added = true;
    }
    peer.last_heard = now;
  }
  if (added) log_.info(name() + " added peer " + address + " on " + device.name);
}

void AutoInterface::on_data(int fd) {
  std::vector<std::uint8_t> buffer(65536);
  sockaddr_in6 source{};
  socklen_t length = sizeof source;
  ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
  if (n <= 0 || source.sin6_family != AF_INET6) return;
  std::string address = address_text(reinterpret_cast<sockaddr*>(&source));
  double now = monotonic_now();
  {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(address);
    if (it == peers_.end()) return;  // only peers send us data
    it->second.last_heard = now;
  }
  ByteView data(buffer.data(), static_cast<std::size_t>(n));
  Bytes hash = crypto::sha256(data);
  for (const auto& [seen, when] : recent_) {
    if (seen == hash && now < when + RECENT_DATAGRAM_TTL) return;  // the same datagram over another device
  }
  recent_.emplace_back(std::move(hash), now);
  if (recent_.size() > RECENT_DATAGRAMS) recent_.pop_front();
  if (callbacks_.on_packet) callbacks_.on_packet(data, *this);
}

void AutoInterface::peer_jobs(double now) {
  std::vector<std::pair<std::string, Peer>> reverse;
  {
    std::lock_guard lock(mutex_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (now > it->second.last_heard + options_.peering_timeout) {
        log_.info(name() + " removed peer " + it->first + " on " + it->second.device + " (not heard for " +
                  std::to_string(static_cast<int>(options_.peering_timeout)) + " s)");
        it = peers_.erase(it);
        continue;
      }
      if (now > it->second.last_outbound + options_.announce_interval * 3.25) {
        it->second.last_outbound = now;
        reverse.emplace_back(it->first, it->second);
      }
      ++it;
    }
  }
  for (const auto& [address, peer] : reverse) {
    for (const Device& device : devices_) {
      if (device.name == peer.device) {
        send_token(device, ipv6_address(peer.address, peer.index, options_.discovery_port + 1));
      }
    }
  }
  for (Device& device : devices_) {
    if (!device.echo_heard && !device.echo_warned && now > device.started + MULTICAST_ECHO_TIMEOUT) {
      device.echo_warned = true;
      log_.warning(name() + " hears no multicast echo on " + device.name +
                   "; the network or a firewall may block multicast");
    }
  }
}

void AutoInterface::run() {
  double now = monotonic_now();
  for (Device& device : devices_) {
    device.started = now;
    device.next_announce = now;
  }
  double next_peer_job = now + options_.peer_job_interval;
  while (!thread_.stopping()) {
    now = monotonic_now();
    double wake = next_peer_job;
    for (Device& device : devices_) {
      if (now >= device.next_announce) {
        send_token(device, ipv6_address(multicast_, options_.discovery_scope == '2' ? device.index : 0,
                                        options_.discovery_port));
        device.next_announce = now + options_.announce_interval;
      }
      wake = std::min(wake, device.next_announce);
    }
    if (now >= next_peer_job) {
      peer_jobs(now);
      next_peer_job = now + options_.peer_job_interval;
    }
    std::vector<pollfd> fds;
    for (const Device& device : devices_) {
      fds.push_back(pollfd{device.multicast_fd, POLLIN, 0});
      fds.push_back(pollfd{device.unicast_fd, POLLIN, 0});
      fds.push_back(pollfd{device.data_fd, POLLIN, 0});
    }
    if (!thread_.poll(fds, std::max(0.0, wake - monotonic_now()))) break;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      if (fds[3 * i].revents & POLLIN) on_discovery(devices_[i], devices_[i].multicast_fd);
      if (fds[3 * i + 1].revents & POLLIN) on_discovery(devices_[i], devices_[i].unicast_fd);
      if (fds[3 * i + 2].revents & POLLIN) on_data(devices_[i].data_fd);
    }
  }
}

bool AutoInterface::send(ByteView raw) {
  std::vector<SocketAddress> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [address, peer] : peers_)
      targets.push_back(ipv6_address(peer.address, peer.index, options_.data_port));
  }
  bool any = false;
  for (const SocketAddress& target : targets) {
    if (::sendto(out_fd_, raw.data(), raw.size(), 0, target.get(), target.length) >= 0) {
      any = true;
    } else {
      log_.debug("Could not transmit on " + name() + ": " + std::strerror(errno));
    }
  }
  return any;
}

}  // namespace meshlark::rns
