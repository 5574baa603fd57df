// Wire facts of the Reticulum protocol, in one place, each derived in order.
// Tuning values (timers, caps) that are this stack's policy sit in their own
// block at the end, so wire facts and policy never mix.
#pragma once

#include <cstddef>
#include <cstdint>

namespace meshlark::rns {

// Hashes.
constexpr std::size_t FULL_HASH_SIZE = 32;       // SHA-256
constexpr std::size_t TRUNCATED_HASH_SIZE = 16;  // destination, identity, link hashes
constexpr std::size_t NAME_HASH_SIZE = 10;       // SHA-256(name)[0:10]
constexpr std::size_t RANDOM_HASH_SIZE = 10;     // random(5) || uint40_be(emission second)

// Keys: public key = X25519 pub(32) || Ed25519 pub(32); private key =
// X25519 priv(32) || Ed25519 seed(32), also the identity file's content.
constexpr std::size_t HALF_KEY_SIZE = 32;
constexpr std::size_t KEY_SIZE = 2 * HALF_KEY_SIZE;
constexpr std::size_t SIGNATURE_SIZE = 64;
constexpr std::size_t RATCHET_SIZE = 32;  // X25519 public key
constexpr std::size_t RATCHET_ID_SIZE = 10;

// Packets.
//   HEADER_1: [flags][hops][destination 16][context][data]
//   HEADER_2: [flags][hops][transport id 16][destination 16][context][data]
constexpr std::size_t MTU = 500;
constexpr std::size_t HEADER_MINSIZE = 2 + 1 + TRUNCATED_HASH_SIZE;      // 19
constexpr std::size_t HEADER_MAXSIZE = 2 + 1 + 2 * TRUNCATED_HASH_SIZE;  // 35
constexpr std::size_t IFAC_MIN_SIZE = 1;
constexpr std::size_t MDU = MTU - HEADER_MAXSIZE - IFAC_MIN_SIZE;                            // 464
constexpr std::size_t TOKEN_OVERHEAD = 48;                                                   // iv 16 + hmac 32
constexpr std::size_t ENCRYPTED_MDU = (MDU - TOKEN_OVERHEAD - HALF_KEY_SIZE) / 16 * 16 - 1;  // 383
// Packets whose hop byte reaches this are dropped.
constexpr std::uint8_t MAX_HOPS = 128;

// Announce data: public key, name hash, random hash, [ratchet], signature, [app data].
constexpr std::size_t ANNOUNCE_MIN_SIZE = KEY_SIZE + NAME_HASH_SIZE + RANDOM_HASH_SIZE + SIGNATURE_SIZE;  // 148
constexpr std::size_t ANNOUNCE_RATCHET_MIN_SIZE = ANNOUNCE_MIN_SIZE + RATCHET_SIZE;                       // 180

// The local (shared-instance) interface.
constexpr std::size_t LOCAL_HW_MTU = 262144;
constexpr std::uint16_t DEFAULT_SHARED_INSTANCE_PORT = 37428;
constexpr std::uint16_t DEFAULT_INSTANCE_CONTROL_PORT = 37429;

// ---- Policy (this stack's timers and caps; the reference's values) ----
constexpr double PATH_EXPIRY_SECONDS = 7 * 24 * 3600.0;      // a path lives a week
constexpr double PATH_REQUEST_INTERVAL_SECONDS = 20.0;       // re-request a pending path at most this often
constexpr double PENDING_PATH_LIFETIME_SECONDS = 120.0;      // stop re-requesting after this
constexpr double RATCHET_EXPIRY_SECONDS = 30 * 24 * 3600.0;  // a received ratchet is used this long
constexpr std::size_t MAX_RANDOM_BLOBS = 64;                 // random hashes kept per path
constexpr std::size_t PATH_REQUEST_TAGS_KEPT = 32000;        // answered path-request tags remembered
constexpr std::size_t PACKET_FILTER_ROTATION = 500000;       // packet hashes per filter generation
constexpr double REGISTER_DELAY_SECONDS = 0.25;              // own destination to rnsd after registering
constexpr double REANNOUNCE_AFTER_ATTACH_SECONDS = 10.0;     // own destinations again after a reconnect

}  // namespace meshlark::rns
