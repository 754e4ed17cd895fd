#include "tsdb/engine/tsm1/float.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

namespace vorn::tsm1 {
namespace {

constexpr uint8_t kFloatHeader = floatCompressedGorilla << 4;
// Header byte plus the 64 bits of the first pattern.
constexpr size_t kFloatFirstSize = 9;

// Writes the XOR x of a pattern with the previous one, opening a new window
// of leading and trailing zero bits when x does not fit the current one.
inline void writeXor(BitWriter& w, uint64_t x, uint64_t& leading, uint64_t& trailing) {
  if (x == 0) {
    w.WriteBit(false);
    return;
  }
  uint64_t l = uint64_t(std::countl_zero(x)) & 0x1F;
  uint64_t t = uint64_t(std::countr_zero(x));
  if (l < leading || t < trailing) {
    // l + t <= 63 for a non-zero x, so m is 1 to 64; 64 is stored as 0.
    uint64_t m = 64 - l - t;
    w.WriteBits((uint64_t{0b11} << 11) | (l << 6) | (m & 63), 13);
    w.WriteBits(x >> t, unsigned(m));
    leading = l;
    trailing = t;
    return;
  }
  w.WriteBits(0b10, 2);
  w.WriteBits(x >> trailing, unsigned(64 - leading - trailing));
}

// The message of a bad window whose counts end at bit `end` of the stream
// behind the first value.
std::string badWindowText(unsigned l, unsigned m, uint64_t end) {
  return fmt::format(
      "float section: window of {} leading and {} meaningful bits exceeds 64 bits, before bit {}",
      l, m, end + 8 * kFloatFirstSize);
}

}  // namespace

FloatEncoder::FloatEncoder() { Reset(); }

std::unique_ptr<FloatEncoder> NewFloatEncoder() { return std::make_unique<FloatEncoder>(); }

void FloatEncoder::Reset() {
  val_ = 0;
  err_ = vorn::Error();
  leading_ = ~uint64_t{0};
  trailing_ = 0;
  buf_.clear();
  buf_.push_back(kFloatHeader);
  bw_.Reset();
  first_ = true;
  finished_ = false;
}

void FloatEncoder::writePattern(uint64_t p) {
  if (first_) {
    bw_.WriteBits(p, 64);
    first_ = false;
  } else {
    writeXor(bw_, p ^ val_, leading_, trailing_);
  }
  val_ = p;
}

void FloatEncoder::Write(double v) {
  if (std::isnan(v)) {
    if (!err_) err_ = ErrFloatNaN;
    return;
  }
  writePattern(std::bit_cast<uint64_t>(v));
}

void FloatEncoder::Flush() {
  if (finished_) return;
  finished_ = true;
  writePattern(uvnan);
  bw_.Flush(false);
}

Result<std::span<const uint8_t>> FloatEncoder::Bytes() const {
  if (err_) return Fail(err_);
  return std::span<const uint8_t>(buf_);
}

vorn::Error FloatDecoder::SetBytes(std::span<const uint8_t> b) {
  leading_ = 0;
  trailing_ = 0;
  first_ = true;
  finished_ = false;
  err_ = vorn::Error();
  if (b.empty()) {
    val_ = uvnan;
    return vorn::Error();
  }
  br_.Reset(b.subspan(1));  // the header byte is skipped unread
  if (!br_.Read(64, &val_)) {
    val_ = uvnan;
    err_ = ErrEOF;
    return err_;
  }
  return vorn::Error();
}

bool FloatDecoder::Next() {
  if (err_ || finished_) return false;
  if (first_) {
    first_ = false;
    if (val_ == uvnan) {
      finished_ = true;
      return false;
    }
    return true;
  }
  auto readBit = [this](uint64_t* bit) {
    if (br_.CanReadBitFast()) {
      *bit = br_.ReadBitFast();
      return true;
    }
    return br_.Read(1, bit);
  };
  auto eof = [this] {
    err_ = ErrEOF;
    return false;
  };
  uint64_t bit;
  if (!readBit(&bit)) return eof();
  if (bit == 0) return true;  // the previous value repeats
  if (!readBit(&bit)) return eof();
  if (bit != 0) {
    uint64_t lm;
    if (!br_.Read(11, &lm)) return eof();
    unsigned l = unsigned(lm >> 6);
    unsigned m = unsigned(lm & 63);
    if (m == 0) m = 64;
    if (l + m > 64) {
      // The reader started behind the header byte, with the first value.
      err_ = Wrap(ErrFloatInvalidWindow, badWindowText(l, m, br_.Consumed() - 64));
      return false;
    }
    leading_ = l;
    trailing_ = 64 - l - m;
  }
  // A valid window has 1 to 64 meaningful bits and a trailing count below 64.
  uint64_t bits;
  if (!br_.Read(64 - leading_ - trailing_, &bits)) return eof();
  val_ ^= trailing_ < 64 ? bits << trailing_ : 0;
  if (val_ == uvnan) {
    finished_ = true;
    return false;
  }
  return true;
}

Error FloatArrayEncodeAll(std::span<const double> src, std::vector<uint8_t>* b) {
  b->clear();
  if (b->capacity() < kFloatFirstSize) b->reserve(kFloatFirstSize);
  b->push_back(kFloatHeader);
  BitWriter w(b);
  uint64_t prev = 0;
  uint64_t leading = ~uint64_t{0};
  uint64_t trailing = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    if (std::isnan(src[i])) {
      b->clear();
      return ErrFloatNaN;
    }
    uint64_t p = std::bit_cast<uint64_t>(src[i]);
    if (i == 0) {
      w.WriteBits(p, 64);
    } else {
      writeXor(w, p ^ prev, leading, trailing);
    }
    prev = p;
  }
  if (src.empty()) {
    w.WriteBits(uvnan, 64);
  } else {
    writeXor(w, uvnan ^ prev, leading, trailing);
  }
  w.Flush(false);
  return Error();
}

