// Running sums of packed columns and value counts, word by word and with
// 256-bit vectors. The vector forms run where the processor has the unit
// (checked once at start-up); both forms give the same values and errors.
#include <array>

#include "pkg/encoding/simple8b/simple8b.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define VORN_S8B_VECTOR 1
#define VORN_S8B_TARGET __attribute__((target("avx2")))
#define VORN_S8B_INLINE __attribute__((target("avx2"), always_inline)) inline
#else
#define VORN_S8B_VECTOR 0
#endif

namespace vorn::simple8b {
namespace {

uint64_t zigzagDecode(uint64_t z) { return (z >> 1) ^ (0 - (z & 1)); }

constexpr std::array<uint8_t, 16> kCounts = {240, 120, 60, 30, 20, 15, 12, 10, 8, 7, 6, 5, 4, 3, 2, 1};

#if VORN_S8B_VECTOR

bool detectVectorUnit() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// The per-lane shift counts of selector (N, B), four lanes per vector; lanes
// past the word's last value shift by 64, which yields 0.
template <int N, int B>
struct shiftTable {
  static constexpr int chunks = (N + 3) / 4;
  alignas(32) static constexpr std::array<uint64_t, 4 * chunks> counts = [] {
    std::array<uint64_t, 4 * chunks> s{};
    for (int k = 0; k < 4 * chunks; ++k) s[size_t(k)] = k < N ? uint64_t(B * k) : 64;
    return s;
  }();
};

// The constants of one call: the carry holds the last sum in every lane.
struct sumState {
  __m256i carry;
  __m256i scaleLo;  // scale in every lane (the low half is what is used)
  __m256i scaleHi;  // scale >> 32 in every lane
  __m256i onesStep;  // f(1) * scale times 1, 2, 3, 4: the sums of a run of ones
  __m256i onesStride;  // f(1) * scale * 4 in every lane
};

// The lanes times the scale, wrapping; with Wide unset every lane is below
// 2^32.
template <bool Wide>
VORN_S8B_INLINE __m256i mulScale(__m256i v, const sumState& st) {
  const __m256i lo = _mm256_mul_epu32(v, st.scaleLo);
  __m256i cross = _mm256_mul_epu32(v, st.scaleHi);
  if constexpr (Wide) cross = _mm256_add_epi64(cross, _mm256_mul_epu32(_mm256_srli_epi64(v, 32), st.scaleLo));
  return _mm256_add_epi64(lo, _mm256_slli_epi64(cross, 32));
}

// Inclusive prefix sums of the four lanes.
VORN_S8B_INLINE __m256i prefix4(__m256i x) {
  x = _mm256_add_epi64(x, _mm256_slli_si256(x, 8));  // a, a+b, c, c+d
  const __m256i low = _mm256_permute4x64_epi64(x, _MM_SHUFFLE(1, 1, 1, 1));
  return _mm256_add_epi64(x, _mm256_blend_epi32(_mm256_setzero_si256(), low, 0xF0));
}

// Stores the sums of four unpacked values at out and moves the carry on.
template <int B, bool Zig, bool Scaled>
VORN_S8B_INLINE void emit(__m256i v, uint64_t* out, sumState& st) {
  if constexpr (Zig) {
    const __m256i neg = _mm256_sub_epi64(_mm256_setzero_si256(), _mm256_and_si256(v, _mm256_set1_epi64x(1)));
    v = _mm256_xor_si256(_mm256_srli_epi64(v, 1), neg);
  }
  if constexpr (Scaled) v = mulScale<(Zig || B > 32)>(v, st);
  v = prefix4(v);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi64(v, st.carry));
  // The total is taken off the carry's own chain of additions.
  st.carry = _mm256_add_epi64(st.carry, _mm256_permute4x64_epi64(v, _MM_SHUFFLE(3, 3, 3, 3)));
}

// Writes the sums of word w's N values to out[0..4 * chunks); the lanes
// past N hold the last sum and are overwritten by the next word.
template <int N, int B, bool Zig, bool Scaled>
VORN_S8B_INLINE void unpackSums(uint64_t w, uint64_t* out, sumState& st) {
  constexpr int chunks = shiftTable<N, B>::chunks;
  if constexpr (B == 0) {
    for (int c = 0; c < chunks; ++c) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * c), _mm256_add_epi64(st.carry, st.onesStep));
      st.carry = _mm256_add_epi64(st.carry, st.onesStride);
    }
  } else {
    const __m256i word = _mm256_set1_epi64x(int64_t(w));
    const __m256i mask = _mm256_set1_epi64x(int64_t((uint64_t{1} << B) - 1));
#pragma GCC unroll 15
    for (int c = 0; c < chunks; ++c) {
      const __m256i counts =
          _mm256_load_si256(reinterpret_cast<const __m256i*>(shiftTable<N, B>::counts.data() + 4 * c));
      emit<B, Zig, Scaled>(_mm256_and_si256(_mm256_srlv_epi64(word, counts), mask), out + 4 * c, st);
    }
  }
}

