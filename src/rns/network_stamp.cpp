#include "rns/network_stamp.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rns/crypto/random.h"

namespace meshlark::rns {

namespace {

// MANTISSA[f] = floor(2^33 * 2^(f/256)), the reference's table (34-bit values).
constexpr std::array<std::uint64_t, 256> MANTISSA = {
    0x200000000, 0x201635f4b, 0x202c7b53f, 0x2042d0287, 0x2059347ce, 0x206fa85c2, 0x20862bd0d, 0x209cbee5e, 0x20b361a62,
    0x20ca141c7, 0x20e0d653b, 0x20f7a856e, 0x210e8a30e, 0x21257becc, 0x213c7d958, 0x21538f363, 0x216ab0d9f, 0x2181e28bc,
    0x21992456e, 0x21b076467, 0x21c7d865a, 0x21df4abfb, 0x21f6cd5ff, 0x220e6051a, 0x222603a02, 0x223db756b, 0x22557b80d,
    0x226d5029e, 0x2285355d5, 0x229d2b269, 0x22b531914, 0x22cd48a8e, 0x22e57078f, 0x22fda90d2, 0x2315f2711, 0x232e4cb06,
    0x2346b7d6d, 0x235f33f02, 0x2377c1080, 0x23905f2a5, 0x23a90e62d, 0x23c1cebd6, 0x23daa045f, 0x23f383087, 0x240c7710c,
    0x24257c6af, 0x243e9322f, 0x2457bb44f, 0x2470f4dce, 0x248a3ff70, 0x24a39c9f6, 0x24bd0ae23, 0x24d68acbc, 0x24f01c683,
    0x2509bfc3e, 0x252374eb2, 0x253d3bea3, 0x255714cda, 0x2570ffa1b, 0x258afc72e, 0x25a50b4dc, 0x25bf2c3ec, 0x25d95f527,
    0x25f3a4957, 0x260dfc146, 0x262865dbd, 0x2642e1f89, 0x265d70775, 0x26781164c, 0x2692c4cdc, 0x26ad8abf2, 0x26c86345b,
    0x26e34e6e7, 0x26fe4c463, 0x27195cda0, 0x27348036e, 0x274fb669c, 0x276aff7fd, 0x27865b862, 0x27a1ca89d, 0x27bd4c982,
    0x27d8e1be3, 0x27f48a095, 0x28104586c, 0x282c1443e, 0x2847f64e1, 0x2863ebb2a, 0x287ff47f0, 0x289c10c0c, 0x28b840854,
    0x28d483da3, 0x28f0dacd1, 0x290d456b8, 0x2929c3c32, 0x294655e1a, 0x2962fbd4d, 0x297fb5aa6, 0x299c83702, 0x29b96533f,
    0x29d65b03b, 0x29f364ed3, 0x2a1082fe8, 0x2a2db5459, 0x2a4afbd07, 0x2a6856ad3, 0x2a85c5e9e, 0x2aa34994b, 0x2ac0e1bbd,
    0x2ade8e6d6, 0x2afc4fb7c, 0x2b1a25a92, 0x2b38104ff, 0x2b560fba9, 0x2b7423f75, 0x2b924d14b, 0x2bb08b213, 0x2bcede2b5,
    0x2bed4641b, 0x2c0bc372e, 0x2c2a55cd9, 0x2c48fd607, 0x2c67ba3a3, 0x2c868c699, 0x2ca573fd7, 0x2cc47104a, 0x2ce3838e1,
    0x2d02aba89, 0x2d21e9633, 0x2d413cccf, 0x2d60a5f4e, 0x2d8024ea1, 0x2d9fb9bba, 0x2dbf6478c, 0x2ddf2530b, 0x2dfefbf2a,
    0x2e1ee8cde, 0x2e3eebd1d, 0x2e5f050dd, 0x2e7f34914, 0x2e9f7a6ba, 0x2ebfd6ac8, 0x2ee049635, 0x2f00d29fb, 0x2f2172715,
    0x2f4228e7d, 0x2f62f612e, 0x2f83da026, 0x2fa4d4c5f, 0x2fc5e66d9, 0x2fe70f092, 0x30084ea87, 0x3029a55ba, 0x304b13329,
    0x306c983d7, 0x308e348c4, 0x30afe82f3, 0x30d1b3368, 0x30f395b26, 0x31158fb31, 0x3137a148f, 0x3159ca845, 0x317c0b75a,
    0x319e642d6, 0x31c0d4bc1, 0x31e35d322, 0x3205fda05, 0x3228b6172, 0x324b86a75, 0x326e6f619, 0x32917056b, 0x32b489979,
    0x32d7bb34e, 0x32fb053fb, 0x331e67c8f, 0x3341e2e19, 0x3365769aa, 0x338923054, 0x33ace8329, 0x33d0c633c, 0x33f4bd1a0,
    0x3418ccf6b, 0x343cf5db1, 0x346137d89, 0x348593008, 0x34aa07647, 0x34ce9515e, 0x34f33c266, 0x3517fca78, 0x353cd6aaf,
    0x3561ca426, 0x3586d77fa, 0x35abfe747, 0x35d13f32b, 0x35f699cc4, 0x361c0e531, 0x36419cd93, 0x366745709, 0x368d082b6,
    0x36b2e51bc, 0x36d8dc53e, 0x36feede5f, 0x372519e44, 0x374b60614, 0x3771c16f3, 0x37983d209, 0x37bed387e, 0x37e584b7a,
    0x380c50c28, 0x383337bb0, 0x385a39b3f, 0x388156bff, 0x38a88ef1f, 0x38cfe25ca, 0x38f751131, 0x391edb280, 0x394680aea,
    0x396e41b9d, 0x39961e5cd, 0x39be16aab, 0x39e62ab6b, 0x3a0e5a940, 0x3a36a6561, 0x3a5f0e101, 0x3a8791d59, 0x3ab031b9f,
    0x3ad8edd0c, 0x3b01c62d9, 0x3b2abae3f, 0x3b53cc07b, 0x3b7cf9ac7, 0x3ba643e60, 0x3bcfaac83, 0x3bf92e66f, 0x3c22ced63,
    0x3c4c8c29e, 0x3c7666762, 0x3ca05dcf1, 0x3cca7248c, 0x3cf4a3f78, 0x3d1ef2ef9, 0x3d495f454, 0x3d73e90cf, 0x3d9e905b1,
    0x3dc955443, 0x3df437dcc, 0x3e1f38396, 0x3e4a566ed, 0x3e759291b, 0x3ea0ecb6d, 0x3ecc64f31, 0x3ef7fb5b3, 0x3f23b0044,
    0x3f4f83033, 0x3f7b746d2, 0x3fa784571, 0x3fd3b2d65,
};
constexpr int MANTISSA_SHIFT = 33;
constexpr int MANTISSA_BITS = 34;

int leading_zero_bits(const StampProduct& product) {
  int zeros = 0;
  for (std::uint8_t byte : product) {
    if (byte != 0) return zeros + std::countl_zero(byte);
    zeros += 8;
  }
  return 256;
}

bool bit_at(const StampProduct& product, int index) {
  if (index < 0 || index >= 256) return false;
  return (product[static_cast<std::size_t>(index / 8)] >> (7 - index % 8)) & 1;
}

using Clock = std::chrono::steady_clock;

struct SearchControl {
  explicit SearchControl(const StampSearch& search)
      : cancel(search.cancel),
        deadline(search.time_limit ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(*search.time_limit))
                                   : Clock::time_point::max()),
        threads(search.threads ? search.threads : std::max(1u, std::thread::hardware_concurrency())) {}
  bool should_stop() const {
    return found.load(std::memory_order_relaxed) || (cancel && cancel->load(std::memory_order_relaxed)) ||
           Clock::now() >= deadline;
  }
  const std::atomic<bool>* cancel;
  Clock::time_point deadline;
  unsigned threads;
  std::atomic<bool> found{false};
};

// Runs `worker(control)` on `control.threads` threads, the caller's included.
template <typename Worker>
void run_workers(SearchControl& control, Worker worker) {
  std::vector<std::thread> pool;
  pool.reserve(control.threads - 1);
  for (unsigned t = 1; t < control.threads; ++t) pool.emplace_back([&] { worker(); });
  worker();
  for (std::thread& thread : pool) thread.join();
}

}  // namespace

