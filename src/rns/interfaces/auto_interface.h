// AutoInterface: zero-configuration peering with other Reticulum nodes on
// the same link, over IPv6 link-local addresses, wire-compatible with the
// reference's AutoInterface.
//
// Discovery: on every usable device (one with an fe80:: address), every
// announce_interval (1.6 s) a discovery token SHA-256(group_id || own
// link-local address text) goes to the group's multicast address
// ff<type><scope>:0:<group hash bytes 2..13> on discovery_port (29716). A
// token from another address that matches SHA-256(group_id || its source
// address text) makes that address a peer; peers are also told of us
// directly (reverse peering, on discovery_port + 1) and dropped when not
// heard for peering_timeout (22 s).
//
// Data: each packet is one UDP datagram, sent to every peer's link-local
// address on data_port (42671) and received on the own link-local address
// there; only datagrams from peers are taken, and one that arrives twice
// within 0.75 s (over two devices) is taken once.
//
// The reference makes one interface per peer; here the AutoInterface is a
// single interface that sends to all its peers.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rns/interfaces/network_interface.h"
#include "rns/interfaces/system_addresses.h"
#include "rns/log.h"

namespace meshlark::rns {

struct AutoInterfaceOptions {
  std::string name;
  std::string group_id = "reticulum";
  char multicast_address_type = '1';  // temporary; '0' permanent
  char discovery_scope = '2';         // link; '4' admin, '5' site, '8' organisation, 'e' global
  std::uint16_t discovery_port = 29716;
  std::uint16_t data_port = 42671;
  std::vector<std::string> devices;          // when not empty, only these
  std::vector<std::string> ignored_devices;  // never these
  double announce_interval = 1.6;
  double peer_job_interval = 4.0;
  double peering_timeout = 22.0;
};

// The group's multicast discovery address, as text ("ff12:0:...").
std::string auto_multicast_address(const std::string& group_id, char address_type, char scope);
// The discovery token a node with link-local address `address` sends.
Bytes auto_discovery_token(const std::string& group_id, const std::string& address);

class AutoInterface : public NetworkInterface {
 public:
  static constexpr std::size_t HW_MTU = 1196;

  // Opens its sockets on the usable devices at once; a device whose sockets
  // cannot be opened is skipped with a warning.
  AutoInterface(AutoInterfaceOptions options, Callbacks callbacks, const Logger& log);
  ~AutoInterface() override;

  void start() override;
  void stop() override;
  bool online() const override { return true; }
  std::string type() const override { return "AutoInterface"; }
  bool send(ByteView raw) override;
  std::string name() const override { return "AutoInterface[" + options_.name + "]"; }
  std::size_t hw_mtu() const override { return HW_MTU; }

  // The devices in use ("eth0"), and the peers' addresses.
  std::vector<std::string> devices() const;
  std::vector<std::string> peers() const;

 private:
  struct Device {
    std::string name;
    unsigned index = 0;
    std::string address;  // own link-local address text
    in6_addr address_bytes{};
    int multicast_fd = -1;
    int unicast_fd = -1;
    int data_fd = -1;
    int announce_fd = -1;  // sends to the multicast group through this device
    double next_announce = 0;
    bool echo_heard = false;
    bool echo_warned = false;
    double started = 0;
  };
  struct Peer {
    std::string device;
    unsigned index = 0;
    in6_addr address{};
    double last_heard = 0;
    double last_outbound = 0;
  };

  bool open_device(Device& device, std::string& error);
  void close_device(Device& device);
  void run();
  void on_discovery(Device& device, int fd);
  void on_data(int fd);
  void peer_jobs(double now);
  void send_token(const Device& device, const SocketAddress& to);

  AutoInterfaceOptions options_;
  Callbacks callbacks_;
  const Logger& log_;
  in6_addr multicast_{};
  std::string multicast_text_;
  std::vector<Device> devices_;  // fixed after construction
  int out_fd_ = -1;
  InterfaceThread thread_;

  mutable std::mutex mutex_;
  std::map<std::string, Peer> peers_;            // by address text; guarded by mutex_
  std::deque<std::pair<Bytes, double>> recent_;  // thread only: hashes of recent datagrams
};

}  // namespace meshlark::rns
