// Network stamps: proof of work that newer Reticulum networks ask of
// announces, path requests and link requests.
//
// A stamp's product is SHA-256(material || stamp) read as a 256-bit
// big-endian integer. Costs and values live on a fixed-point grid of 1/256
// (fp): value v means the product is below 2^(256 - v). A stamp meets a cost
// when its product is at most the cost's target, floor(2^(256 - fp/256)),
// computed exactly from the mantissa table.
//
// Two kinds of stamp: a detached stamp is 14 bytes of any content searched
// for by the prover; a key stamp is an X25519 public key, searched for by
// generating key pairs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "rns/bytes.h"
#include "rns/crypto/sha256_prefix.h"
#include "rns/crypto/x25519.h"

namespace meshlark::rns {

constexpr std::size_t NETWORK_STAMP_SIZE = 14;
constexpr int STAMP_FP_ONE = 256;        // 1.0 on the fixed-point grid
constexpr int STAMP_FP_MAX = 100 * 256;  // costs and values are capped at 100
constexpr int STAMP_VALUE_FP_ZERO_PRODUCT = 256 * 256;

// Reference defaults.
constexpr double DESTINATION_STAMP_COST = 23.5;   // required of a received announce
constexpr double DESTINATION_STAMP_VALUE = 25.0;  // generated for our own destinations
constexpr double PATH_REQUEST_STAMP_COST = 15.8;
constexpr double PATH_REQUEST_STAMP_VALUE = 15.8;
constexpr double LINK_REQUEST_STAMP_COST = 12.5;
constexpr double LINK_STAMP_COST_CAP = 40.0;
constexpr double LINK_REQUEST_STAMP_TIMEOUT = 15.0;
constexpr double PATH_REQUEST_STAMP_TIMEOUT = 15.0;

// A cost in fixed point: rounded to the nearest 1/256, clamped to 0..100.
int cost_to_fp(double cost);
inline double fp_to_value(int fp) { return static_cast<double>(fp) / STAMP_FP_ONE; }

// Two bytes, integer part first: [fp >> 8, fp & 0xFF].
std::array<std::uint8_t, 2> fp_to_bytes(int fp);
int fp_from_bytes(std::uint8_t integer_part, std::uint8_t fraction);

struct StampTarget {
  bool accepts_everything = false;  // fp 0: the target is 2^256
  std::array<std::uint8_t, 32> bytes{};
};
// The exact target of a cost; throws std::invalid_argument outside 0..25600.
StampTarget target_from_fp(int fp);

using StampProduct = crypto::Sha256Digest;
bool product_meets(const StampProduct& product, const StampTarget& target);
// The product's value on the grid: floored, never above 256 - log2(P).
int product_value_fp(const StampProduct& product);

// Detached stamps.
StampProduct detached_stamp_product(ByteView material, ByteView stamp);
int detached_stamp_value_fp(ByteView material, ByteView stamp);
bool detached_stamp_meets(ByteView material, ByteView stamp, int cost_fp);

struct StampSearch {
  const std::atomic<bool>* cancel = nullptr;  // stops the search when it turns true
  std::optional<double> time_limit;           // seconds
  unsigned threads = 0;                       // 0: one per core
};

// Searches a 14-byte stamp over `material` meeting `cost_fp`. Nothing when
// cancelled or out of time. Blocks the caller: a worker thread's job.
std::optional<Bytes> search_detached_stamp(ByteView material, int cost_fp, const StampSearch& search = {});

// Key stamps: the X25519 public key is the stamp.
int key_stamp_value_fp(ByteView material, ByteView x25519_public_key);
bool key_stamp_meets(ByteView material, ByteView x25519_public_key, int cost_fp);
std::optional<crypto::X25519PrivateKey> search_key_stamp(ByteView material, int cost_fp,
                                                         const StampSearch& search = {});

}  // namespace meshlark::rns
