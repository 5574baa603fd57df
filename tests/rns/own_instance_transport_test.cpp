// The transport of an own instance: several real interfaces, hop counting
// on receipt, and which interface each outgoing packet takes.
#include <gtest/gtest.h>

#include "rns/path_request.h"
#include "rns/transport.h"
#include "transport_fixture.h"

namespace meshlark::rns {
namespace {

using testing::RecordingInterface;
using testing::Remote;
using testing::T0;

class SizedInterface : public RecordingInterface {
 public:
  SizedInterface(std::string label, std::size_t mtu) : label_(std::move(label)), mtu_(mtu) {}
  std::string name() const override { return label_; }
  std::size_t hw_mtu() const override { return mtu_; }

 private:
  std::string label_;
  std::size_t mtu_;
};

const Bytes RELAY_ID(16, 0xAB);

// The announce as a neighbour sends it: HEADER_1, hop byte 0.
Bytes direct_announce(const Remote& remote, std::uint64_t emitted, bool path_response = false) {
  AnnounceOptions options;
  options.emission_time = emitted;
  options.path_response = path_response;
  return build_announce(remote.destination, options).pack();
}

// The announce as a transport node rebroadcasts it: HEADER_2 with its id.
Bytes relayed_announce(const Remote& remote, std::uint64_t emitted, std::uint8_t hops) {
  AnnounceOptions options;
  options.emission_time = emitted;
  Packet packet = build_announce(remote.destination, options);
  packet.header_type = HeaderType::header_2;
  packet.transport_type = TransportType::transport;
  packet.transport_id = RELAY_ID;
  packet.hops = hops;
  return packet.pack();
}

Packet data_to(const Bytes& destination) {
  Packet packet;
  packet.packet_type = PacketType::data;
  packet.destination_type = DestinationType::single;
  packet.destination_hash = destination;
  packet.data = Bytes(40, 0x55);
  return packet;
}

Packet link_packet(const Bytes& link_id) {
  Packet packet;
  packet.packet_type = PacketType::data;
  packet.destination_type = DestinationType::link;
  packet.destination_hash = link_id;
  packet.data = Bytes(40, 0x66);
  return packet;
}

class OwnInstance : public ::testing::Test, public testing::TransportTest {
 protected:
  void SetUp() override {
    transport->register_announce_handler(nodes);
    transport->add_interface(&auto_iface);
    transport->add_interface(&tcp_iface);
  }
  void clear() {
    auto_iface.clear();
    tcp_iface.clear();
  }
  std::shared_ptr<testing::RecordingHandler> nodes = std::make_shared<testing::RecordingHandler>("nomadnetwork.node");
  SizedInterface auto_iface{"auto", 1196};
  SizedInterface tcp_iface{"tcp", 262144};
};

TEST_F(OwnInstance, CountsTheHopOfEveryPacketAndRemembersWhereAPathCameFrom) {
  Remote neighbour, far;
  transport->inbound_from(&auto_iface, direct_announce(neighbour, 1000), T0);
  transport->inbound_from(&tcp_iface, relayed_announce(far, 1000, 2), T0);

  ASSERT_TRUE(transport->has_path(neighbour.destination.hash()));
  EXPECT_EQ(transport->path(neighbour.destination.hash())->hops, 1) << "a neighbour is one hop away";
  EXPECT_EQ(transport->path(far.destination.hash())->hops, 3);
  EXPECT_EQ(transport->path(far.destination.hash())->next_hop, RELAY_ID);
  EXPECT_EQ(transport->path_hw_mtu(neighbour.destination.hash()), 1196u);
  EXPECT_EQ(transport->path_hw_mtu(far.destination.hash()), 262144u);
  EXPECT_FALSE(transport->path_hw_mtu(Bytes(16, 9)).has_value());
  EXPECT_EQ(nodes->heard.size(), 2u);
  EXPECT_TRUE(transport->is_attached()) << "an own instance can always send";
  EXPECT_TRUE(transport->own_instance());
}

TEST_F(OwnInstance, DropsPacketsWithAnAccessCodeAndPacketsAtTheHopLimit) {
  Remote neighbour;
  Bytes with_access_code = direct_announce(neighbour, 1000);
  with_access_code[0] |= 0x80;
  transport->inbound_from(&auto_iface, with_access_code, T0);
  Bytes worn_out = direct_announce(neighbour, 1001);
  worn_out[1] = 127;  // 128 after counting this hop
  transport->inbound_from(&auto_iface, worn_out, T0);
  transport->inbound_from(&auto_iface, Bytes{0x01}, T0);
  EXPECT_FALSE(transport->has_path(neighbour.destination.hash()));
  EXPECT_TRUE(nodes->heard.empty());
}

struct RouteCase {
  const char* what;
  int path;  // 0 none, 1 neighbour on auto, 3 three hops via the relay on tcp
  bool to_auto;
  bool to_tcp;
  bool transport_header;
};

TEST_F(OwnInstance, PacketsToADestinationTakeTheInterfaceOfItsPath) {
  const RouteCase cases[] = {
      {"no path: every interface, as built", 0, true, true, false},
      {"a neighbour: its interface, addressed directly", 1, true, false, false},
      {"farther away: its interface, through the next hop", 3, false, true, true},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.what);
    Remote remote;
    if (c.path == 1) transport->inbound_from(&auto_iface, direct_announce(remote, 1000), T0);
    if (c.path == 3) transport->inbound_from(&tcp_iface, relayed_announce(remote, 1000, 2), T0);
    clear();
    ASSERT_TRUE(transport->outbound(data_to(remote.destination.hash())));
    auto sent_on = [](RecordingInterface& iface) { return iface.packets(); };
    std::vector<Packet> on_auto = sent_on(auto_iface);
    std::vector<Packet> on_tcp = sent_on(tcp_iface);
    EXPECT_EQ(on_auto.size(), c.to_auto ? 1u : 0u);
    EXPECT_EQ(on_tcp.size(), c.to_tcp ? 1u : 0u);
    const Packet& sent = on_auto.empty() ? on_tcp.at(0) : on_auto.at(0);
    EXPECT_EQ(sent.destination_hash, remote.destination.hash());
    EXPECT_EQ(sent.header_type == HeaderType::header_2, c.transport_header);
    if (c.transport_header) {
      EXPECT_EQ(sent.transport_id, RELAY_ID);
    }
  }
}

TEST_F(OwnInstance, AnnouncesAndPathRequestsGoOutOnEveryInterface) {
  auto own = std::make_shared<Destination>(Identity::create(), Direction::in, DestinationType::single, "lxmf",
                                           std::vector<std::string>{"delivery"});
  transport->register_destination(own, to_bytes("me"), T0);
  ASSERT_TRUE(transport->announce(own->hash(), to_bytes("me"), T0));
  transport->request_path(Bytes(16, 0x42), T0);
  for (RecordingInterface* iface :
       {static_cast<RecordingInterface*>(&auto_iface), static_cast<RecordingInterface*>(&tcp_iface)}) {
    std::vector<Packet> sent = iface->packets();
    ASSERT_EQ(sent.size(), 2u) << iface->name();
    EXPECT_EQ(sent[0].packet_type, PacketType::announce);
    EXPECT_EQ(sent[0].destination_hash, own->hash());
    EXPECT_EQ(sent[1].destination_hash, path_request_destination());
  }
}

TEST_F(OwnInstance, OwnDestinationsAreNotRegisteredButAnswerPathRequestsOnTheAskingInterface) {
  auto own = std::make_shared<Destination>(Identity::create(), Direction::in, DestinationType::single, "lxmf",
                                           std::vector<std::string>{"delivery"});
  transport->register_destination(own, to_bytes("me"), T0);
  transport->jobs(T0 + 20);  // past the delays of a shared-instance registration
  EXPECT_TRUE(auto_iface.packets().empty());
  EXPECT_TRUE(tcp_iface.packets().empty());

  transport->inbound_from(&tcp_iface, build_path_request(own->hash()).pack(), T0 + 21);
  EXPECT_TRUE(auto_iface.packets().empty());
  std::vector<Packet> answer = tcp_iface.packets();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].packet_type, PacketType::announce);
  EXPECT_EQ(answer[0].context, context::PATH_RESPONSE);
  EXPECT_EQ(answer[0].destination_hash, own->hash());
}

