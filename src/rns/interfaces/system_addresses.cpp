#include "rns/interfaces/system_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace meshlark::rns {

std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::vector<DeviceAddress> device_addresses() {
  std::vector<DeviceAddress> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !entry->ifa_name) continue;
    int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    DeviceAddress device;
    device.device = entry->ifa_name;
    device.index = ::if_nametoindex(entry->ifa_name);
    device.family = family;
    device.address = address_text(entry->ifa_addr);
    if (family == AF_INET && (entry->ifa_flags & IFF_BROADCAST) && entry->ifa_broadaddr) {
      device.broadcast = address_text(entry->ifa_broadaddr);
    }
    found.push_back(std::move(device));
  }
  ::freeifaddrs(list);
  return found;
}

std::optional<SocketAddress> resolve(const std::string& host, std::uint16_t port, int socktype, std::string& error,
                                     std::optional<int> preferred_family) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
  if (rc != 0 || !result) {
    error = rc != 0 ? ::gai_strerror(rc) : "no address";
    return std::nullopt;
  }
  addrinfo* chosen = result;
  for (addrinfo* entry = result; preferred_family && entry; entry = entry->ai_next) {
    if (entry->ai_family == *preferred_family) {
      chosen = entry;
      break;
    }
  }
  SocketAddress address;
  std::memcpy(&address.storage, chosen->ai_addr, chosen->ai_addrlen);
  address.length = chosen->ai_addrlen;
  ::freeaddrinfo(result);
  return address;
}

SocketAddress ipv6_address(const in6_addr& in6, unsigned scope, std::uint16_t port) {
  SocketAddress address;
  auto* six = reinterpret_cast<sockaddr_in6*>(&address.storage);
  six->sin6_family = AF_INET6;
  six->sin6_addr = in6;
  six->sin6_port = htons(port);
  six->sin6_scope_id = scope;
  address.length = sizeof(sockaddr_in6);
  return address;
}

std::optional<std::uint16_t> parse_port_number(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  unsigned long port = std::stoul(text);
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace meshlark::rns
