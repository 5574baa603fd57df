// Packets: the unit on the wire.
//
//   HEADER_1: [flags][hops][destination 16][context][data]
//   HEADER_2: [flags][hops][transport id 16][destination 16][context][data]
//
// flags: bit 7 IFAC (never set on the local socket), bit 6 header type,
// bit 5 context flag (an announce carries a ratchet), bit 4 transport type,
// bits 3-2 destination type, bits 1-0 packet type.
//
// The packet hash is SHA-256 over (flags & 0x0F) || destination || context ||
// data: it survives HEADER_1 <-> HEADER_2 rewriting and hop changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rns/bytes.h"
#include "rns/destination.h"

namespace meshlark::rns {

enum class PacketType : std::uint8_t { data = 0, announce = 1, link_request = 2, proof = 3 };
enum class HeaderType : std::uint8_t { header_1 = 0, header_2 = 1 };
enum class TransportType : std::uint8_t { broadcast = 0, transport = 1 };

// Context byte values.
namespace context {
constexpr std::uint8_t NONE = 0x00;            // generic data, announces, packet proofs
constexpr std::uint8_t RESOURCE = 0x01;        // a resource part
constexpr std::uint8_t RESOURCE_ADV = 0x02;    // resource advertisement
constexpr std::uint8_t RESOURCE_REQ = 0x03;    // resource part request
constexpr std::uint8_t RESOURCE_HMU = 0x04;    // resource hashmap update
constexpr std::uint8_t RESOURCE_PRF = 0x05;    // resource proof
constexpr std::uint8_t RESOURCE_ICL = 0x06;    // resource initiator cancel
constexpr std::uint8_t RESOURCE_RCL = 0x07;    // resource receiver cancel
constexpr std::uint8_t CACHE_REQUEST = 0x08;   // replay a cached packet
constexpr std::uint8_t REQUEST = 0x09;         // request over a link
constexpr std::uint8_t RESPONSE = 0x0A;        // response over a link
constexpr std::uint8_t PATH_RESPONSE = 0x0B;   // announce answering a path request
constexpr std::uint8_t COMMAND = 0x0C;         // defined, unused
constexpr std::uint8_t COMMAND_STATUS = 0x0D;  // defined, unused
constexpr std::uint8_t CHANNEL = 0x0E;         // link channel data
constexpr std::uint8_t KEEPALIVE = 0xFA;       // link keepalive
constexpr std::uint8_t LINKIDENTIFY = 0xFB;    // link initiator identification
constexpr std::uint8_t LINKCLOSE = 0xFC;       // link teardown
constexpr std::uint8_t LINKPROOF = 0xFD;       // defined; link proofs use NONE
constexpr std::uint8_t LRRTT = 0xFE;           // link RTT measurement
constexpr std::uint8_t LRPROOF = 0xFF;         // link request proof
}  // namespace context

struct Packet {
  HeaderType header_type = HeaderType::header_1;
  bool context_flag = false;
  TransportType transport_type = TransportType::broadcast;
  DestinationType destination_type = DestinationType::single;
  PacketType packet_type = PacketType::data;
  std::uint8_t hops = 0;
  Bytes transport_id;  // 16 bytes for HEADER_2, empty for HEADER_1
  Bytes destination_hash;
  std::uint8_t context = context::NONE;
  Bytes data;

  std::uint8_t flags() const;
  // The raw packet. Throws std::logic_error if the fields are inconsistent
  // (hash sizes, transport id presence).
  Bytes pack() const;
  Bytes hashable_part() const;
  Bytes packet_hash() const;            // 32 bytes
  Bytes truncated_packet_hash() const;  // 16 bytes
};

enum class UnpackError { too_short, ifac_set, hops_exceeded };
std::string describe(UnpackError error);

struct UnpackResult {
  std::optional<Packet> packet;
  UnpackError error = UnpackError::too_short;
};

// Parses a raw packet from the local socket: rejects frames shorter than a
// header, packets with the IFAC bit (no IFAC on the local interface) and
// packets whose hop byte is at or over the limit.
UnpackResult unpack_packet(ByteView raw);

}  // namespace meshlark::rns
