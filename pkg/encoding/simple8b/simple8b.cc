/*
 * Packs integers into selector words and unpacks them, either a whole array in place (EncodeAll)
 * or value by value through the window of Encoder. Both packers end in PackBitsWord, which picks a
 * layout and builds the word through the selector table. They differ in the run words 0 and 1:
 * EncodeAll looks at the next 120 or 240 values, Encoder asks whether all waiting values are 1.
 * Bounds are checked only on packing, so an error can follow words already produced.
 */
#include "pkg/encoding/simple8b/simple8b.h"

#include <algorithm>

#include "pkg/binaryutil/binaryutil.h"

namespace vorn::simple8b {
namespace {

// The unpacking routines of the selector table: the ones of the header
// with values stored as they are.
struct identity {
  uint64_t operator()(uint64_t v) const { return v; }
};

template <int N>
void UnpackOnes(uint64_t, uint64_t* dst) {
  identity op;
  detail::UnpackOnes<N>(dst, op);
}

template <int N, int B>
void UnpackBits(uint64_t w, uint64_t* dst) {
  identity op;
  detail::UnpackBits<N, B>(w, dst, op);
}

template <uint64_t Word>
uint64_t PackOnes(const uint64_t*) {
  return Word;
}

template <int S, int N, int B>
uint64_t PackBits(const uint64_t* src) {
  uint64_t w = uint64_t{S} << 60;
  // Values are not masked, so one wider than B bits would spill into its neighbour. For S = 13, B
  // = 20, the values 1, 2, 3 give 0xD000030000200001.
  for (int k = 0; k < N; ++k) w |= src[k] << (B * k);
  return w;
}

// Packs the next word of selectors 2 to 15 from v[0..r), r >= 1: the first
// pair of numBits whose n values all fit in its width. One pass over the
// values suffices: the widths grow while the counts shrink, so values that
// fit one width fit every later one.
Result<size_t> PackBitsWord(const uint64_t* v, size_t r, uint64_t* word) {
  size_t k = 0;  // v[0..k) fit the current width
  for (size_t s = 0; s < numBits.size(); ++s) {
    const auto [n, b] = numBits[s];
    // A word has no separate count, so it must be filled: with 3 values left, the layouts of 60
    // down to 4 values are skipped.
    if (size_t(n) > r) continue;
    const uint64_t limit = uint64_t{1} << b;
    while (k < size_t(n) && v[k] < limit) ++k;
    if (k >= size_t(n)) {
      *word = selector[s + 2].pack(v);
      return size_t(n);
    }
  }
  // Reached only when v[0] itself is 2^60 or more; a large value further on just leads to a
  // shorter word before it.
  return Fail(ErrValueOutOfBounds);
}

}  // namespace

// The position in the table, the selector given to PackBits and the entry numBits[position - 2]
// must agree, since PackBitsWord takes the width from numBits and the packer from here.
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
      // The length of the leading run of ones, capped at look: a run of 130 with 300 values left
      // gives 130 and takes selector 1.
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
    // Overwriting is harmless here: the word is already built, and with j <= i the slot holds a
    // value that is consumed or packed in this word.
    v[j++] = word;
    i += *n;
  }
  return src.first(j);
}

namespace detail {

Error ErrShortDestination(size_t cap) {
  return Errorf("simple8b: destination of {} values too short for the packed words", cap);
}
Error ErrNotWords() { return NewError("src length is not multiple of 8"); }

}  // namespace detail

Result<size_t> DecodeBytesBigEndian(std::span<uint64_t> dst, std::span<const uint8_t> src) {
  return DecodeBytesBigEndianWith(dst, src, identity{});
}

int Decode(std::array<uint64_t, kMaxValuesPerWord>& dst, uint64_t word) {
  identity op;
  return detail::UnpackWord(word, dst.data(), op);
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
  // PackBitsWord needs at least one value; with none it would report an out-of-bounds error. *word
  // stays unset.
  if (v.empty()) return size_t{0};
  return PackBitsWord(v.data(), v.size(), word);
}

Error Encoder::Write(uint64_t v) {
  // Packing comes first: it frees at least one place, so fewer than 240 values are left to move
  // when the end of buf_ is reached. If it fails, v is not added.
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
  // Returning before bytes_ and start_ change keeps the refused value at the front of the window,
  // so later packing fails again until Reset.
  if (!n) return n.error();
  const size_t at = bytes_.size();
  bytes_.resize(at + 8);
  binaryutil::PutUint64BE(bytes_.data() + at, word);
  start_ += *n;
  return Error();
}

}  // namespace vorn::simple8b