int cost_to_fp(double cost) {
  if (!(cost > 0)) return 0;  // also NaN
  double fp = std::floor(cost * STAMP_FP_ONE + 0.5);
  return fp >= STAMP_FP_MAX ? STAMP_FP_MAX : static_cast<int>(fp);
}

std::array<std::uint8_t, 2> fp_to_bytes(int fp) {
  fp = std::clamp(fp, 0, STAMP_FP_MAX);
  return {static_cast<std::uint8_t>(fp >> 8), static_cast<std::uint8_t>(fp & 0xFF)};
}

int fp_from_bytes(std::uint8_t integer_part, std::uint8_t fraction) { return integer_part << 8 | fraction; }

StampTarget target_from_fp(int fp) {
  if (fp < 0 || fp > STAMP_FP_MAX) throw std::invalid_argument("stamp cost out of range");
  StampTarget target;
  if (fp == 0) {
    target.accepts_everything = true;
    target.bytes.fill(0xFF);
    return target;
  }
  // (MANTISSA[f] << i) >> 33 with (i, f) = divmod(65536 - fp, 256): the
  // mantissa's top bit (bit 33) lands on bit i of the 256-bit target.
  const int remaining = STAMP_VALUE_FP_ZERO_PRODUCT - fp;
  const int exponent = remaining / STAMP_FP_ONE;
  const std::uint64_t mantissa = MANTISSA[static_cast<std::size_t>(remaining % STAMP_FP_ONE)];
  for (int bit = 0; bit < MANTISSA_BITS; ++bit) {
    if (!((mantissa >> bit) & 1)) continue;
    const int position = exponent - MANTISSA_SHIFT + bit;  // bit number, 0 = least significant
    if (position < 0) continue;
    target.bytes[static_cast<std::size_t>(31 - position / 8)] |= static_cast<std::uint8_t>(1u << (position % 8));
  }
  return target;
}

