// The machine's network devices and their addresses (getifaddrs), and socket
// address helpers shared by the interfaces.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace meshlark::rns {

struct DeviceAddress {
  std::string device;     // "eth0"
  unsigned index = 0;     // if_nametoindex
  int family = 0;         // AF_INET or AF_INET6
  std::string address;    // numeric text, no scope ("fe80::1", "10.0.0.1")
  std::string broadcast;  // IPv4 broadcast address, when the device has one
  bool link_local() const { return family == AF_INET6 && address.rfind("fe80:", 0) == 0; }
};

std::vector<DeviceAddress> device_addresses();

// A resolved socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Resolves a host (numeric or a name, "fe80::1%eth0" scoped) and port: the
// first answer, or the first of `preferred_family`; `error` tells why not.
std::optional<SocketAddress> resolve(const std::string& host, std::uint16_t port, int socktype, std::string& error,
                                     std::optional<int> preferred_family = std::nullopt);
// An IPv6 address with its scope (interface index).
SocketAddress ipv6_address(const in6_addr& address, unsigned scope, std::uint16_t port);
// The numeric text of an address, without scope or port.
std::string address_text(const sockaddr* address);

// Parses a port number from config text (1..65535).
std::optional<std::uint16_t> parse_port_number(const std::string& text);

}  // namespace meshlark::rns
