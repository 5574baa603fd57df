#include "lxmf/stamps.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "lxmf/msgpack_canonical.h"
#include "rns/crypto/hkdf.h"
#include "rns/crypto/random.h"
#include "rns/crypto/sha.h"
#include "rns/crypto/sha256_prefix.h"

namespace meshlark::lxmf {

namespace {

using rns::crypto::Sha256Digest;
using rns::crypto::Sha256Prefix;

constexpr std::size_t HKDF_LENGTH = 256;

unsigned thread_count(unsigned threads) {
  return threads ? threads : std::max(1u, std::thread::hardware_concurrency());
}

// Round n of the workblock is HKDF-SHA256(material, salt = SHA-256(material || msgpack(n))), 256 bytes.
void workblock_rounds(ByteView material, int first, int end, int step, std::uint8_t* workblock) {
  Sha256Prefix salt_hasher(material);
  Sha256Digest salt;
  for (int n = first; n < end; n += step) {
    MsgpackWriter counter;
    counter.integer(n);
    salt_hasher.digest(counter.bytes(), salt);
    rns::crypto::hkdf_sha256(
        std::span<std::uint8_t>(workblock + static_cast<std::size_t>(n) * HKDF_LENGTH, HKDF_LENGTH), material, salt);
  }
}

// Big-endian comparison of a digest with a target, the first eight bytes
// decided in one step.
inline std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

inline bool at_most(const std::uint8_t* digest, const StampTarget& target, std::uint64_t target_head) {
  const std::uint64_t head = load_be64(digest);
  if (head != target_head) return head < target_head;
  return std::memcmp(digest + 8, target.data() + 8, 24) <= 0;
}

}  // namespace

Bytes stamp_workblock(ByteView material, int rounds, unsigned threads) {
  if (rounds <= 0) return {};
  Bytes workblock(static_cast<std::size_t>(rounds) * HKDF_LENGTH);
  const int workers = static_cast<int>(std::min<unsigned>(thread_count(threads), static_cast<unsigned>(rounds)));
  std::vector<std::thread> pool;
  for (int t = 1; t < workers; ++t) pool.emplace_back(workblock_rounds, material, t, rounds, workers, workblock.data());
  workblock_rounds(material, 0, rounds, workers, workblock.data());
  for (std::thread& thread : pool) thread.join();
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
  return digest_meets_cost(Sha256Prefix(workblock).digest(stamp), cost);
}

int stamp_value(ByteView workblock, ByteView stamp) {
  const Sha256Digest digest = Sha256Prefix(workblock).digest(stamp);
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

std::optional<PropagationEntryCheck> validate_propagation_entry(ByteView entry, int cost) {
  if (entry.size() <= LXMF_OVERHEAD + STAMP_SIZE) return std::nullopt;
  const ByteView data = entry.first(entry.size() - STAMP_SIZE);
  const ByteView stamp = entry.last(STAMP_SIZE);
  PropagationEntryCheck check;
  check.transient_id = rns::crypto::sha256(data);
  const Bytes workblock = stamp_workblock(check.transient_id, WORKBLOCK_EXPAND_ROUNDS_PN);
  if (!stamp_valid(stamp, cost, workblock)) return std::nullopt;
  check.value = stamp_value(workblock, stamp);
  return check;
}

Bytes ticket_stamp(ByteView ticket, ByteView message_id) {
  Bytes full = rns::crypto::sha256(rns::concat(ticket, message_id));
  full.resize(rns::TRUNCATED_HASH_SIZE);
  return full;
}

StampTarget cost_target(int cost) {
  StampTarget target{};
  if (cost <= 0) {
    target.fill(0xff);
    return target;
  }
  if (cost > 256) return target;
  const int position = 256 - cost;  // bit from the least significant end
  target[31 - position / 8] = static_cast<std::uint8_t>(1u << (position % 8));
  return target;
}

std::optional<StampSearchResult> search_stamp(ByteView workblock, const StampTarget& target,
                                              const std::atomic<bool>& cancel, const StampSearchOptions& options) {
  const unsigned threads = thread_count(options.threads);
  const std::size_t length = options.stamp_length;
  const Sha256Prefix prefix(workblock);
  const std::uint64_t target_head = load_be64(target.data());
  std::atomic<bool> found{false};
  std::atomic<std::uint64_t> attempts{0};
  std::mutex result_mutex;
  std::optional<Bytes> result;  // guarded by result_mutex

  using Clock = std::chrono::steady_clock;
  const auto deadline = options.time_limit ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                std::chrono::duration<double>(*options.time_limit))
                                           : Clock::time_point::max();
  // The last (up to) eight bytes of a candidate are a big-endian counter.
  const std::size_t counter_bytes = std::min<std::size_t>(8, length);
  auto worker = [&](unsigned index) {
    Sha256Prefix hasher(prefix);  // one scratch state per thread
    Bytes candidate = options.count_from_zero ? Bytes(length, 0) : rns::crypto::random_bytes(length);
    std::uint8_t* const tail = candidate.data() + length - counter_bytes;
    std::uint64_t counter = 0;
    for (std::size_t i = 0; i < counter_bytes; ++i) counter = counter << 8 | tail[i];
    const std::uint64_t step = options.count_from_zero ? threads : 1;
    if (options.count_from_zero) counter = index;
    Sha256Digest digest;
    std::uint64_t done = 0;
    constexpr std::uint64_t CHECK_EVERY = 1024;
    while (true) {
      if (done % CHECK_EVERY == 0 && (found.load(std::memory_order_relaxed) || cancel.load(std::memory_order_relaxed) ||
                                      (options.time_limit && Clock::now() >= deadline))) {
        break;
      }
      for (std::size_t i = 0; i < counter_bytes; ++i) {
        tail[i] = static_cast<std::uint8_t>(counter >> (8 * (counter_bytes - 1 - i)));
      }
      hasher.digest(candidate, digest);
      ++done;
      if (at_most(digest.data(), target, target_head)) {
        std::lock_guard lock(result_mutex);
        if (!result) result = candidate;
        found = true;
        break;
      }
      counter += step;
    }
    attempts += done;
  };

  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker, t);
  worker(0);
  for (std::thread& thread : pool) thread.join();

  if (options.attempts) *options.attempts = attempts.load();
  if (!result) return std::nullopt;
  StampSearchResult out;
  out.stamp = std::move(*result);
  out.value = stamp_value(workblock, out.stamp);
  out.attempts = attempts.load();
  return out;
}

std::optional<StampSearchResult> generate_stamp(ByteView workblock, int cost, const std::atomic<bool>& cancel,
                                                unsigned threads, std::uint64_t* attempts,
                                                std::optional<double> time_limit) {
  if (cost > 256) {
    if (attempts) *attempts = 0;
    return std::nullopt;
  }
  StampSearchOptions options;
  options.threads = threads;
  options.time_limit = time_limit;
  options.attempts = attempts;
  return search_stamp(workblock, cost_target(cost), cancel, options);
}

}  // namespace meshlark::lxmf
