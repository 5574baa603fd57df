// TCPClientInterface: a TCP connection to a remote Reticulum node (a
// TCPServerInterface, a backbone), each packet as one HDLC frame
// (7E || escaped || 7E), as the reference frames it.
//
// When the connection cannot be made or breaks, the interface tries again
// every reconnect_wait seconds (the reference's 5 s), forever unless
// max_reconnect_tries is set. TCP keepalive and a user timeout detect a
// silently vanished peer as the reference's settings do.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "rns/hdlc.h"
#include "rns/interfaces/network_interface.h"
#include "rns/log.h"

namespace meshlark::rns {

class TcpClientInterface : public NetworkInterface {
 public:
  struct Options {
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    double reconnect_wait = 5.0;
    double connect_timeout = 5.0;
    std::optional<int> max_reconnect_tries;  // none: forever
  };

  TcpClientInterface(Options options, Callbacks callbacks, const Logger& log);
  ~TcpClientInterface() override;

  void start() override;
  void stop() override;
  bool online() const override;
  std::string type() const override { return "TCPClientInterface"; }
  bool send(ByteView raw) override;
  std::string name() const override;
  std::size_t hw_mtu() const override { return TCP_HW_MTU; }
  // Successful connections so far.
  int connections() const { return connections_; }

  static constexpr std::size_t TCP_HW_MTU = 262144;

 private:
  void run();
  int connect_once(std::string& error);

  Options options_;
  Callbacks callbacks_;
  const Logger& log_;
  InterfaceThread thread_;
  mutable std::mutex write_mutex_;
  int fd_ = -1;  // guarded by write_mutex_ for writers; only the thread opens and closes it
  std::atomic<int> connections_{0};
};

// Sets the reference's TCP timeouts on a connected socket: keepalive probes
// after 5 s idle, every 2 s, 12 of them, and a 24 s user timeout.
void set_tcp_timeouts(int fd);

}  // namespace meshlark::rns
