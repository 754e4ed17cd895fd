#include "tsdb/engine/tsm1/bool.h"

#include <cstring>

#include <algorithm>

#include <fmt/format.h>

#include "pkg/binaryutil/binaryutil.h"

namespace vorn::tsm1 {
namespace {

constexpr uint8_t kBooleanHeader = booleanCompressedBitPacked << 4;

// The count and bit bytes of a non-empty section.
struct BooleanLayout {
  uint64_t count = 0;
  std::span<const uint8_t> bits;
};

// Reads the count varint behind the header byte of a non-empty section;
// fails with `invalid` when it is missing or longer than 64 bits.
Result<BooleanLayout> readLayout(std::span<const uint8_t> b, const Error& invalid) {
  BooleanLayout out;
  std::span<const uint8_t> rest = b.subspan(1);  // the header byte is skipped unread
  int k = binaryutil::Uvarint(rest.data(), rest.size(), &out.count);
  if (k <= 0) return Fail(invalid);
  out.bits = rest.subspan(size_t(k));
  return out;
}

uint64_t bitsPresent(const BooleanLayout& l) { return uint64_t(l.bits.size()) * 8; }

// A count larger than the bits that follow it: the section lost bytes.
Error countTooLarge(const char* who, const BooleanLayout& l) {
  return Errorf("{}: count {} exceeds the {} values that the section's bits hold", who, l.count,
                bitsPresent(l));
}

}  // namespace

std::unique_ptr<BooleanEncoder> NewBooleanEncoder(size_t sz) {
  return std::make_unique<BooleanEncoder>(sz);
}

void BooleanEncoder::Reset() {
  bytes_.clear();
  b_ = 0;
  i_ = 0;
  n_ = 0;
}

void BooleanEncoder::Write(bool v) {
  if (i_ == 8) {
    bytes_.push_back(b_);
    b_ = 0;
    i_ = 0;
  }
  b_ = uint8_t((b_ << 1) | (v ? 1 : 0));
  ++i_;
  ++n_;
}

Result<std::vector<uint8_t>> BooleanEncoder::Bytes() {
  bytes_.push_back(uint8_t(unsigned(b_) << (8 - i_)));
  b_ = 0;
  i_ = 0;
  std::vector<uint8_t> out;
  out.reserve(std::max<size_t>(11, 1 + binaryutil::UvarintSize(n_) + bytes_.size()));
  out.resize(11);
  out[0] = kBooleanHeader;
  out.resize(1 + size_t(binaryutil::PutUvarint(out.data() + 1, n_)));
  out.insert(out.end(), bytes_.begin(), bytes_.end());
  return out;
}

void BooleanDecoder::SetBytes(std::span<const uint8_t> b) {
  b_ = {};
  i_ = -1;
  n_ = 0;
  err_ = vorn::Error();
  pending_ = vorn::Error();
  if (b.empty()) return;
  auto layout = readLayout(b, ErrBooleanInvalidCount);
  if (!layout) {
    err_ = layout.error();
    return;
  }
  b_ = layout->bits;
  n_ = layout->count;
  if (n_ > bitsPresent(*layout)) {
    // Hand out the values that are there, then report the lost ones.
    n_ = bitsPresent(*layout);
    pending_ = countTooLarge("BooleanDecoder", *layout);
  }
}

bool BooleanDecoder::Next() {
  if (err_) return false;
  if (uint64_t(i_ + 1) < n_) {
    ++i_;
    return true;
  }
  if (pending_) err_ = pending_;
  return false;
}

Error BooleanArrayEncodeAll(const std::vector<bool>& src, std::vector<uint8_t>* b) {
  uint64_t n = src.size();
  size_t k = size_t(binaryutil::UvarintSize(n));
  b->assign(1 + k + (n + 7) / 8, 0);
  (*b)[0] = kBooleanHeader;
  binaryutil::PutUvarint(b->data() + 1, n);
  uint8_t* bits = b->data() + 1 + k;
  size_t i = 0;
  // Whole bytes of eight values, then the last partial byte.
  for (; i + 8 <= n; i += 8) {
    unsigned byte = 0;
    for (size_t j = 0; j < 8; ++j) byte = (byte << 1) | (src[i + j] ? 1 : 0);
    bits[i / 8] = uint8_t(byte);
  }
  for (; i < n; ++i) {
    if (src[i]) bits[i / 8] |= uint8_t(0x80 >> (i % 8));
  }
  return Error();
}

Error BooleanArrayDecodeAll(std::span<const uint8_t> b, std::vector<bool>* dst) {
  dst->clear();
  if (b.empty()) return Error();
  auto layout = readLayout(b, ErrBooleanBatchInvalidCount);
  if (!layout) return layout.error();
  if (layout->count > bitsPresent(*layout)) return countTooLarge("BooleanBatchDecoder", *layout);
  detail::UnpackBooleans(layout->bits.data(), size_t(layout->count), dst);
  return Error();
}

namespace detail {

void UnpackBooleansBitByBit(const uint8_t* bits, size_t n, std::vector<bool>* dst) {
  dst->resize(n);
  for (size_t i = 0; i < n; ++i) (*dst)[i] = ((bits[i >> 3] >> (7 - (i & 7))) & 1) != 0;
}

void UnpackBooleans(const uint8_t* bits, size_t n, std::vector<bool>* dst) {
#if defined(__GLIBCXX__)
  // This library stores a vector<bool> as 64-bit words, element i in bit
  // i % 64 (lowest first) of word i / 64, and its iterators expose the word.
  // Eight bytes of the section, read little-endian, hold the same elements
  // once each byte's bits are reversed (the section puts the first element
  // of a byte in its highest bit).
  static_assert(sizeof(std::_Bit_type) == 8);
  dst->resize(n);
  if (n == 0) return;
  std::_Bit_type* words = dst->begin()._M_p;
  auto reverseBytes = [](uint64_t x) {
    x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
    x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
    return ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
  };
  const size_t full = n / 64;
  for (size_t w = 0; w < full; ++w) {
    uint64_t x;
    std::memcpy(&x, bits + 8 * w, 8);
    words[w] = reverseBytes(x);
  }
  if (const size_t rest = n % 64; rest != 0) {
    uint64_t x = 0;
    std::memcpy(&x, bits + 8 * full, (rest + 7) / 8);
    words[full] = reverseBytes(x) & ((uint64_t{1} << rest) - 1);
  }
#else
  UnpackBooleansBitByBit(bits, n, dst);
#endif
}

}  // namespace detail

}  // namespace vorn::tsm1
