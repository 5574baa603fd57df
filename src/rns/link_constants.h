// Wire facts and timers of links and requests. Wire facts first, each with
// its layout; the timers (the reference's values) in their own block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rns/constants.h"

namespace meshlark::rns::link {

// LINKREQUEST data: X25519 pub(32) || Ed25519 pub(32) || [signalling(3)].
constexpr std::size_t ECPUBSIZE = 2 * HALF_KEY_SIZE;  // 64
constexpr std::size_t SIGNALLING_SIZE = 3;
constexpr std::size_t REQUEST_DATA_SIZE = ECPUBSIZE + SIGNALLING_SIZE;  // 67

// LRPROOF data: signature(64) || responder X25519 pub(32) || [signalling(3)].
constexpr std::size_t PROOF_DATA_MIN_SIZE = SIGNATURE_SIZE + HALF_KEY_SIZE;     // 96
constexpr std::size_t PROOF_DATA_SIZE = PROOF_DATA_MIN_SIZE + SIGNALLING_SIZE;  // 99

// Signalling: 24-bit big-endian (mtu & 0x1FFFFF) | (mode << 21).
constexpr std::uint32_t MTU_BYTEMASK = 0x1FFFFF;
constexpr std::uint8_t MODE_BYTEMASK = 0xE0;

// Link modes. Only AES-256-CBC is enabled in the reference (and here).
constexpr std::uint8_t MODE_AES128_CBC = 0x00;
constexpr std::uint8_t MODE_AES256_CBC = 0x01;
constexpr std::uint8_t MODE_DEFAULT = MODE_AES256_CBC;
constexpr std::size_t DERIVED_KEY_SIZE = 64;  // HKDF(shared, salt = link id), AES-256-CBC token key

// Link MDU for a link MTU m: the largest plaintext whose token still fits one
// packet with a HEADER_1 link header: floor((m - 1 - 19 - 48) / 16) * 16 - 1.
constexpr std::size_t mdu_for_mtu(std::size_t mtu) {
  return (mtu - IFAC_MIN_SIZE - HEADER_MINSIZE - TOKEN_OVERHEAD) / 16 * 16 - 1;
}
constexpr std::size_t MDU = mdu_for_mtu(MTU);  // 431

// Keepalive payloads (context KEEPALIVE, not encrypted).
constexpr std::uint8_t KEEPALIVE_PING = 0xFF;  // initiator -> responder
constexpr std::uint8_t KEEPALIVE_PONG = 0xFE;  // responder's answer

// Link packet proof data: packet hash(32) || Ed25519 signature(64).
constexpr std::size_t PACKET_PROOF_SIZE = FULL_HASH_SIZE + SIGNATURE_SIZE;  // 96
// LINKIDENTIFY plaintext: public key(64) || signature(link id || public key)(64).
constexpr std::size_t IDENTIFY_SIZE = KEY_SIZE + SIGNATURE_SIZE;  // 128

// ---- Policy: timers (seconds), the reference's values ----
constexpr double ESTABLISHMENT_TIMEOUT_PER_HOP = 6.0;
constexpr double DEFAULT_FIRST_HOP_TIMEOUT = 6.0;  // what the reference uses without an RPC answer
constexpr double KEEPALIVE_MAX = 360.0;
constexpr double KEEPALIVE_MIN = 5.0;
constexpr double KEEPALIVE_MAX_RTT = 1.75;
constexpr double STALE_FACTOR = 2.0;
constexpr double KEEPALIVE_TIMEOUT_FACTOR = 4.0;
constexpr double STALE_GRACE = 5.0;
constexpr double TRAFFIC_TIMEOUT_FACTOR = 6.0;
constexpr double TRAFFIC_TIMEOUT_MIN = 0.005;
// Requests: the default timeout is rtt * TRAFFIC_TIMEOUT_FACTOR + this.
constexpr double REQUEST_GRACE = 10.0 * 1.125;
// A multi-segment transfer waits at least this long for its next segment's
// advertisement before it is given up.
constexpr double SEGMENT_WAIT_MIN = 30.0;
// Resource proofs kept per link for answering cache requests.
constexpr std::size_t CACHED_PROOFS = 16;
// Packet receipts outstanding per link; the oldest is failed beyond this.
constexpr std::size_t MAX_RECEIPTS = 1024;
// Incoming transfers one link takes at once (a multi-segment transfer counts
// once); a new one advertised beyond this is refused with RESOURCE_RCL, as a
// resource the receiver does not take. A sender advertises one resource at a
// time, so this leaves room for a request and its response crossing and for
// advertisements repeated after a loss.
constexpr std::size_t MAX_INCOMING_RESOURCES = 4;
// Responder: packets that arrive between activation and the end of the
// destination's established callback wait for it, up to these bounds; the
// rest are dropped, as the network might have (their senders' retries bring
// them again).
constexpr std::size_t MAX_HELD_PACKETS = 32;
constexpr std::size_t MAX_HELD_BYTES = 512 * 1024;

}  // namespace meshlark::rns::link