TEST_F(OwnInstance, LinkPacketsFollowTheInterfaceTheLinkSpeaksOn) {
  const Bytes link_id(16, 0x17);
  transport->register_listener(link_id, [](const Packet&) {});
  ASSERT_TRUE(transport->outbound(link_packet(link_id)));
  EXPECT_EQ(auto_iface.packets().size(), 1u) << "before the peer answers, every interface";
  EXPECT_EQ(tcp_iface.packets().size(), 1u);

  clear();
  transport->inbound_from(&tcp_iface, link_packet(link_id).pack(), T0);
  ASSERT_TRUE(transport->outbound(link_packet(link_id)));
  EXPECT_TRUE(auto_iface.packets().empty());
  EXPECT_EQ(tcp_iface.packets().size(), 1u);

  clear();
  transport->deregister_listener(link_id);
  transport->outbound(link_packet(link_id));
  EXPECT_EQ(auto_iface.packets().size(), 1u) << "a closed link's route is forgotten";
}

TEST_F(OwnInstance, AnInterfaceComingUpGetsThePendingPathRequests) {
  tcp_iface.up = false;
  transport->request_path(Bytes(16, 0x42), T0);
  clear();
  tcp_iface.up = true;
  transport->interface_up(&tcp_iface, T0 + 1);
  EXPECT_TRUE(auto_iface.packets().empty());
  std::vector<Packet> sent = tcp_iface.packets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination_hash, path_request_destination());
}

}  // namespace
}  // namespace meshlark::rns
