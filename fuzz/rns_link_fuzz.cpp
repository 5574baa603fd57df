// Links under hostile packets. Two links, initiator and responder, wired
// back to back in memory with a fake clock.
//
// Mode 0: a link request whose data the input replaces; the responder either
//   refuses it or answers with a proof.
// Mode 1: the responder's proof, tampered with as the input says; the
//   initiator becomes active exactly when the proof is the genuine one.
// Mode 2: an established link, then a sequence of packets of any type and
//   context in either direction, encrypted with the link key as a peer
//   holding the key would send them (or raw, as anyone else could), with
//   the clock stepping on between them. Requests, responses, resource
//   advertisements, parts, identification, keepalives and close all meet
//   whatever the input holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "fuzz_check.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/log.h"
#include "rns/request_codec.h"

using namespace meshlark::rns;

namespace {

const IdentityRef& responder_identity() {
  static const IdentityRef identity = Identity::create();
  return identity;
}

const IdentityRef& initiator_identity() {
  static const IdentityRef identity = Identity::create();
  return identity;
}

struct Wire {
  double now = 1'700'000'000.0;
  Logger log{[](LogLevel, const std::string&) {}, LogLevel::debug};
  std::deque<Packet> to_responder;
  std::deque<Packet> to_initiator;
  std::deque<std::function<void()>> tasks;
  std::shared_ptr<ServedDestination> served;
  LinkRef initiator;
  LinkRef responder;

  Wire() {
    auto in = std::make_shared<Destination>(responder_identity(), Direction::in, DestinationType::single,
                                            "nomadnetwork", std::vector<std::string>{"node"});
    served = std::make_shared<ServedDestination>(in);
    served->set_resource_strategy(ResourceStrategy::accept_all);
    served->set_proof_strategy(ProofStrategy::prove_all);
    RequestHandler page;
    page.path = "/page/index.mu";
    page.generator = [](const RequestContext& request) -> std::optional<Response> {
      if (!request.packed_data.empty() && request.packed_data[0] == 0xc3) return Response::file(Bytes(3000, 'x'));
      return Response::value(Bytes{0xa2, 'o', 'k'});
    };
    served->register_request_handler(page);
    auto out =
        std::make_shared<Destination>(Identity::from_public_key(responder_identity()->public_key()), Direction::out,
                                      DestinationType::single, "nomadnetwork", std::vector<std::string>{"node"});
    initiator = Link::create_initiator(environment(to_responder), out, {});
    initiator->set_resource_strategy(ResourceStrategy::accept_all);
  }

  LinkEnvironment environment(std::deque<Packet>& out) {
    LinkEnvironment env;
    env.send = [&out](const Packet& packet) {
      if (out.size() > 10'000) return false;
      out.push_back(packet);
      return true;
    };
    env.post = [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    env.clock = [this] { return now; };
    env.log = &log;
    return env;
  }

  void deliver_to_responder(const Packet& packet) {
    if (!responder && packet.packet_type == PacketType::link_request) {
      responder = Link::create_responder(environment(to_initiator), served, packet, {}, now);
      if (responder) {
        responder->set_resource_strategy(ResourceStrategy::accept_all);
        responder->prove(now);
      }
    } else if (responder) {
      responder->receive(packet, now);
    }
  }

  void pump(std::size_t limit = 2'000) {
    for (std::size_t n = 0; n < limit; ++n) {
      if (!to_responder.empty()) {
        Packet packet = std::move(to_responder.front());
        to_responder.pop_front();
        deliver_to_responder(packet);
      } else if (!to_initiator.empty()) {
        Packet packet = std::move(to_initiator.front());
        to_initiator.pop_front();
        initiator->receive(packet, now);
      } else if (!tasks.empty()) {
        auto task = std::move(tasks.front());
        tasks.pop_front();
        task();
      } else {
        return;
      }
    }
  }

  void tick(double seconds) {
    now += seconds;
    initiator->tick(now);
    if (responder) responder->tick(now);
    pump();
  }

  void close() {
    initiator->close(now);
    if (responder) responder->close(now);
    pump();
  }
};

void link_request(FuzzedDataProvider& input) {
  Wire wire;
  wire.initiator->send_request(wire.now);
  FUZZ_CHECK(wire.to_responder.size() == 1);
  Packet request = wire.to_responder.front();
  wire.to_responder.clear();
  request.data = input.ConsumeRemainingBytes<std::uint8_t>();
  wire.deliver_to_responder(request);
  wire.pump();
  if (wire.responder) FUZZ_CHECK(request.data.size() >= 64);
  wire.close();
}

void link_proof(FuzzedDataProvider& input) {
  Wire wire;
  wire.initiator->send_request(wire.now);
  wire.deliver_to_responder(wire.to_responder.front());
  wire.to_responder.clear();
  FUZZ_CHECK(wire.responder && wire.to_initiator.size() == 1);
  const Packet genuine = wire.to_initiator.front();
  wire.to_initiator.clear();

  Packet proof = genuine;
  if (input.ConsumeBool()) {
    proof.data = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 200));
  }
  while (input.remaining_bytes() >= 3) {
    const std::size_t at = input.ConsumeIntegral<std::uint16_t>();
    const std::uint8_t mask = input.ConsumeIntegral<std::uint8_t>();
    if (!proof.data.empty()) proof.data[at % proof.data.size()] ^= mask;
  }
  wire.initiator->receive(proof, wire.now);
  wire.pump();
  const bool active = wire.initiator->state() == LinkState::active;
  FUZZ_CHECK(active == (proof.data == genuine.data));
  wire.close();
}

void link_packets(FuzzedDataProvider& input) {
  Wire wire;
  wire.initiator->send_request(wire.now);
  wire.pump();
  FUZZ_CHECK(wire.initiator->state() == LinkState::active);
  wire.initiator->identify(*initiator_identity(), wire.now);
  wire.pump();
  wire.initiator->request("/page/index.mu", msgpack_nil(), {}, std::nullopt, wire.now);
  wire.pump();

  while (input.remaining_bytes() > 0) {
    const std::uint8_t how = input.ConsumeIntegral<std::uint8_t>();
    const std::uint8_t context = input.ConsumeIntegral<std::uint8_t>();
    const Bytes payload = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 480));
    const bool from_initiator = how & 1;
    const auto type = static_cast<PacketType>((how >> 1) & 3);
    LinkRef& from = from_initiator ? wire.initiator : wire.responder;
    if (!from) break;
    if (how & 0x08) {
      // Raw: what someone without the key could put on the wire.
      Packet packet;
      packet.packet_type = type;
      packet.destination_type = DestinationType::link;
      packet.destination_hash = from->link_id();
      packet.context = context;
      packet.data = payload;
      (from_initiator ? wire.to_responder : wire.to_initiator).push_back(packet);
    } else {
      // A link is a ResourceIO privately; the cast reaches its packet sender
      // the way the link's own resources do.
      ResourceIO* io = (ResourceIO*)from.get();
      io->send_packet(type, context, payload);
    }
    wire.pump();
    if (how & 0x30) wire.tick(static_cast<double>(how >> 4) * 0.7);
  }
  wire.tick(30);
  wire.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: link_request(input); break;
    case 1: link_proof(input); break;
    default: link_packets(input);
  }
  return 0;
}
