#include "lxmf/stamps.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "lxmf/msgpack_canonical.h"
#include "rns/crypto/random.h"
#include "rns/crypto/sha.h"

namespace meshlark::lxmf {

namespace {

using rns::crypto::Sha256Digest;
using rns::crypto::Sha256Prefix;

constexpr std::size_t HMAC_BLOCK = 64;
constexpr std::size_t HKDF_LENGTH = 256;

// HMAC-SHA256 with its key pads absorbed once.
class HmacKey {
 public:
  explicit HmacKey(ByteView key) {
    std::uint8_t block[HMAC_BLOCK] = {};
    if (key.size() > HMAC_BLOCK) {
      Bytes hashed = rns::crypto::sha256(key);
      std::memcpy(block, hashed.data(), hashed.size());
    } else if (!key.empty()) {
      std::memcpy(block, key.data(), key.size());
    }
    std::uint8_t pad[HMAC_BLOCK];
    for (std::size_t i = 0; i < HMAC_BLOCK; ++i) pad[i] = block[i] ^ 0x36;
    inner_.absorb(pad);
    for (std::size_t i = 0; i < HMAC_BLOCK; ++i) pad[i] = block[i] ^ 0x5c;
    outer_.absorb(pad);
  }
  void mac(ByteView message, Sha256Digest& out) {
    Sha256Digest inner;
    inner_.digest(message, inner);
    outer_.digest(inner, out);
  }

 private:
  Sha256Prefix inner_;
  Sha256Prefix outer_;
};

// HKDF-SHA256 (RFC 5869) with empty info, 256 bytes, appended to `out`.
void hkdf_256(ByteView ikm, ByteView salt, Bytes& out) {
  Sha256Digest prk;
  HmacKey(salt).mac(ikm, prk);
  HmacKey expand(prk);
  Sha256Digest block{};
  std::uint8_t input[32 + 1];
  std::size_t input_length = 0;
  for (std::size_t i = 1; i <= HKDF_LENGTH / 32; ++i) {
    // T(i) = HMAC(PRK, T(i-1) || i), T(0) empty.
    if (i > 1) std::memcpy(input, block.data(), 32);
    input_length = i > 1 ? 32 : 0;
    input[input_length++] = static_cast<std::uint8_t>(i);
    expand.mac(ByteView(input, input_length), block);
    out.insert(out.end(), block.begin(), block.end());
  }
}

}  // namespace

Bytes stamp_workblock(ByteView material, int rounds) {
  Bytes workblock;
  if (rounds <= 0) return workblock;
  workblock.reserve(static_cast<std::size_t>(rounds) * HKDF_LENGTH);
  Sha256Prefix salt_hasher(material);
  for (int n = 0; n < rounds; ++n) {
    MsgpackWriter counter;
    counter.integer(n);
    Sha256Digest salt = salt_hasher.digest(counter.bytes());
    hkdf_256(material, salt, workblock);
  }
  return workblock;
}

bool digest_meets_cost(const Sha256Digest& digest, int cost) {
  if (cost <= 0) return true;
  if (cost > 256) return false;
  int zeros = 0;
  std::size_t i = 0;
  for (; i < digest.size() && digest[i] == 0; ++i) zeros += 8;
  if (i < digest.size()) zeros += std::countl_zero(digest[i]);
  if (zeros >= cost) return true;
  if (zeros != cost - 1) return false;
  // The hash's top set bit is the target's only bit: valid only if equal.
  const int rest_bit = zeros + 1;  // first bit after the set one
  for (int bit = rest_bit; bit < 256; ++bit) {
    if (digest[bit / 8] & (0x80 >> (bit % 8))) return false;
  }
  return true;
}

bool stamp_valid(ByteView stamp, int cost, ByteView workblock) {
  Sha256Prefix hasher(workblock);
  return digest_meets_cost(hasher.digest(stamp), cost);
}

int stamp_value(ByteView workblock, ByteView stamp) {
  Sha256Prefix hasher(workblock);
  const Sha256Digest digest = hasher.digest(stamp);
  int zeros = 0;
  for (std::uint8_t byte : digest) {
    if (byte == 0) {
      zeros += 8;
      continue;
    }
    return zeros + std::countl_zero(byte);
  }
  return zeros;
}

Bytes ticket_stamp(ByteView ticket, ByteView message_id) {
  Bytes full = rns::crypto::sha256(rns::concat(ticket, message_id));
  full.resize(rns::TRUNCATED_HASH_SIZE);
  return full;
}

std::optional<StampSearchResult> generate_stamp(ByteView workblock, int cost, const std::atomic<bool>& cancel,
                                                unsigned threads, std::uint64_t* attempts_out,
                                                std::optional<double> time_limit) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const Sha256Prefix prefix(workblock);
  std::atomic<bool> found{false};
  std::atomic<std::uint64_t> attempts{0};
  std::mutex result_mutex;
  std::optional<Bytes> result;  // guarded by result_mutex

  using Clock = std::chrono::steady_clock;
  const auto deadline = time_limit ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(*time_limit))
                                   : Clock::time_point::max();
  auto worker = [&](Sha256Prefix hasher) {
    // A random start per thread, then a counter in the last 8 bytes.
    Bytes candidate = rns::crypto::random_bytes(STAMP_SIZE);
    std::uint64_t counter = 0;
    std::memcpy(&counter, candidate.data() + STAMP_SIZE - 8, 8);
    Sha256Digest digest;
    std::uint64_t done = 0;
    constexpr std::uint64_t CHECK_EVERY = 256;
    while (true) {
      if (done % CHECK_EVERY == 0 && (found.load(std::memory_order_relaxed) || cancel.load(std::memory_order_relaxed) ||
                                      (time_limit && Clock::now() >= deadline))) {
        break;
      }
      hasher.digest(candidate, digest);
      ++done;
      if (digest_meets_cost(digest, cost)) {
        std::lock_guard lock(result_mutex);
        if (!result) result = candidate;
        found = true;
        break;
      }
      ++counter;
      std::memcpy(candidate.data() + STAMP_SIZE - 8, &counter, 8);
    }
    attempts += done;
  };

  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker, prefix);
  worker(prefix);
  for (std::thread& thread : pool) thread.join();

  if (attempts_out) *attempts_out = attempts.load();
  if (!result) return std::nullopt;
  StampSearchResult out;
  out.stamp = std::move(*result);
  out.value = stamp_value(workblock, out.stamp);
  out.attempts = attempts.load();
  return out;
}

}  // namespace meshlark::lxmf
