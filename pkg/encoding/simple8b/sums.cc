// Running sums of packed columns and value counts, word by word and with
// 256-bit vectors. The vector forms run where the processor has the unit
// (checked once at start-up), the sums with the 512-bit extensions'
// instructions where it has those too; all forms give the same values and
// errors.
#include <array>

#include "pkg/encoding/simple8b/simple8b.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define VORN_S8B_VECTOR 1
#else
#define VORN_S8B_VECTOR 0
#endif

namespace vorn::simple8b {
namespace {

uint64_t zigzagDecode(uint64_t z) { return (z >> 1) ^ (0 - (z & 1)); }

constexpr std::array<uint8_t, 16> kCounts = {240, 120, 60, 30, 20, 15, 12, 10, 8, 7, 6, 5, 4, 3, 2, 1};

#if VORN_S8B_VECTOR

int detectVectorLevel() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) return 0;
  const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                    __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
  return wide ? 2 : 1;
}

// The per-lane shift counts of selector (N, B), L lanes per vector; lanes
// past the word's last value shift by 64, which yields 0. zigHalf and
// zigSign are the counts that take a value without its low bit (right by
// B * k + 1) and that bit to the top of the lane (left by 63 - B * k).
template <int N, int B, int L = 4>
struct shiftTable {
  static constexpr int chunks = (N + L - 1) / L;
  using counts_t = std::array<uint64_t, size_t(L * chunks)>;
  static constexpr counts_t make(int add, int sign) {
    counts_t s{};
    for (int k = 0; k < L * chunks; ++k) s[size_t(k)] = k < N ? uint64_t(add + sign * B * k) : 64;
    return s;
  }
  alignas(64) static constexpr counts_t counts = make(0, 1);
  alignas(64) static constexpr counts_t zigHalf = make(1, 1);
  alignas(64) static constexpr counts_t zigSign = make(63, -1);
};

namespace avx2 {
constexpr bool kWideOps = false;
#define VORN_S8B_TARGET __attribute__((target("avx2")))
#define VORN_S8B_INLINE __attribute__((target("avx2"), always_inline)) inline
#include "pkg/encoding/simple8b/sums_vector.inc"
#undef VORN_S8B_TARGET
#undef VORN_S8B_INLINE
}  // namespace avx2

namespace avx512 {
constexpr bool kWideOps = true;
#define VORN_S8B_TARGET __attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw")))
#define VORN_S8B_INLINE __attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw"), always_inline)) inline
#include "pkg/encoding/simple8b/sums_vector.inc"
#undef VORN_S8B_TARGET
#undef VORN_S8B_INLINE
}  // namespace avx512

__attribute__((target("avx2"))) size_t countVector(const uint8_t* p, size_t words) {
  const __m256i table = _mm256_setr_epi8(
      char(240), 120, 60, 30, 20, 15, 12, 10, 8, 7, 6, 5, 4, 3, 2, 1, char(240), 120, 60, 30, 20, 15, 12, 10, 8, 7, 6,
      5, 4, 3, 2, 1);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i firstByte = _mm256_set1_epi64x(0xFF);
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 4 <= words; i += 4) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * i));
    // The selector is the high nibble of each word's first byte.
    const __m256i sel = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
    const __m256i n = _mm256_and_si256(_mm256_shuffle_epi8(table, sel), firstByte);
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(n, _mm256_setzero_si256()));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  return size_t(lanes[0] + lanes[1] + lanes[2] + lanes[3]) + detail::CountWordsPortable(p + 8 * i, words - i);
}

#else

int detectVectorLevel() { return 0; }

#endif

const int kVectorLevel = detectVectorLevel();

}  // namespace

namespace detail {

int VectorLevel() { return kVectorLevel; }

Result<size_t> DecodeSumsPortable(std::span<uint64_t> dst, std::span<const uint8_t> src, uint64_t start,
                                  uint64_t scale, bool zigzag) {
  uint64_t sum = start;
  if (zigzag && scale == 1) {
    return DecodeBytesBigEndianWith(dst, src, [&sum](uint64_t v) { return sum += zigzagDecode(v); });
  }
  if (zigzag) {
    return DecodeBytesBigEndianWith(dst, src, [&sum, scale](uint64_t v) { return sum += zigzagDecode(v) * scale; });
  }
  if (scale == 1) return DecodeBytesBigEndianWith(dst, src, [&sum](uint64_t v) { return sum += v; });
  return DecodeBytesBigEndianWith(dst, src, [&sum, scale](uint64_t v) { return sum += v * scale; });
}

Result<size_t> DecodeSumsVector(std::span<uint64_t> dst, std::span<const uint8_t> src, uint64_t start,
                                uint64_t scale, bool zigzag, int level) {
#if VORN_S8B_VECTOR
  if (level >= 2) return avx512::decodeSums(dst, src, start, scale, zigzag);
  return avx2::decodeSums(dst, src, start, scale, zigzag);
#else
  (void)level;
  return DecodeSumsPortable(dst, src, start, scale, zigzag);
#endif
}

size_t CountWordsPortable(const uint8_t* p, size_t words) {
  size_t count = 0;
  for (size_t i = 0; i < words; ++i) count += kCounts[p[8 * i] >> 4];
  return count;
}

size_t CountWordsVector(const uint8_t* p, size_t words) {
#if VORN_S8B_VECTOR
  return countVector(p, words);
#else
  return CountWordsPortable(p, words);
#endif
}

}  // namespace detail

Result<size_t> DecodeSumsBigEndian(std::span<uint64_t> dst, std::span<const uint8_t> src, uint64_t start,
                                   uint64_t scale, bool zigzag) {
  if (kVectorLevel > 0) return detail::DecodeSumsVector(dst, src, start, scale, zigzag, kVectorLevel);
  return detail::DecodeSumsPortable(dst, src, start, scale, zigzag);
}

Result<size_t> CountBytes(std::span<const uint8_t> b) {
  if (const size_t left = b.size() % 8; left != 0) {
    return Failf("invalid slice len remaining: {}", left);
  }
  const size_t words = b.size() / 8;
  return kVectorLevel > 0 ? detail::CountWordsVector(b.data(), words) : detail::CountWordsPortable(b.data(), words);
}

}  // namespace vorn::simple8b
