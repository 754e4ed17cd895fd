#include "pkg/encoding/simple8b/simple8b.h"

#include <algorithm>

#include "pkg/binaryutil/binaryutil.h"

namespace vorn::simple8b {
namespace {

// Unpacking of selectors 0 and 1: runs of ones.
// The unpack routines are inlined into UnpackWord's switch, which the word
// loop of DecodeBytesBigEndian inlines in turn: a call per word would cost
// more than the unpacking.
template <int N>
[[gnu::always_inline]] inline void UnpackOnes(uint64_t, uint64_t* dst) {
  std::fill_n(dst, N, uint64_t{1});
}

// Unpacking of selectors 2 to 15: N values of B bits, the first lowest.
template <int N, int B>
[[gnu::always_inline]] inline void UnpackBits(uint64_t w, uint64_t* dst) {
  constexpr uint64_t mask = (uint64_t{1} << B) - 1;
  // Fully unrolled: every shift becomes a constant.
#pragma GCC unroll 60
  for (int k = 0; k < N; ++k) dst[k] = (w >> (B * k)) & mask;
}

template <uint64_t Word>
uint64_t PackOnes(const uint64_t*) {
  return Word;
}

template <int S, int N, int B>
uint64_t PackBits(const uint64_t* src) {
  uint64_t w = uint64_t{S} << 60;
  for (int k = 0; k < N; ++k) w |= src[k] << (B * k);
  return w;
}

// Unpacks word w into dst (room for its values); returns the count. The
// switch lets the compiler inline each selector's fixed-size loop.
[[gnu::always_inline]] inline int UnpackWord(uint64_t w, uint64_t* dst) {
  switch (w >> 60) {
    case 0: UnpackOnes<240>(w, dst); return 240;
    case 1: UnpackOnes<120>(w, dst); return 120;
    case 2: UnpackBits<60, 1>(w, dst); return 60;
    case 3: UnpackBits<30, 2>(w, dst); return 30;
    case 4: UnpackBits<20, 3>(w, dst); return 20;
    case 5: UnpackBits<15, 4>(w, dst); return 15;
    case 6: UnpackBits<12, 5>(w, dst); return 12;
    case 7: UnpackBits<10, 6>(w, dst); return 10;
    case 8: UnpackBits<8, 7>(w, dst); return 8;
    case 9: UnpackBits<7, 8>(w, dst); return 7;
    case 10: UnpackBits<6, 10>(w, dst); return 6;
    case 11: UnpackBits<5, 12>(w, dst); return 5;
    case 12: UnpackBits<4, 15>(w, dst); return 4;
    case 13: UnpackBits<3, 20>(w, dst); return 3;
    case 14: UnpackBits<2, 30>(w, dst); return 2;
    default: UnpackBits<1, 60>(w, dst); return 1;
  }
}

// Packs the next word of selectors 2 to 15 from v[0..r), r >= 1: the first
// pair of numBits whose n values all fit in its width. One pass over the
// values suffices: the widths grow while the counts shrink, so values that
// fit one width fit every later one.
Result<size_t> PackBitsWord(const uint64_t* v, size_t r, uint64_t* word) {
  size_t k = 0;  // v[0..k) fit the current width
  for (size_t s = 0; s < numBits.size(); ++s) {
    const auto [n, b] = numBits[s];
    if (size_t(n) > r) continue;
    const uint64_t limit = uint64_t{1} << b;
    while (k < size_t(n) && v[k] < limit) ++k;
    if (k >= size_t(n)) {
      *word = selector[s + 2].pack(v);
      return size_t(n);
    }
  }
  return Fail(ErrValueOutOfBounds);
}

}  // namespace

const std::array<packing, 16> selector = {{
    {240, 0, UnpackOnes<240>, PackOnes<0>},
    {120, 0, UnpackOnes<120>, PackOnes<uint64_t{1} << 60>},
    {60, 1, UnpackBits<60, 1>, PackBits<2, 60, 1>},
    {30, 2, UnpackBits<30, 2>, PackBits<3, 30, 2>},
    {20, 3, UnpackBits<20, 3>, PackBits<4, 20, 3>},
    {15, 4, UnpackBits<15, 4>, PackBits<5, 15, 4>},
    {12, 5, UnpackBits<12, 5>, PackBits<6, 12, 5>},
    {10, 6, UnpackBits<10, 6>, PackBits<7, 10, 6>},
    {8, 7, UnpackBits<8, 7>, PackBits<8, 8, 7>},
    {7, 8, UnpackBits<7, 8>, PackBits<9, 7, 8>},
    {6, 10, UnpackBits<6, 10>, PackBits<10, 6, 10>},
    {5, 12, UnpackBits<5, 12>, PackBits<11, 5, 12>},
    {4, 15, UnpackBits<4, 15>, PackBits<12, 4, 15>},
    {3, 20, UnpackBits<3, 20>, PackBits<13, 3, 20>},
    {2, 30, UnpackBits<2, 30>, PackBits<14, 2, 30>},
    {1, 60, UnpackBits<1, 60>, PackBits<15, 1, 60>},
}};

Result<std::span<uint64_t>> EncodeAll(std::span<uint64_t> src) {
  uint64_t* v = src.data();
  const size_t total = src.size();
  size_t i = 0;  // next value to pack
  size_t j = 0;  // next word to write; never passes i
  while (i < total) {
    const size_t r = total - i;
    if (r >= 120) {
      const size_t look = r >= 240 ? 240 : 120;
      const size_t ones = size_t(std::find_if(v + i, v + i + look, [](uint64_t x) { return x != 1; }) - (v + i));
      if (ones == 240) {
        v[j++] = 0;
        i += 240;
        continue;
      }
      if (ones >= 120) {
        v[j++] = uint64_t{1} << 60;
        i += 120;
        continue;
      }
    }
    uint64_t word;
    auto n = PackBitsWord(v + i, r, &word);
    if (!n) return Fail(n.error());
    v[j++] = word;
    i += *n;
  }
  return src.first(j);
}

Result<size_t> DecodeBytesBigEndian(std::span<uint64_t> dst, std::span<const uint8_t> src) {
  if (src.size() % 8 != 0) return Failf("src length is not multiple of 8");
  const uint8_t* p = src.data();
  const uint8_t* end = p + src.size();
  uint64_t* out = dst.data();
  const size_t cap = dst.size();
  size_t pos = 0;
  for (; p != end; p += 8) {
    const uint64_t w = binaryutil::Uint64BE(p);
    if (size_t(Count(w)) > cap - pos) {
      return Failf("simple8b: destination of {} values too short for the packed words", cap);
    }
    pos += size_t(UnpackWord(w, out + pos));
  }
  return pos;
}

Result<size_t> CountBytes(std::span<const uint8_t> b) {
  if (const size_t left = b.size() % 8; left != 0) {
    return Failf("invalid slice len remaining: {}", left);
  }
  size_t count = 0;
  for (size_t i = 0; i < b.size(); i += 8) count += size_t(Count(uint64_t(b[i]) << 56));
  return count;
}

int Decode(std::array<uint64_t, kMaxValuesPerWord>& dst, uint64_t word) {
  return UnpackWord(word, dst.data());
}

Result<size_t> PackWord(std::span<const uint64_t> v, bool allOnes, uint64_t* word) {
  if (allOnes && v.size() >= 240) {
    *word = 0;
    return size_t{240};
  }
  if (allOnes && v.size() >= 120) {
    *word = uint64_t{1} << 60;
    return size_t{120};
  }
  if (v.empty()) return size_t{0};
  return PackBitsWord(v.data(), v.size(), word);
}

Error Encoder::Write(uint64_t v) {
  if (end_ - start_ == kMaxValuesPerWord) VORN_RETURN_IF_ERROR(packOne());
  if (end_ == buf_.size()) {
    std::copy(buf_.begin() + ptrdiff_t(start_), buf_.begin() + ptrdiff_t(end_), buf_.begin());
    end_ -= start_;
    start_ = 0;
  }
  buf_[end_++] = v;
  return Error();
}

Result<std::span<const uint8_t>> Encoder::Bytes() {
  while (end_ > start_) {
    if (Error err = packOne()) return Fail(err);
  }
  return std::span<const uint8_t>(bytes_);
}

void Encoder::Reset() {
  start_ = end_ = 0;
  bytes_.clear();
}

Error Encoder::packOne() {
  std::span<const uint64_t> waiting(buf_.data() + start_, end_ - start_);
  const bool allOnes = waiting.size() >= 120 &&
                       std::all_of(waiting.begin(), waiting.end(), [](uint64_t x) { return x == 1; });
  uint64_t word;
  auto n = PackWord(waiting, allOnes, &word);
  if (!n) return n.error();
  const size_t at = bytes_.size();
  bytes_.resize(at + 8);
  binaryutil::PutUint64BE(bytes_.data() + at, word);
  start_ += *n;
  return Error();
}

}  // namespace vorn::simple8b
