#include "link_fixture.h"

#include <random>
#include <stdexcept>

#include "rns/request_codec.h"

namespace meshlark::rns::testing {

LinkPair::LinkPair(Link::Options initiator_options, Link::Options responder_options)
    : responder_options_(responder_options) {
  responder_identity = Identity::create();
  responder_destination = std::make_shared<Destination>(responder_identity, Direction::in, DestinationType::single,
                                                        "nomadnetwork", std::vector<std::string>{"node"});
  served = std::make_shared<ServedDestination>(responder_destination);
  auto target =
      std::make_shared<Destination>(Identity::from_public_key(responder_identity->public_key()), Direction::out,
                                    DestinationType::single, "nomadnetwork", std::vector<std::string>{"node"});
  initiator = Link::create_initiator(environment(Side::initiator), target, initiator_options);
}

LinkEnvironment LinkPair::environment(Side side) {
  LinkEnvironment env;
  env.send = [this, side](const Packet& packet) {
    if (offline) return false;
    (side == Side::initiator ? sent_by_initiator : sent_by_responder).push_back(packet);
    wire_.emplace_back(side, packet.pack());
    return true;
  };
  env.post = [this](std::function<void()> task) { callbacks_.push_back(std::move(task)); };
  env.clock = [this] { return now; };
  env.log = &log;
  return env;
}

void LinkPair::establish() {
  initiator->send_request(now);
  pump();
}

void LinkPair::drain() {
  while (!callbacks_.empty()) {
    auto task = std::move(callbacks_.front());
    callbacks_.pop_front();
    task();
  }
}

std::size_t LinkPair::pump(std::size_t limit) {
  std::size_t delivered = 0;
  drain();
  while (delivered < limit) {
    if (wire_.empty()) {
      if (callbacks_.empty()) break;
      drain();
      continue;
    }
    auto [from, raw] = std::move(wire_.front());
    wire_.pop_front();
    Packet packet = *unpack_packet(raw).packet;
    std::vector<Packet> arriving{packet};
    if (fault) arriving = fault(from, packet, index_);
    ++index_;
    for (const Packet& incoming : arriving) {
      ++delivered;
      now += latency;
      if (from == Side::responder) {
        initiator->receive(incoming, now);
      } else if (!responder && incoming.packet_type == PacketType::link_request) {
        responder = Link::create_responder(environment(Side::responder), served, incoming, responder_options_, now);
        if (responder) responder->prove(now);
      } else if (responder) {
        responder->receive(incoming, now);
      }
    }
    if (callbacks_between_packets) drain();
  }
  return delivered;
}

void LinkPair::tick() {
  initiator->tick(now);
  if (responder) responder->tick(now);
  pump();
}

void LinkPair::advance(double seconds, double step) {
  double end = now + seconds;
  while (now < end) {
    now = std::min(end, now + step);
    tick();
  }
}

Bytes packed_bin(ByteView data) {
  Bytes out;
  MsgpackWriter(out).bin(data);
  return out;
}

Bytes packed_str(const std::string& text) {
  Bytes out;
  MsgpackWriter(out).str(text);
  return out;
}

Bytes random_bytes_seeded(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(engine());
  return out;
}

}  // namespace meshlark::rns::testing
