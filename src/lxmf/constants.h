// Wire facts of LXMF (as the reference lxmf 1.2.1 puts them on the wire), in
// one place, then this router's policy: timers, attempts and limits, the
// reference's values unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rns/constants.h"

namespace meshlark::lxmf {

// ---- Packed message ----
//   destination hash 16 || source hash 16 || Ed25519 signature 64 || payload
//   payload = msgpack [timestamp f64, title bin, content bin, fields map, (stamp bin)]
constexpr std::size_t DESTINATION_LENGTH = rns::TRUNCATED_HASH_SIZE;               // 16
constexpr std::size_t SIGNATURE_LENGTH = rns::SIGNATURE_SIZE;                      // 64
constexpr std::size_t PAYLOAD_OFFSET = 2 * DESTINATION_LENGTH + SIGNATURE_LENGTH;  // 96
constexpr std::size_t TICKET_LENGTH = rns::TRUNCATED_HASH_SIZE;                    // 16
constexpr std::size_t TIMESTAMP_SIZE = 8;
constexpr std::size_t STRUCT_OVERHEAD = 8;
constexpr std::size_t LXMF_OVERHEAD =
    2 * DESTINATION_LENGTH + SIGNATURE_LENGTH + TIMESTAMP_SIZE + STRUCT_OVERHEAD;  // 112

// content_size = len(packed payload) - TIMESTAMP_SIZE - STRUCT_OVERHEAD.
// One encrypted single packet (opportunistic: the destination hash rides in
// the packet header, so it is left out of the plaintext).
constexpr std::size_t ENCRYPTED_PACKET_MAX_CONTENT = rns::ENCRYPTED_MDU - LXMF_OVERHEAD + DESTINATION_LENGTH;  // 287
// One link packet. The link MDU of a 500-byte MTU link.
constexpr std::size_t LINK_MDU = 431;
constexpr std::size_t LINK_PACKET_MAX_CONTENT = LINK_MDU - LXMF_OVERHEAD;  // 319

// Delivery methods (desired and actual), representations, states.
enum class Method : std::uint8_t {
  unknown = 0x00,
  opportunistic = 0x01,
  direct = 0x02,
  propagated = 0x03,
  paper = 0x05
};
enum class Representation : std::uint8_t { unknown = 0x00, packet = 0x01, resource = 0x02 };
enum class State : std::uint8_t {
  generating = 0x00,
  outbound = 0x01,
  sending = 0x02,
  sent = 0x04,
  delivered = 0x08,
  rejected = 0xFD,
  cancelled = 0xFE,
  failed = 0xFF,
};
// Why a signature could not be validated.
enum class UnverifiedReason : std::uint8_t { none = 0x00, source_unknown = 0x01, signature_invalid = 0x02 };

// Message fields with a meaning to the router.
constexpr std::uint64_t FIELD_TICKET = 0x0C;  // [expiry f64 epoch seconds, ticket 16]

// ---- Stamps ----
constexpr std::size_t STAMP_SIZE = 32;
constexpr int WORKBLOCK_EXPAND_ROUNDS = 3000;     // message stamps, over the message id
constexpr int WORKBLOCK_EXPAND_ROUNDS_PN = 1000;  // propagation stamps, over the transient id
constexpr int WORKBLOCK_EXPAND_ROUNDS_PEERING = 25;
constexpr int COST_TICKET = 0x100;  // the value recorded for a stamp made from a ticket

// ---- Announce app data of lxmf.delivery: msgpack [name bin|nil, stamp cost int|nil, [functions]] ----
constexpr std::uint8_t SF_COMPRESSION = 0x00;
constexpr std::uint8_t PN_META_NAME = 0x01;  // propagation node announce metadata: the node's name (bytes)

// ---- Propagation nodes ----
// Request paths on lxmf.propagation and the node's answers.
constexpr const char* MESSAGE_GET_PATH = "/get";
// A node answers a request it refuses with one of these codes, as a msgpack
// integer (the reference's LXMPeer values).
constexpr std::uint8_t ERROR_NO_IDENTITY = 0xF0;    // the link was not identified
constexpr std::uint8_t ERROR_NO_ACCESS = 0xF1;      // the identity is not allowed to use the node
constexpr std::uint8_t ERROR_INVALID_KEY = 0xF3;    // a peering key that does not hold
constexpr std::uint8_t ERROR_INVALID_DATA = 0xF4;   // the request's data is malformed
constexpr std::uint8_t ERROR_INVALID_STAMP = 0xF5;  // a propagation stamp short of the node's cost
constexpr std::uint8_t ERROR_THROTTLED = 0xF6;      // too many requests: come back later
constexpr std::uint8_t ERROR_NOT_FOUND = 0xFD;      // what the request names is not there
constexpr std::uint8_t ERROR_TIMEOUT = 0xFE;        // the node gave up on the request
// Download states. Up to `failed` these are the reference's PR_ states; the
// reference knows no state for a node's other error codes, so those states
// (from 0xF5) are ours, one per code.
enum class SyncState : std::uint8_t {
  idle = 0x00,
  path_requested = 0x01,
  link_establishing = 0x02,
  link_established = 0x03,
  request_sent = 0x04,
  receiving = 0x05,
  response_received = 0x06,
  complete = 0x07,
  no_path = 0xF0,
  link_failed = 0xF1,
  transfer_failed = 0xF2,
  no_identity_rcvd = 0xF3,
  no_access = 0xF4,
  invalid_key = 0xF5,    // the node answered ERROR_INVALID_KEY
  invalid_data = 0xF6,   // ERROR_INVALID_DATA
  invalid_stamp = 0xF7,  // ERROR_INVALID_STAMP
  throttled = 0xF8,      // ERROR_THROTTLED
  not_found = 0xF9,      // ERROR_NOT_FOUND
  node_timeout = 0xFA,   // ERROR_TIMEOUT
  failed = 0xFE,         // anything else: a malformed answer, an unknown code
};

// ---- Policy ----
// A stamp search that has not succeeded after this long fails its message
// (the reference searches without end; a peer announcing a cost far beyond
// reach would otherwise hold up every stamp job behind it). At this
// machine's rate, costs up to the high twenties still finish.
constexpr double STAMP_SEARCH_LIMIT = 300.0;
constexpr double PROCESSING_INTERVAL = 4.0;  // outbound processing runs at least this often
constexpr int MAX_DELIVERY_ATTEMPTS = 5;
constexpr double DELIVERY_RETRY_WAIT = 10.0;
constexpr double PATH_REQUEST_WAIT = 7.0;
constexpr int MAX_PATHLESS_TRIES = 1;
constexpr double LINK_MAX_INACTIVITY = 10 * 60.0;
constexpr double P_LINK_MAX_INACTIVITY = 3 * 60.0;
constexpr double MESSAGE_EXPIRY = 30 * 24 * 3600.0;
constexpr double DELIVERED_IDS_EXPIRY = 6 * MESSAGE_EXPIRY;  // the duplicate set's memory
constexpr double STAMP_COST_EXPIRY = 45 * 24 * 3600.0;
constexpr double PR_PATH_TIMEOUT = 10.0;
constexpr std::size_t DELIVERY_LIMIT_KB = 1000;  // largest inbound delivery resource, in units of 1000 bytes
// How long a sent packet's proof is still accepted.
constexpr double RECEIPT_LIFETIME = 120.0;
// A link packet's receipt waits rtt * 6, but at least this long: the
// reference checks receipts once a second, so its peers (a propagation node
// validating stamps before it proves) get about that long in practice.
constexpr double LINK_RECEIPT_MIN_WAIT = 1.0;

}  // namespace meshlark::lxmf
