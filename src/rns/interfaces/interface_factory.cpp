#include "rns/interfaces/interface_factory.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "rns/interfaces/auto_interface.h"
#include "rns/interfaces/system_addresses.h"
#include "rns/interfaces/tcp_client_interface.h"
#include "rns/interfaces/tcp_server_interface.h"
#include "rns/interfaces/udp_interface.h"

namespace meshlark::rns {

namespace {

// A setting that makes the interface unusable as configured.
struct Unusable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::uint16_t port_of(const InterfaceConfig& config, const std::string& key) {
  std::optional<std::string> value = config.get(key);
  if (!value) throw Unusable("no " + key + " is set");
  std::optional<std::uint16_t> port = parse_port_number(*value);
  if (!port) throw Unusable(key + " \"" + *value + "\" is not a port number");
  return *port;
}

std::optional<std::uint16_t> optional_port(const InterfaceConfig& config, const std::string& key) {
  if (!config.get(key)) return std::nullopt;
  return port_of(config, key);
}

bool flag(const InterfaceConfig& config, const std::string& key) {
  std::optional<std::string> value = config.get(key);
  if (!value) return false;
  std::optional<bool> parsed = parse_bool(*value);
  if (!parsed) throw Unusable(key + " \"" + *value + "\" is not a yes/no value");
  return *parsed;
}

// The first address of a device: IPv4 unless IPv6 is preferred or the only one.
std::string device_address(const std::string& device, bool prefer_ipv6, bool broadcast) {
  std::string v4, v6;
  for (const DeviceAddress& address : device_addresses()) {
    if (address.device != device) continue;
    if (address.family == AF_INET && v4.empty()) v4 = broadcast ? address.broadcast : address.address;
    if (address.family == AF_INET6 && v6.empty()) {
      v6 = address.link_local() ? address.address + "%" + device : address.address;
    }
  }
  if (broadcast) {
    if (v4.empty()) throw Unusable("device " + device + " has no IPv4 broadcast address");
    return v4;
  }
  if ((prefer_ipv6 || v4.empty()) && !v6.empty()) return v6;
  if (!v4.empty()) return v4;
  throw Unusable("device " + device + " has no address to listen on");
}

std::unique_ptr<NetworkInterface> make_auto(const InterfaceConfig& config, const NetworkInterface::Callbacks& callbacks,
                                            const Logger& log) {
  AutoInterfaceOptions options;
  options.name = config.name;
  if (auto group = config.get("group_id")) options.group_id = *group;
  if (auto port = optional_port(config, "discovery_port")) options.discovery_port = *port;
  if (auto port = optional_port(config, "data_port")) options.data_port = *port;
  if (auto type = config.get("multicast_address_type")) {
    options.multicast_address_type = lower(*type) == "permanent" ? '0' : '1';
  }
  if (auto scope = config.get("discovery_scope")) {
    static const std::pair<const char*, char> scopes[] = {
        {"link", '2'}, {"admin", '4'}, {"site", '5'}, {"organisation", '8'}, {"global", 'e'}};
    for (const auto& [word, code] : scopes) {
      if (lower(*scope) == word) options.discovery_scope = code;
    }
  }
  options.devices = config.get_list("devices");
  options.ignored_devices = config.get_list("ignored_devices");
  return std::make_unique<AutoInterface>(options, callbacks, log);
}

std::unique_ptr<NetworkInterface> make_tcp_client(const InterfaceConfig& config,
                                                  const NetworkInterface::Callbacks& callbacks, const Logger& log,
                                                  const InterfaceTimings& timings) {
  if (flag(config, "kiss_framing")) throw Unusable("KISS framing over TCP is not supported");
  if (flag(config, "i2p_tunneled")) throw Unusable("I2P tunnelling is not supported");
  TcpClientInterface::Options options;
  options.name = config.name;
  std::optional<std::string> host = config.get("target_host");
  if (!host || host->empty()) throw Unusable("no target_host is set");
  options.host = *host;
  options.port = port_of(config, "target_port");
  options.reconnect_wait = timings.tcp_reconnect_wait;
  if (auto tries = config.get("max_reconnect_tries")) {
    try {
      options.max_reconnect_tries = std::stoi(*tries);
    } catch (const std::exception&) {
      throw Unusable("max_reconnect_tries \"" + *tries + "\" is not a number");
    }
  }
  if (auto timeout = config.get("connect_timeout")) {
    try {
      options.connect_timeout = std::stod(*timeout);
    } catch (const std::exception&) {
      throw Unusable("connect_timeout \"" + *timeout + "\" is not a number");
    }
  }
  return std::make_unique<TcpClientInterface>(options, callbacks, log);
}

std::unique_ptr<NetworkInterface> make_tcp_server(const InterfaceConfig& config,
                                                  const NetworkInterface::Callbacks& callbacks, const Logger& log) {
  if (flag(config, "i2p_tunneled")) throw Unusable("I2P tunnelling is not supported");
  TcpServerInterface::Options options;
  options.name = config.name;
  options.prefer_ipv6 = flag(config, "prefer_ipv6");
  std::optional<std::uint16_t> port = optional_port(config, "port");
  options.listen_port = port ? *port : port_of(config, "listen_port");
  if (auto device = config.get("device")) {
    options.listen_ip = device_address(*device, options.prefer_ipv6, false);
  } else if (auto ip = config.get("listen_ip")) {
    options.listen_ip = *ip;
  } else {
    throw Unusable("neither listen_ip nor device is set");
  }
  return std::make_unique<TcpServerInterface>(options, callbacks, log);
}

std::unique_ptr<NetworkInterface> make_udp(const InterfaceConfig& config, const NetworkInterface::Callbacks& callbacks,
                                           const Logger& log) {
  UdpInterface::Options options;
  options.name = config.name;
  std::optional<std::uint16_t> port = optional_port(config, "port");
  options.listen_port = optional_port(config, "listen_port").value_or(port.value_or(0));
  options.forward_port = optional_port(config, "forward_port").value_or(port.value_or(0));
  options.listen_ip = config.get("listen_ip").value_or("");
  options.forward_ip = config.get("forward_ip").value_or("");
  if (auto device = config.get("device")) {
    if (options.listen_ip.empty()) options.listen_ip = device_address(*device, false, true);
    if (options.forward_ip.empty()) options.forward_ip = device_address(*device, false, true);
  }
  if (options.listen_ip.empty() || !options.listen_port) throw Unusable("no listen_ip and listen_port are set");
  if (options.forward_ip.empty() || !options.forward_port) throw Unusable("no forward_ip and forward_port are set");
  return std::make_unique<UdpInterface>(options, callbacks, log);
}

bool has_access_code(const InterfaceConfig& config) {
  for (const char* key : {"networkname", "network_name", "passphrase", "pass_phrase"}) {
    if (config.get(key)) return true;
  }
  return false;
}

}  // namespace

BuiltInterfaces build_interfaces(const std::vector<InterfaceConfig>& configs,
                                 const NetworkInterface::Callbacks& callbacks, const Logger& log,
                                 const InterfaceTimings& timings) {
  BuiltInterfaces built;
  for (const InterfaceConfig& config : configs) {
    if (!config.enabled) {
      built.disabled.push_back(config.name);
      continue;
    }
    std::string label = "interface \"" + config.name + "\" (" + (config.type.empty() ? "no type" : config.type) + ")";
    static const char* supported[] = {"AutoInterface", "TCPClientInterface", "TCPServerInterface", "UDPInterface"};
    if (std::find(std::begin(supported), std::end(supported), config.type) == std::end(supported)) {
      built.skipped.push_back("Skipped " + label + ": this interface type is not supported");
      continue;
    }
    if (has_access_code(config)) {
      built.skipped.push_back("Skipped " + label +
                              ": interface access codes (network name, passphrase) are not "
                              "supported");
      continue;
    }
    try {
      if (config.type == "AutoInterface") {
        built.interfaces.push_back(make_auto(config, callbacks, log));
      } else if (config.type == "TCPClientInterface") {
        built.interfaces.push_back(make_tcp_client(config, callbacks, log, timings));
      } else if (config.type == "TCPServerInterface") {
        built.interfaces.push_back(make_tcp_server(config, callbacks, log));
      } else {
        built.interfaces.push_back(make_udp(config, callbacks, log));
      }
    } catch (const std::exception& error) {
      built.skipped.push_back("Skipped " + label + ": " + error.what());
    }
  }
  return built;
}

}  // namespace meshlark::rns
