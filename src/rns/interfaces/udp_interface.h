// UDPInterface: packets as plain UDP datagrams (no framing), received on
// listen_ip:listen_port and sent to forward_ip:forward_port, typically a
// broadcast address, as the reference's UDPInterface does (IPv4).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rns/interfaces/network_interface.h"
#include "rns/interfaces/system_addresses.h"
#include "rns/log.h"

namespace meshlark::rns {

class UdpInterface : public NetworkInterface {
 public:
  struct Options {
    std::string name;
    std::string listen_ip;
    std::uint16_t listen_port = 0;
    std::string forward_ip;
    std::uint16_t forward_port = 0;
  };

  // Binds at once; throws std::runtime_error when it cannot.
  UdpInterface(Options options, Callbacks callbacks, const Logger& log);
  ~UdpInterface() override;

  void start() override;
  void stop() override;
  bool online() const override { return true; }
  std::string type() const override { return "UDPInterface"; }
  bool send(ByteView raw) override;
  std::string name() const override;
  std::size_t hw_mtu() const override { return 1064; }

 private:
  void run();

  Options options_;
  Callbacks callbacks_;
  const Logger& log_;
  int listen_fd_ = -1;
  int send_fd_ = -1;
  std::optional<SocketAddress> forward_;
  InterfaceThread thread_;
};

}  // namespace meshlark::rns
