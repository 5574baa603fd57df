#include "transport_fixture.h"

namespace meshlark::rns::testing {

const Bytes RNSD_TRANSPORT_ID(16, 0xEE);

Remote::Remote(const std::string& app, const std::string& aspect)
    : identity(Identity::create()), destination(identity, Direction::in, DestinationType::single, app, {aspect}) {}

Bytes Remote::announce(std::uint64_t emitted, std::optional<Bytes> app_data, std::uint8_t hops, bool path_response,
                       std::optional<Bytes> ratchet) const {
  AnnounceOptions options;
  options.app_data = std::move(app_data);
  options.emission_time = emitted;
  options.path_response = path_response;
  options.ratchet = std::move(ratchet);
  Packet packet = build_announce(destination, options);
  packet.header_type = HeaderType::header_2;
  packet.transport_type = TransportType::transport;
  packet.transport_id = RNSD_TRANSPORT_ID;
  packet.hops = hops;
  return packet.pack();
}

TransportTest::TransportTest() {
  Transport::Options options;
  options.register_delay = 0.25;
  options.reannounce_after_attach = 10;
  options.path_request_interval = 20;
  options.pending_path_lifetime = 120;
  transport = std::make_unique<Transport>(
      log, [](Transport::Task task) { task(); }, options);
  transport->set_announce_observer([this](const AnnounceEvent& event) { events.push_back(event); });
}

}  // namespace meshlark::rns::testing
