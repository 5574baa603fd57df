// TCPServerInterface: listens for TCP connections from other Reticulum
// nodes; each connection carries HDLC frames both ways, as the reference's
// TCPClientInterface on the other end frames them.
//
// The reference makes one interface per connected client; this one is a
// single interface: what the transport sends through it goes to every
// connected client, and packets from any client arrive as from it.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "rns/hdlc.h"
#include "rns/interfaces/network_interface.h"
#include "rns/interfaces/system_addresses.h"
#include "rns/log.h"

namespace meshlark::rns {

class TcpServerInterface : public NetworkInterface {
 public:
  struct Options {
    std::string name;
    std::string listen_ip;
    std::uint16_t listen_port = 0;
    bool prefer_ipv6 = false;
  };

  // Binds and listens at once; throws std::runtime_error when it cannot.
  TcpServerInterface(Options options, Callbacks callbacks, const Logger& log);
  ~TcpServerInterface() override;

  void start() override;
  void stop() override;
  bool online() const override { return listen_fd_ >= 0; }
  std::string type() const override { return "TCPServerInterface"; }
  bool send(ByteView raw) override;
  std::string name() const override;
  std::size_t hw_mtu() const override { return 262144; }
  std::size_t clients() const;
  // The port actually bound (useful with port 0 in tests).
  std::uint16_t port() const { return bound_port_; }

 private:
  struct Client {
    int fd = -1;
    hdlc::Deframer deframer{20, 262144};
  };
  void run();

  Options options_;
  Callbacks callbacks_;
  const Logger& log_;
  int listen_fd_ = -1;
  std::uint16_t bound_port_ = 0;
  InterfaceThread thread_;
  mutable std::mutex clients_mutex_;
  std::list<Client> clients_;  // guarded by clients_mutex_ for writers; only the thread adds and removes
};

}  // namespace meshlark::rns
