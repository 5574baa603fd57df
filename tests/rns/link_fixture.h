// Two links wired back to back, without a transport: what one side sends is
// queued for the other and delivered by pump(), through an optional fault
// hook; callbacks wait in a queue until drain() runs them (outside any link
// lock, as the stack's callback thread would); time is a fake clock.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rns/link.h"

namespace meshlark::rns::testing {

class LinkPair {
 public:
  enum class Side { initiator, responder };
  // Decides the fate of each packet: the packets to deliver in its place
  // (none to drop it, two to duplicate it, a changed one to tamper with it).
  using Fault = std::function<std::vector<Packet>(Side from, const Packet& packet, std::size_t index)>;

  explicit LinkPair(Link::Options initiator_options = {}, Link::Options responder_options = {});

  // Sends the link request and pumps until both sides settle.
  void establish();
  // Delivers queued packets (and whatever they cause) until none are left;
  // runs callbacks between rounds. Returns the number delivered.
  std::size_t pump(std::size_t limit = 1'000'000);
  void drain();
  // Advances the clock in steps, ticking both links and pumping after each.
  void advance(double seconds, double step = 0.25);
  void tick();

  double now = 1'700'000'000.0;
  Logger log{[](LogLevel, const std::string&) {}, LogLevel::debug};
  IdentityRef responder_identity;
  DestinationRef responder_destination;  // IN, owned by the responder
  std::shared_ptr<ServedDestination> served;
  LinkRef initiator;
  LinkRef responder;
  Fault fault;
  bool offline = false;  // when set, sends fail as if the shared instance were gone
  double latency = 0;    // seconds each delivered packet takes, so round trips are measurable
  // When false, callbacks wait until no packet is left on the wire, so
  // packets overtake the callbacks their predecessors caused.
  bool callbacks_between_packets = true;

  std::vector<Packet> sent_by_initiator;
  std::vector<Packet> sent_by_responder;
  std::vector<std::string> events;  // callbacks, in the order they ran

 private:
  LinkEnvironment environment(Side side);
  Link::Options responder_options_;
  std::deque<std::pair<Side, Bytes>> wire_;
  std::deque<std::function<void()>> callbacks_;
  std::size_t index_ = 0;
};

// Packed MessagePack helpers for tests.
Bytes packed_bin(ByteView data);
Bytes packed_str(const std::string& text);
Bytes random_bytes_seeded(std::size_t size, unsigned seed);

}  // namespace meshlark::rns::testing
