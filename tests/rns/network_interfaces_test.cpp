// The own instance's interfaces on loopback: TCP client and server framing,
// the client's reconnecting, UDP datagrams, the interfaces a config yields,
// and the AutoInterface's group address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/loopback_port.h"

#include <atomic>
#include <mutex>

#include "rns/hdlc.h"
#include "rns/interfaces/auto_interface.h"
#include "rns/interfaces/interface_factory.h"
#include "rns/interfaces/tcp_client_interface.h"
#include "rns/interfaces/tcp_server_interface.h"
#include "rns/interfaces/udp_interface.h"
#include "shared_instance_fixture.h"

namespace meshlark::rns {
namespace {

using testing::eventually;

// What an interface handed up.
struct Received {
  std::mutex mutex;
  std::vector<Bytes> packets;
  std::atomic<int> ups{0};
  std::atomic<int> downs{0};
  NetworkInterface::Callbacks callbacks() {
    NetworkInterface::Callbacks c;
    c.on_packet = [this](ByteView raw, NetworkInterface&) {
      std::lock_guard lock(mutex);
      packets.emplace_back(raw.begin(), raw.end());
    };
    c.on_up = [this](NetworkInterface&) { ++ups; };
    c.on_down = [this](NetworkInterface&) { ++downs; };
    return c;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return packets.size();
  }
  Bytes at(std::size_t i) {
    std::lock_guard lock(mutex);
    return packets.at(i);
  }
};

// A plain TCP listener on loopback standing in for a remote node's server.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  void listen() { ::listen(fd_, 4); }
  bool accept() {
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    conn_ = ::accept(fd_, nullptr, nullptr);
    if (conn_ >= 0) ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return conn_ >= 0;
  }
  void write(const Bytes& bytes) {
    ASSERT_EQ(::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `size` bytes came.
  Bytes read(std::size_t size) {
    Bytes out(size);
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::recv(conn_, out.data() + done, size - done, 0);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
  }
  void drop() {
    ::shutdown(conn_, SHUT_RDWR);
    ::close(conn_);
    conn_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
};

Bytes packet_of(std::size_t size, std::uint8_t fill) {
  Bytes packet(size, fill);
  packet[0] = 0x00;
  return packet;
}

const Logger quiet{[](LogLevel, const std::string&) {}, LogLevel::debug};

TcpClientInterface::Options client_to(std::uint16_t port) {
  TcpClientInterface::Options options;
  options.name = "test";
  options.host = "127.0.0.1";
  options.port = port;
  options.reconnect_wait = 0.05;
  return options;
}

TEST(TcpClientInterface, DeframesWhatTheServerSendsAndFramesWhatItSends) {
  Listener server;
  server.listen();
  Received received;
  TcpClientInterface client(client_to(server.port()), received.callbacks(), quiet);
  client.start();
  ASSERT_TRUE(server.accept());
  // online() turns true as the socket is taken, just before on_up runs.
  ASSERT_TRUE(eventually([&] { return client.online() && received.ups > 0; }));
  EXPECT_EQ(received.ups, 1);

  Bytes escaped = packet_of(40, 0x7E);
  escaped[5] = 0x7D;
  Bytes stream;
  for (const Bytes& piece : {hdlc::frame(escaped), Bytes{0x7E, 0x7E},  // a keepalive: an empty frame
                             hdlc::frame(packet_of(19, 0x11)),         // too short for a packet
                             hdlc::frame(packet_of(300, 0x22))}) {
    stream.insert(stream.end(), piece.begin(), piece.end());
  }
  // Split mid-escape, to be put together across reads.
  server.write(Bytes(stream.begin(), stream.begin() + 7));
  server.write(Bytes(stream.begin() + 7, stream.end()));
  ASSERT_TRUE(eventually([&] { return received.count() == 2; }));
  EXPECT_EQ(received.at(0), escaped);
  EXPECT_EQ(received.at(1), packet_of(300, 0x22));

  Bytes outgoing = packet_of(50, 0x7D);
  ASSERT_TRUE(client.send(outgoing));
  Bytes framed = hdlc::frame(outgoing);
  EXPECT_EQ(server.read(framed.size()), framed);
  client.stop();
}

TEST(TcpClientInterface, ReconnectsAfterTheServerGoesAwayAndWhenItComesLate) {
  Listener server;  // bound, not yet listening: connections are refused
  Received received;
  TcpClientInterface client(client_to(server.port()), received.callbacks(), quiet);
  client.start();
  ASSERT_TRUE(eventually([] { return true; }, 0.3));
  EXPECT_FALSE(client.online());
  EXPECT_FALSE(client.send(packet_of(30, 1))) << "nothing is sent while down";

  server.listen();
  ASSERT_TRUE(server.accept()) << "a late server is reached by the retries";
  ASSERT_TRUE(eventually([&] { return client.online(); }));
  server.drop();
  ASSERT_TRUE(eventually([&] { return received.downs == 1; }));
  ASSERT_TRUE(server.accept()) << "a lost connection is made again";
  ASSERT_TRUE(eventually([&] { return received.ups == 2 && client.online(); }));
  server.write(hdlc::frame(packet_of(30, 3)));
  ASSERT_TRUE(eventually([&] { return received.count() == 1; }));
  EXPECT_EQ(client.connections(), 2);
  client.stop();
}

TEST(TcpClientInterface, GivesUpAfterMaxReconnectTries) {
  Listener server;  // never listens
  Received received;
  TcpClientInterface::Options options = client_to(server.port());
  options.max_reconnect_tries = 2;
  std::atomic<int> errors{0};
  Logger counting{[&](LogLevel level, const std::string& text) {
                    if (level == LogLevel::error && text.find("Max reconnection attempts") != std::string::npos) {
                      ++errors;
                    }
                  },
                  LogLevel::debug};
  TcpClientInterface client(options, received.callbacks(), counting);
  client.start();
  ASSERT_TRUE(eventually([&] { return errors == 1; }));
  server.listen();
  ASSERT_TRUE(eventually([] { return true; }, 0.3));
  EXPECT_EQ(client.connections(), 0);
  client.stop();
}

TEST(TcpServerInterface, CarriesPacketsBothWaysAndSendsToEveryClient) {
  Received at_server, at_first, at_second;
  TcpServerInterface server({"server", "127.0.0.1", 0, false}, at_server.callbacks(), quiet);
  server.start();
  TcpClientInterface first(client_to(server.port()), at_first.callbacks(), quiet);
  TcpClientInterface second(client_to(server.port()), at_second.callbacks(), quiet);
  first.start();
  second.start();
  ASSERT_TRUE(eventually([&] { return server.clients() == 2 && first.online() && second.online(); }));

  ASSERT_TRUE(first.send(packet_of(100, 0x7E)));
  ASSERT_TRUE(eventually([&] { return at_server.count() == 1; }));
  EXPECT_EQ(at_server.at(0), packet_of(100, 0x7E));

  ASSERT_TRUE(server.send(packet_of(80, 0x44)));
  ASSERT_TRUE(eventually([&] { return at_first.count() == 1 && at_second.count() == 1; }));
  EXPECT_EQ(at_second.at(0), packet_of(80, 0x44));

  second.stop();
  ASSERT_TRUE(eventually([&] { return server.clients() == 1; })) << "a client that left is dropped";
  first.stop();
  server.stop();
}

TEST(UdpInterface, SendsDatagramsToTheForwardAddress) {
  Received at_a, at_b;
  // Two ports on loopback, each forwarding to the other.
  std::uint16_t port_a = test_support::free_loopback_port(SOCK_DGRAM);
  std::uint16_t port_b = test_support::free_loopback_port(SOCK_DGRAM);
  UdpInterface a({"a", "127.0.0.1", port_a, "127.0.0.1", port_b}, at_a.callbacks(), quiet);
  UdpInterface b({"b", "127.0.0.1", port_b, "127.0.0.1", port_a}, at_b.callbacks(), quiet);
  a.start();
  b.start();
  ASSERT_TRUE(a.send(packet_of(60, 0x7E)));
  ASSERT_TRUE(eventually([&] { return at_b.count() == 1; }));
  EXPECT_EQ(at_b.at(0), packet_of(60, 0x7E)) << "no framing on UDP";
  ASSERT_TRUE(b.send(packet_of(61, 0x01)));
  ASSERT_TRUE(eventually([&] { return at_a.count() == 1; }));
  a.stop();
  b.stop();
}

InterfaceConfig interface(const std::string& type, std::map<std::string, std::string> values) {
  InterfaceConfig config;
  config.name = type + " one";
  config.type = type;
  config.enabled = true;
  config.values = std::move(values);
  return config;
}

TEST(InterfaceFactory, BuildsTheSupportedTypesAndSaysWhyOthersAreSkipped) {
  struct Case {
    InterfaceConfig config;
    const char* built_type;  // nullptr: skipped
    const char* reason;      // part of the skip sentence
  };
  std::string port = std::to_string(test_support::free_loopback_port());
  const Case cases[] = {
      {interface("TCPClientInterface", {{"target_host", "127.0.0.1"}, {"target_port", port}}), "TCPClientInterface",
       ""},
      {interface("TCPServerInterface", {{"listen_ip", "127.0.0.1"}, {"listen_port", port}}), "TCPServerInterface", ""},
      {interface("UDPInterface", {{"listen_ip", "127.0.0.1"}, {"forward_ip", "127.0.0.1"}, {"port", port}}),
       "UDPInterface", ""},
      {interface("RNodeInterface", {{"port", "/dev/ttyUSB0"}}), nullptr, "not supported"},
      {interface("", {}), nullptr, "not supported"},
      {interface("TCPClientInterface", {{"target_port", port}}), nullptr, "no target_host"},
      {interface("TCPClientInterface", {{"target_host", "h"}, {"target_port", "70000"}}), nullptr, "not a port"},
      {interface("TCPClientInterface", {{"target_host", "h"}, {"target_port", port}, {"kiss_framing", "yes"}}), nullptr,
       "KISS"},
      {interface("TCPClientInterface", {{"target_host", "h"}, {"target_port", port}, {"passphrase", "secret"}}),
       nullptr, "access codes"},
      {interface("TCPServerInterface", {{"listen_port", port}}), nullptr, "listen_ip"},
      {interface("UDPInterface", {{"listen_ip", "127.0.0.1"}, {"listen_port", port}}), nullptr, "forward_ip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.type + " " + c.reason);
    BuiltInterfaces built = build_interfaces({c.config}, {}, quiet);
    if (c.built_type) {
      ASSERT_EQ(built.interfaces.size(), 1u);
      EXPECT_EQ(built.interfaces[0]->type(), c.built_type);
      EXPECT_TRUE(built.skipped.empty());
    } else {
      EXPECT_TRUE(built.interfaces.empty());
      ASSERT_EQ(built.skipped.size(), 1u);
      EXPECT_NE(built.skipped[0].find(c.config.name), std::string::npos) << built.skipped[0];
      EXPECT_NE(built.skipped[0].find(c.reason), std::string::npos) << built.skipped[0];
    }
  }
  InterfaceConfig disabled = interface("SerialInterface", {});
  disabled.enabled = false;
  BuiltInterfaces built = build_interfaces({disabled}, {}, quiet);
  EXPECT_TRUE(built.skipped.empty()) << "interfaces that are not enabled are not reported as skipped";
  EXPECT_EQ(built.disabled, std::vector<std::string>{disabled.name});
}

TEST(AutoInterface, GroupAddressMatchesTheReference) {
  // Computed by the reference AutoInterface's rule for these settings.
  struct Case {
    const char* group;
    char type;
    char scope;
    const char* address;
  };
  const Case cases[] = {
      {"reticulum", '1', '2', "ff12:0:d70b:fb1c:16e4:5e39:485e:31e1"},
      {"reticulum", '0', '5', "ff05:0:d70b:fb1c:16e4:5e39:485e:31e1"},
      {"meshlark-test", '1', 'e', "ff1e:0:18a:30bb:88f6:5443:8895:c9ec"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(auto_multicast_address(c.group, c.type, c.scope), c.address) << c.group;
  }
}

}  // namespace
}  // namespace meshlark::rns