namespace {

// Words whose top two bits are 10, control bits of a value that keeps the
// window, are those below this one when taken as signed.
constexpr int64_t kKeepBelow = -(int64_t{1} << 62);

// Random access to the bits of a byte span, most significant bit first;
// bits past the end read as 0.
class BitPeeker {
 public:
  explicit BitPeeker(std::span<const uint8_t> data) : p_(data.data()), size_(data.size()) {}

  uint64_t bits() const { return uint64_t(size_) * 8; }

  // The 64 bits from bit position pos on, where the caller has made sure
  // that pos / 8 + 9 <= the byte count.
  uint64_t PeekInside(uint64_t pos) const {
    const size_t i = size_t(pos >> 3);
    const unsigned s = unsigned(pos & 7);
    // Without a branch on s: a byte shifted right by 8 is 0.
    return (binaryutil::Uint64BE(p_ + i) << s) | (uint64_t(p_[i + 8]) >> (8 - s));
  }

  // The bits from bit position pos on, in the top 57 bits or more (the
  // rest are 0), from one 8-byte load; the caller has made sure that
  // pos / 8 + 8 <= the byte count.
  uint64_t PeekShort(uint64_t pos) const { return binaryutil::Uint64BE(p_ + size_t(pos >> 3)) << (pos & 7); }

  // The 64 bits from bit position pos on.
  uint64_t Peek(uint64_t pos) const {
    size_t i = size_t(pos >> 3);
    unsigned s = unsigned(pos & 7);
    uint64_t w;
    if (i + 9 <= size_) {
      // Without a branch on s: a byte shifted right by 8 is 0.
      w = binaryutil::Uint64BE(p_ + i);
      return (w << s) | (uint64_t(p_[i + 8]) >> (8 - s));
    }
    w = 0;
    for (size_t k = 0; k < 8; ++k) w = (w << 8) | byte(i + k);
    if (s != 0) w = (w << s) | (byte(i + 8) >> (8 - s));
    return w;
  }

 private:
  uint64_t byte(size_t i) const { return i < size_ ? p_[i] : 0; }