// The words of selector S from *p on, while they keep it and their full
// vectors fit in dst; false when the room ran out first.
template <int S, int N, int B, bool Zig, bool Scaled>
VORN_S8B_INLINE bool runSums(const uint8_t*& p, const uint8_t* end, uint64_t w,
                                                           uint64_t* out, size_t cap, size_t& pos, sumState& st) {
  constexpr size_t span = 4 * size_t(shiftTable<N, B>::chunks);
  for (;;) {
    if (span > cap - pos) return false;
    unpackSums<N, B, Zig, Scaled>(w, out + pos, st);
    pos += size_t(N);
    p += 8;
    if (p == end) return true;
    w = detail::LoadWordBE(p);
    if ((w >> 60) != uint64_t(S)) return true;
  }
}

template <bool Zig, bool Scaled>
VORN_S8B_TARGET Result<size_t> sumsVector(std::span<uint64_t> dst, std::span<const uint8_t> src, uint64_t start,
                                          uint64_t scale) {
  if (src.size() % 8 != 0) return Fail(detail::ErrNotWords());
  const uint64_t one = (Zig ? ~uint64_t{0} : uint64_t{1}) * scale;
  sumState st;
  st.carry = _mm256_set1_epi64x(int64_t(start));
  st.scaleLo = _mm256_set1_epi64x(int64_t(scale));
  st.scaleHi = _mm256_set1_epi64x(int64_t(scale >> 32));
  st.onesStep = _mm256_setr_epi64x(int64_t(one), int64_t(2 * one), int64_t(3 * one), int64_t(4 * one));
  st.onesStride = _mm256_set1_epi64x(int64_t(4 * one));
  const uint8_t* p = src.data();
  const uint8_t* end = p + src.size();
  uint64_t* out = dst.data();
  const size_t cap = dst.size();
  size_t pos = 0;
  bool ok = true;
  while (ok && p != end) {
    const uint64_t w = detail::LoadWordBE(p);
    switch (w >> 60) {
      case 0: ok = runSums<0, 240, 0, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
      case 1: ok = runSums<1, 120, 0, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
      case 2: ok = runSums<2, 60, 1, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
      case 3: ok = runSums<3, 30, 2, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
      case 4: ok = runSums<4, 20, 3, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
      case 5: ok = runSums<5, 15, 4, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
      case 6: ok = runSums<6, 12, 5, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
      case 7: ok = runSums<7, 10, 6, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
      case 8: ok = runSums<8, 8, 7, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
      case 9: ok = runSums<9, 7, 8, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
      case 10: ok = runSums<10, 6, 10, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
      case 11: ok = runSums<11, 5, 12, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
      case 12: ok = runSums<12, 4, 15, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
      case 13: ok = runSums<13, 3, 20, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
      case 14: ok = runSums<14, 2, 30, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
      default: ok = runSums<15, 1, 60, Zig, Scaled>(p, end, w, out, cap, pos, st); break;
    }
  }
  if (p == end) return pos;
  // The last words, whose vectors would pass dst's end, go word by word.
  const uint64_t sum = uint64_t(_mm_cvtsi128_si64(_mm256_castsi256_si128(st.carry)));
  const size_t done = size_t(p - src.data());
  auto rest = detail::DecodeSumsPortable(dst.subspan(pos), src.subspan(done), sum, scale, Zig);
  if (!rest) return Fail(detail::ErrShortDestination(cap));
  return pos + *rest;
}

VORN_S8B_TARGET size_t countVector(const uint8_t* p, size_t words) {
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

bool detectVectorUnit() { return false; }

#endif

const bool kHasVectorUnit = detectVectorUnit();

}  // namespace

namespace detail {

bool HasVectorUnit() { return kHasVectorUnit; }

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
                                uint64_t scale, bool zigzag) {
#if VORN_S8B_VECTOR
  if (zigzag) return scale == 1 ? sumsVector<true, false>(dst, src, start, scale) : sumsVector<true, true>(dst, src, start, scale);
  return scale == 1 ? sumsVector<false, false>(dst, src, start, scale) : sumsVector<false, true>(dst, src, start, scale);
#else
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
  if (kHasVectorUnit) return detail::DecodeSumsVector(dst, src, start, scale, zigzag);
  return detail::DecodeSumsPortable(dst, src, start, scale, zigzag);
}

Result<size_t> CountBytes(std::span<const uint8_t> b) {
  if (const size_t left = b.size() % 8; left != 0) {
    return Failf("invalid slice len remaining: {}", left);
  }
  const size_t words = b.size() / 8;
  return kHasVectorUnit ? detail::CountWordsVector(b.data(), words) : detail::CountWordsPortable(b.data(), words);
}

}  // namespace vorn::simple8b
