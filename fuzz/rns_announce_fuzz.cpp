// Forged announces: a properly signed announce with fuzzer-chosen app data
// and ratchet, then tampered with (bytes of the data flipped, the destination
// hash changed, hops and context changed). It must validate exactly when the
// signed fields are untouched, and the app data of every announce goes
// through the name and delivery decoders the app uses.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "base/utf8.h"
#include "browse/node_names.h"
#include "fuzz_check.h"
#include "lxmf/announce_data.h"
#include "rns/announce.h"
#include "rns/destination.h"
#include "rns/identity.h"

using namespace meshlark::rns;

namespace {

const DestinationRef& announcer() {
  static const DestinationRef destination = std::make_shared<Destination>(
      Identity::create(), Direction::in, DestinationType::single, "nomadnetwork", std::vector<std::string>{"node"});
  return destination;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  AnnounceOptions options;
  Bytes random_hash = input.ConsumeBytes<std::uint8_t>(10);
  random_hash.resize(10, 0);
  options.random_hash = random_hash;
  if (input.ConsumeBool()) options.ratchet = input.ConsumeBytes<std::uint8_t>(32);
  if (options.ratchet && options.ratchet->size() != 32) options.ratchet->resize(32, 0);
  const bool has_app_data = input.ConsumeBool();
  const std::size_t flips = input.ConsumeIntegralInRange<std::size_t>(0, 3);
  std::vector<std::pair<std::size_t, std::uint8_t>> flip_at;
  for (std::size_t i = 0; i < flips; ++i) {
    flip_at.emplace_back(input.ConsumeIntegral<std::uint16_t>(), input.ConsumeIntegral<std::uint8_t>());
  }
  const bool change_destination = input.ConsumeBool();
  const std::uint8_t hops = input.ConsumeIntegral<std::uint8_t>();
  if (has_app_data) options.app_data = input.ConsumeRemainingBytes<std::uint8_t>();

  Packet packet = build_announce(*announcer(), options);
  packet.hops = hops;  // hops are not signed
  bool tampered = false;
  for (auto [at, mask] : flip_at) {
    if (packet.data.empty() || mask == 0) continue;
    packet.data[at % packet.data.size()] ^= mask;
    tampered = true;
  }
  if (change_destination) {
    packet.destination_hash[0] ^= 0x01;
    tampered = true;
  }

  const ParsedAnnounce parsed = validate_announce(packet);
  // Flipping bytes back and forth can cancel out; compare with the original.
  const Packet original = build_announce(*announcer(), options);
  const bool unchanged = packet.data == original.data && packet.destination_hash == original.destination_hash;
  FUZZ_CHECK((parsed.status == AnnounceStatus::valid) == (!tampered || unchanged));
  if (parsed.status == AnnounceStatus::valid) {
    // No bytes after the signature read as no app data at all.
    const bool has = options.app_data && !options.app_data->empty();
    FUZZ_CHECK(parsed.announce.app_data == (has ? options.app_data : std::nullopt));
    FUZZ_CHECK(parsed.announce.random_hash == random_hash);
  }

  const std::optional<Bytes> app_data =
      parsed.status == AnnounceStatus::valid ? parsed.announce.app_data : options.app_data;
  const std::string name = meshlark::browse::_decode_node_name(app_data);
  FUZZ_CHECK(meshlark::base::is_valid_utf8(name));
  if (auto delivery = meshlark::lxmf::parse_delivery_app_data(app_data)) {
    if (delivery->display_name) (void)delivery->display_name->size();
  }
  (void)meshlark::lxmf::propagation_stamp_cost(app_data);
  return 0;
}