  const uint8_t* p_;
  size_t size_;
};

// Decodes as FloatDecoder does, reading at bit positions instead of through
// a cache. A read that starts at or past the end of the stream is the end
// of input; one that starts inside it and runs past it reads 0 bits there,
// as BitReader does. Inlined into each of the builds below.
[[gnu::always_inline]] inline Error decodeFloats(std::span<const uint8_t> b, std::vector<double>* dst) {
  if (b.size() < kFloatFirstSize) {
    dst->clear();
    return Error();
  }
  uint64_t val = binaryutil::Uint64BE(b.data() + 1);
  if (val == uvnan) {
    dst->clear();
    return Error();
  }

  // The output is written through a pointer into storage sized ahead; it
  // holds at most one value per bit of the stream, plus the first. The
  // storage keeps its old values until overwritten, so that sizing it
  // zero-fills only what it never held.
  size_t cap = std::max<size_t>(dst->capacity(), 64);
  dst->resize(cap);
  double* out = dst->data();
  size_t n = 0;
  auto reserve = [&](uint64_t need) {
    if (need <= cap) return;
    while (cap < need) cap *= 2;
    dst->resize(cap);
    out = dst->data();
  };
  out[n++] = std::bit_cast<double>(val);

  BitPeeker in(b.subspan(kFloatFirstSize));
  const uint64_t total = in.bits();
  uint64_t pos = 0;
  unsigned leading = 0, trailing = 0;
  auto fail = [&](Error err) {
    dst->clear();
    return err;
  };

  // Far from the end of the stream (p + 256 <= total, so that every read
  // here lies inside it; the loop below finishes the last 256 bits with its
  // checks) each value is read with one load at its own bit position. Most
  // values keep the window, so their bit count is known ahead: the next
  // load's place does not wait on this value's bits, and the loads of a run
  // of such values overlap.
  if (total >= 256) {
    const uint64_t pend = total - 256;
    uint64_t p = 0, v = val;
    unsigned lead = 0, trail = 0, width = 64;  // the window: width = 64 - lead - trail
    // A kept window's values are quick when they lie in the 57 bits of one
    // load (2 + width <= 57) and leave their window's bits in place after
    // a right shift by lead - 2 (lead >= 2); mask holds the window's bits.
    bool quick = false;
    unsigned rshift = 0;
    uint64_t mask = ~uint64_t{0};
    size_t k = n;
    // Room is made for what each step writes, not for a margin, so that the
    // storage grows only when the values need it: what lies past the last
    // call's values is zero-filled on every call.
    while (p <= pend) {
      const uint64_t y = in.PeekShort(p);
      if (int64_t(y) < kKeepBelow) {
        if (quick) {
          // A run of values that keep the window, until another form comes,
          // the stream nears its end or the output is full; four at a time
          // while neither is near.
          reserve(k + 1);
          const uint64_t kend = cap - 1, step = 2 + width, msk = mask;
          const unsigned rs = rshift;
          const int64_t pend4 = int64_t(pend - 3 * step), kend4 = int64_t(kend) - 3;
          // The end marker and the bound of kept-window words are compared
          // from registers, not rebuilt for every value.
          uint64_t nan = uvnan;
          int64_t below = kKeepBelow;
          asm("" : "+r"(nan), "+r"(below));
          // One value: false when the next form is not a kept window.
          auto one = [&] {
            const uint64_t x = in.PeekShort(p);
            if (int64_t(x) >= below) return false;
            v ^= (x >> rs) & msk;
            p += step;
            out[k++] = std::bit_cast<double>(v);
            return true;
          };
          for (;;) {
            if (int64_t(p) <= pend4 && int64_t(k) <= kend4) {
              if (!one() || v == nan || !one() || v == nan || !one() || v == nan || !one() || v == nan) break;
            } else {
              if (p > pend || k > kend || !one() || v == nan) break;
            }
          }
          if (v == uvnan) {
            dst->resize(k - 1);
            return Error();
          }
          continue;
        }
        // A window too wide for one load, from two.
        const uint64_t after = (in.PeekInside(p) << 2) | (in.PeekInside(p + 64) >> 62);
        v ^= (after >> (64 - width)) << trail;
        p += 2 + width;
      } else if ((y >> 63) == 0) {
        // The previous value repeats, once for each 0 bit in a row; bit 56
        // is set so that bits past the load are not counted.
        const unsigned zeros = unsigned(std::countl_zero(y | 0x80));
        reserve(k + zeros);
        std::fill_n(out + k, zeros, std::bit_cast<double>(v));
        k += zeros;
        p += zeros;
        continue;
      } else {
        // A new window: 5 bits leading, 6 bits meaningful (0 standing for 64).
        const uint64_t w = in.PeekInside(p);
        const unsigned l = unsigned(w >> 57) & 31;
        const unsigned m = ((unsigned(w >> 51) - 1) & 63) + 1;
        if (l + m > 64) return fail(Wrap(ErrFloatInvalidWindow, badWindowText(l, m, p + 13)));
        lead = l;
        trail = 64 - l - m;
        width = m;
        const uint64_t after = (w << 13) | (in.PeekInside(p + 64) >> 51);
        v ^= (after >> (64 - m)) << trail;
        p += 13 + m;
        quick = m <= 55 && l >= 2;
        rshift = l - 2;
        mask = (~uint64_t{0} >> l) & (~uint64_t{0} << trail);
      }
      if (v == uvnan) {
        dst->resize(k);
        return Error();
      }
      reserve(k + 1);
      out[k++] = std::bit_cast<double>(v);
    }
    pos = p;
    val = v;
    leading = lead;
    trailing = trail;
    n = k;
  }

  for (;;) {
    if (pos >= total) return fail(ErrEOF);
    const uint64_t w = in.Peek(pos);
    if ((w >> 63) == 0) {
      // The previous value repeats, once for each 0 bit in a row.
      uint64_t k = std::min<uint64_t>(w == 0 ? 64 : uint64_t(std::countl_zero(w)), total - pos);
      pos += k;
      reserve(n + k);
      std::fill_n(out + n, k, std::bit_cast<double>(val));
      n += size_t(k);
      continue;
    }
    // A new value: control bits 10 keep the window, 11 open a new one
    // whose counts follow (5 bits leading, 6 bits meaningful). The two
    // cases are merged with selects instead of branches, as the next
    // value's case is rarely predictable.
    const bool fresh = ((w >> 62) & 1) != 0;
    if (pos + (fresh ? 2 : 1) >= total) return fail(ErrEOF);
    const unsigned l = unsigned(w >> 57) & 31;
    unsigned m = unsigned(w >> 51) & 63;
    m = m == 0 ? 64 : m;
    if (fresh && l + m > 64) return fail(Wrap(ErrFloatInvalidWindow, badWindowText(l, m, pos + 13)));
    leading = fresh ? l : leading;
    trailing = fresh ? 64 - l - m : trailing;
    const unsigned header = fresh ? 13 : 2;
    pos += header;
    if (pos >= total) return fail(ErrEOF);
    // 1 to 64 meaningful bits; trailing is below 64. They are mostly in w
    // already, behind the control bits and counts.
    const unsigned mbits = 64 - leading - trailing;
    const uint64_t bits = header + mbits <= 64 ? (w << header) >> (64 - mbits) : in.Peek(pos) >> (64 - mbits);
    pos += mbits;
    val ^= bits << trailing;
    if (val == uvnan) break;
    reserve(n + 1);
    out[n++] = std::bit_cast<double>(val);
  }
  dst->resize(n);
  return Error();
}

// The decoder is a chain of variable shifts; where the processor has the
// shift instructions that take their count in any register, it needs far
// fewer instructions per value.
#if defined(__x86_64__)
__attribute__((target("bmi2"))) Error decodeFloatsShifts(std::span<const uint8_t> b, std::vector<double>* dst) {
  return decodeFloats(b, dst);
}

bool detectShifts() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2");
}
#else
Error decodeFloatsShifts(std::span<const uint8_t> b, std::vector<double>* dst) { return decodeFloats(b, dst); }
bool detectShifts() { return false; }
#endif

const bool kHasShifts = detectShifts();

}  // namespace

namespace detail {

Error FloatArrayDecodeAllBaseline(std::span<const uint8_t> b, std::vector<double>* dst) { return decodeFloats(b, dst); }

}  // namespace detail

Error FloatArrayDecodeAll(std::span<const uint8_t> b, std::vector<double>* dst) {
  return kHasShifts ? decodeFloatsShifts(b, dst) : detail::FloatArrayDecodeAllBaseline(b, dst);
}

}  // namespace vorn::tsm1
