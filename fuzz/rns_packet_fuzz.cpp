// Raw frames from the shared instance: the packet header, and, for what
// parses, announces, path requests, link requests and link signalling.
// A packet that unpacks packs back to the same bytes (the flags byte is taken
// apart and put together again) and keeps its hash; an announce that
// validates has a destination hash made from its name hash and identity.
#include <cstddef>
#include <cstdint>

#include "browse/node_names.h"
#include "fuzz_check.h"
#include "lxmf/announce_data.h"
#include "rns/announce.h"
#include "rns/hash.h"
#include "rns/link_handshake.h"
#include "rns/packet.h"
#include "rns/path_request.h"

using namespace meshlark::rns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView raw(data, size);
  const UnpackResult result = unpack_packet(raw);
  if (!result.packet) return 0;
  const Packet& packet = *result.packet;
  FUZZ_CHECK(packet.destination_hash.size() == 16);
  FUZZ_CHECK(packet.transport_id.size() == (packet.header_type == HeaderType::header_2 ? 16u : 0u));
  FUZZ_CHECK(packet.pack() == meshlark::fuzz::to_vector(raw));
  FUZZ_CHECK(packet.packet_hash().size() == 32);

  switch (packet.packet_type) {
    case PacketType::announce: {
      const ParsedAnnounce parsed = validate_announce(packet);
      if (parsed.status == AnnounceStatus::valid) {
        FUZZ_CHECK(parsed.identity != nullptr);
        FUZZ_CHECK(parsed.announce.signature.size() == 64);
        // What the app and the router do with the app data of a valid announce.
        (void)meshlark::lxmf::parse_delivery_app_data(parsed.announce.app_data);
        (void)meshlark::lxmf::propagation_stamp_cost(parsed.announce.app_data);
        (void)meshlark::browse::_decode_node_name(parsed.announce.app_data);
      }
      const ParsedAnnounce split = parse_announce(packet);
      if (split.status != AnnounceStatus::truncated && split.status != AnnounceStatus::not_single &&
          split.status != AnnounceStatus::not_an_announce) {
        FUZZ_CHECK(split.announce.public_key.size() == 64);
        FUZZ_CHECK(split.announce.name_hash.size() == 10);
        FUZZ_CHECK(split.announce.random_hash.size() == 10);
        (void)split.announce.emission_time();
      }
      break;
    }
    case PacketType::link_request:
      (void)meshlark::rns::link::link_id_of(packet);
      if (packet.data.size() > 64) {
        (void)meshlark::rns::link::parse_signalling(ByteView(packet.data).subspan(64));
      }
      break;
    case PacketType::data:
      if (packet.destination_hash == path_request_destination()) (void)parse_path_request(packet.data);
      break;
    case PacketType::proof: break;
  }
  return 0;
}