bool product_meets(const StampProduct& product, const StampTarget& target) {
  return target.accepts_everything || std::memcmp(product.data(), target.bytes.data(), product.size()) <= 0;
}

int product_value_fp(const StampProduct& product) {
  const int zeros = leading_zero_bits(product);
  if (zeros == 256) return STAMP_VALUE_FP_ZERO_PRODUCT;
  // The 34 bits from the leading one on, zeros past the end.
  std::uint64_t mantissa = 0;
  for (int bit = 0; bit < MANTISSA_BITS; ++bit) mantissa = mantissa << 1 | (bit_at(product, zeros + bit) ? 1 : 0);
  const auto count = static_cast<int>(std::upper_bound(MANTISSA.begin(), MANTISSA.end(), mantissa) - MANTISSA.begin());
  return (zeros + 1) * STAMP_FP_ONE - count;
}

StampProduct detached_stamp_product(ByteView material, ByteView stamp) {
  return crypto::Sha256Prefix(material).digest(stamp);
}

int detached_stamp_value_fp(ByteView material, ByteView stamp) {
  return product_value_fp(detached_stamp_product(material, stamp));
}

bool detached_stamp_meets(ByteView material, ByteView stamp, int cost_fp) {
  return product_meets(detached_stamp_product(material, stamp), target_from_fp(cost_fp));
}

std::optional<Bytes> search_detached_stamp(ByteView material, int cost_fp, const StampSearch& search) {
  const StampTarget target = target_from_fp(cost_fp);
  const crypto::Sha256Prefix prefix(material);
  SearchControl control(search);
  std::mutex result_mutex;
  std::optional<Bytes> result;
  run_workers(control, [&] {
    crypto::Sha256Prefix hasher(prefix);
    // A random start per thread, then a counter in the last 8 bytes.
    Bytes candidate = crypto::random_bytes(NETWORK_STAMP_SIZE);
    std::uint64_t counter = 0;
    std::memcpy(&counter, candidate.data() + NETWORK_STAMP_SIZE - 8, 8);
    StampProduct product;
    for (std::uint64_t done = 0;; ++done) {
      if (done % 512 == 0 && control.should_stop()) return;
      hasher.digest(candidate, product);
      if (product_meets(product, target)) {
        std::lock_guard lock(result_mutex);
        if (!result) result = candidate;
        control.found = true;
        return;
      }
      ++counter;
      std::memcpy(candidate.data() + NETWORK_STAMP_SIZE - 8, &counter, 8);
    }
  });
  return result;
}

int key_stamp_value_fp(ByteView material, ByteView x25519_public_key) {
  return detached_stamp_value_fp(material, x25519_public_key);
}

bool key_stamp_meets(ByteView material, ByteView x25519_public_key, int cost_fp) {
  return detached_stamp_meets(material, x25519_public_key, cost_fp);
}

std::optional<crypto::X25519PrivateKey> search_key_stamp(ByteView material, int cost_fp, const StampSearch& search) {
  const StampTarget target = target_from_fp(cost_fp);
  const crypto::Sha256Prefix prefix(material);
  SearchControl control(search);
  std::mutex result_mutex;
  std::optional<crypto::X25519PrivateKey> result;
  run_workers(control, [&] {
    crypto::Sha256Prefix hasher(prefix);
    StampProduct product;
    for (std::uint64_t done = 0;; ++done) {
      if (done % 16 == 0 && control.should_stop()) return;
      crypto::X25519PrivateKey key = crypto::X25519PrivateKey::generate();
      hasher.digest(key.public_key().bytes(), product);
      if (product_meets(product, target)) {
        std::lock_guard lock(result_mutex);
        if (!result) result = std::move(key);
        control.found = true;
        return;
      }
    }
  });
  return result;
}

}  // namespace meshlark::rns
