#include "rns/crypto/sha256_prefix.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MESHLARK_SHA_X86 1
#endif

namespace meshlark::rns::crypto {

namespace {

// FIPS 180-4, 4.2.2 and 5.3.3.
constexpr std::uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
constexpr std::array<std::uint32_t, 8> INITIAL_STATE = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void portable_blocks(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) {
  for (; count > 0; --count, blocks += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(blocks + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                               ROUND_CONSTANTS[t] + w[t];
      const std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef MESHLARK_SHA_X86
// The SHA extensions keep the state as ABEF and CDGH halves; each
// sha256rnds2 does two rounds, sha256msg1/msg2 extend the schedule four
// words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void accelerated_blocks(std::uint32_t state[8],
                                                                     const std::uint8_t* blocks, std::size_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);            // CDAB
  cdgh = _mm_shuffle_epi32(cdgh, 0x1B);          // EFGH
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);  // ABEF
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);       // CDGH

  for (; count > 0; --count, blocks += 64) {
    const __m128i abef_saved = abef;
    const __m128i cdgh_saved = cdgh;
    __m128i w[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      if (i < 4) {
        w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
      } else {
        // w[t] = w[t-16] + s0(w[t-15]) + w[t-7] + s1(w[t-2]), four at a time.
        const __m128i& older = w[(i + 0) % 4];   // words 4i-16 ..
        const __m128i& old = w[(i + 1) % 4];     // words 4i-12 ..
        const __m128i& recent = w[(i + 2) % 4];  // words 4i-8 ..
        const __m128i& last = w[(i + 3) % 4];    // words 4i-4 ..
        const __m128i partial =
            _mm_add_epi32(_mm_sha256msg1_epu32(older, old), _mm_alignr_epi8(last, recent, 4));
        w[i % 4] = _mm_sha256msg2_epu32(partial, last);
      }
      __m128i message =
          _mm_add_epi32(w[i % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(ROUND_CONSTANTS + 4 * i)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      message = _mm_shuffle_epi32(message, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
    }
    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
  }

  tmp = _mm_shuffle_epi32(abef, 0x1B);       // FEBA
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);      // DCHG
  abef = _mm_blend_epi16(tmp, cdgh, 0xF0);   // DCBA
  cdgh = _mm_alignr_epi8(cdgh, tmp, 8);      // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abef);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), cdgh);
}

bool cpu_has_sha_extensions() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
}
#endif

// Chosen once, at the first use.
detail::Sha256Blocks compress() {
  static const detail::Sha256Blocks chosen = [] {
    detail::Sha256Blocks fast = detail::sha256_accelerated_blocks();
    return fast ? fast : detail::sha256_portable_blocks();
  }();
  return chosen;
}

}  // namespace

namespace detail {

Sha256Blocks sha256_portable_blocks() { return portable_blocks; }

Sha256Blocks sha256_accelerated_blocks() {
#ifdef MESHLARK_SHA_X86
  static const bool available = cpu_has_sha_extensions();
  return available ? accelerated_blocks : nullptr;
#else
  return nullptr;
#endif
}

}  // namespace detail

Sha256Prefix::Sha256Prefix() : state_(INITIAL_STATE) {}

Sha256Prefix::Sha256Prefix(ByteView prefix) : Sha256Prefix() { absorb(prefix); }

void Sha256Prefix::absorb(ByteView more) {
  length_ += more.size();
  const std::uint8_t* data = more.data();
  std::size_t size = more.size();
  if (pending_size_ > 0) {
    const std::size_t take = std::min(size, BLOCK - pending_size_);
    std::memcpy(pending_.data() + pending_size_, data, take);
    pending_size_ += take;
    data += take;
    size -= take;
    if (pending_size_ < BLOCK) return;
    compress()(state_.data(), pending_.data(), 1);
    pending_size_ = 0;
  }
  if (size >= BLOCK) {
    compress()(state_.data(), data, size / BLOCK);
    data += size - size % BLOCK;
    size %= BLOCK;
  }
  if (size > 0) std::memcpy(pending_.data(), data, size);
  pending_size_ = size;
}

// Works on a copy of the eight state words and a two-block tail on the
// stack: this runs once per stamp candidate, so it copies and clears only
// what the suffix and the padding touch.
void Sha256Prefix::digest(ByteView suffix, Sha256Digest& out) const {
  std::uint32_t state[8];
  std::memcpy(state, state_.data(), sizeof state);
  alignas(16) std::uint8_t tail[2 * BLOCK];
  std::size_t held = pending_size_;
  std::memcpy(tail, pending_.data(), held);
  const std::uint8_t* data = suffix.data();
  std::size_t size = suffix.size();
  if (held + size >= BLOCK) {
    const std::size_t take = BLOCK - held;
    std::memcpy(tail + held, data, take);
    compress()(state, tail, 1);
    data += take;
    size -= take;
    held = 0;
    if (size >= BLOCK) {
      compress()(state, data, size / BLOCK);
      data += size - size % BLOCK;
      size %= BLOCK;
    }
  }
  if (size > 0) std::memcpy(tail + held, data, size);
  held += size;
  // Padding: 0x80, zeros, then the length in bits as a big-endian 64-bit
  // number, ending on a block boundary.
  const std::size_t blocks = held + 1 + 8 <= BLOCK ? 1 : 2;
  tail[held] = 0x80;
  std::memset(tail + held + 1, 0, blocks * BLOCK - 8 - held - 1);
  std::uint64_t bits = (length_ + suffix.size()) * 8;
  if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
  std::memcpy(tail + blocks * BLOCK - 8, &bits, 8);
  compress()(state, tail, blocks);
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint32_t word = state[i];
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
    std::memcpy(out.data() + 4 * i, &word, 4);
  }
}

Sha256Digest Sha256Prefix::digest(ByteView suffix) const {
  Sha256Digest out;
  digest(suffix, out);
  return out;
}

}  // namespace meshlark::rns::crypto
