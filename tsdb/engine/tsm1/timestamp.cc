/*
 * Turns int64 timestamps into byte sections and back, keeping the first timestamp and then the
 * differences between neighbours. planTimes picks the section form and a decimal divisor for both
 * the streaming and the batch encoder; they become the high and low nibble of the header byte,
 * from which the decoders choose their path. Differences are taken and summed as unsigned numbers
 * modulo 2^64, so timestamps that run backwards wrap on encoding and wrap back on decoding. Both
 * encoders work in place and overwrite the timestamps they are given.
 */
#include "tsdb/engine/tsm1/timestamp.h"

#include <array>

#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/engine/tsm1/section.h"

namespace vorn::tsm1 {
namespace {

// 10^k for every low nibble; the encoders write k up to 12, the decoders
// accept up to 15.
constexpr std::array<uint64_t, 16> kPow10 = [] {
  std::array<uint64_t, 16> p{};
  p[0] = 1;
  // The largest entry, 10^15, is well within 64 bits.
  for (size_t k = 1; k < p.size(); ++k) p[k] = p[k - 1] * 10;
  return p;
}();

constexpr int kMaxExponent = 12;

// The section form and scaling chosen for n >= 1 timestamps whose deltas
// are d[1..n-1].
struct timePlan {
  uint8_t form;
  // Between 0 and 12, so it fits the header's low nibble; raw sections keep 0 because their deltas
  // are stored unscaled.
  int k;  // the divisor is 10^k
};

// Turns t[0..n) into t[0] followed by the deltas, in place, and chooses the
// form: run-length when all deltas are equal (n >= 2) and the run is short
// enough to read back, packed when every delta is below 2^60, else raw. The
// divisor is the largest power of ten up to 10^12 dividing every delta.
timePlan planTimes(uint64_t* t, size_t n) {
  // Runs from the back so that t[i - 1] is still a timestamp when it is subtracted. An n of 0
  // would wrap n - 1, which is why the callers handle empty input first.
  for (size_t i = n - 1; i > 0; --i) t[i] -= t[i - 1];
  uint64_t max = 0;
  bool equal = true;
  int k = kMaxExponent;
  for (size_t i = 1; i < n; ++i) {
    const uint64_t d = t[i];
    if (d > max) max = d;
    // k only goes down, so it ends at a power that divides every delta seen. Deltas 3000 and 4500
    // take it from 12 to 3 and then to 2: the divisor is 100 and the scaled deltas are 30 and 45.
    // A zero delta leaves k as it is.
    equal = equal && d == t[1];
    while (k > 0 && d % kPow10[size_t(k)] != 0) --k;
  }
  // Run-length comes first because it puts no limit on the delta: two timestamps 10 and 5 give one
  // wrapped delta near 2^64, which still counts as a run. The packed test uses the unscaled
  // maximum, so a larger delta goes raw even if division would make it fit. A single timestamp has
  // no deltas and ends up packed with k = 12 and no words.
  if (n >= 2 && equal && n <= maxRunLength) return {timeCompressedRLE, k};
  if (max <= simple8b::MaxValue) return {timeCompressedPackedSimple, k};
  return {timeUncompressed, 0};
}

// Writes the raw or run-length section of the planned timestamps d[0..n).
void writeUnpacked(const timePlan& plan, const uint64_t* d, size_t n, std::vector<uint8_t>* out) {
  if (plan.form == timeCompressedRLE) {
    uint8_t* p = sizeOutput(out, maxRLESectionSize);
    // The output is first sized for the longest run-length section, then cut to the length putRLE
    // returns. Reading d[1] relies on planTimes choosing this form only for n >= 2.
    out->resize(putRLE(p, uint8_t(timeCompressedRLE << 4 | plan.k), d[0], d[1] / kPow10[size_t(plan.k)], n));
    return;
  }
  uint8_t* p = sizeOutput(out, 1 + 8 * n);
  p[0] = timeUncompressed << 4;
  for (size_t i = 0; i < n; ++i) binaryutil::PutUint64BE(p + 1 + 8 * i, d[i]);
}

// Writes header, first timestamp and words of a packed section.
void writePacked(const timePlan& plan, uint64_t first, std::span<const uint8_t> words, std::vector<uint8_t>* out) {
  uint8_t* p = sizeOutput(out, 9 + words.size());
  p[0] = uint8_t(timeCompressedPackedSimple << 4 | plan.k);
  binaryutil::PutUint64BE(p + 1, first);
  // There are no words when the section holds a single timestamp; it is then just these 9 bytes.
  if (!words.empty()) std::copy(words.begin(), words.end(), p + 9);
}

// Fills out[0..count) from the big-endian running deltas at p.
void sumRaw(const uint8_t* p, size_t count, uint64_t* out) {
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    // The first stored value is the first timestamp itself, so a sum starting at 0 restores it
    // without a special case.
    sum += binaryutil::Uint64BE(p + 8 * i);
    out[i] = sum;
  }
}

// Fills out[0..1+values) from the first timestamp and the words holding
// `values` scaled deltas.
Error unpackTimes(std::span<const uint8_t> words, uint64_t first, uint64_t div, uint64_t* out, size_t values,
                  const char* who) {
  out[0] = first;
  // The deltas are scaled and summed as they are unpacked.
  auto got = simple8b::DecodeSumsBigEndian(std::span<uint64_t>(out + 1, values), words, first, div, false);
  if (!got) return got.error();
  if (*got != values) {
    return Errorf("{}: unexpected number of values decoded; got={}, exp={}", who, *got, values);
  }
  return Error();
}

constexpr rleErrorTexts kStreamingRLETexts = {
    "TimeDecoder",
    "TimeDecoder: not enough data for initial RLE timestamp",
    "TimeDecoder: invalid run length in decodeRLE",
    "TimeDecoder: invalid repeat value in decodeRLE",
};
constexpr rleErrorTexts kBatchRLETexts = {
    "TimeArrayDecodeAll",
    "TimeArrayDecodeAll: not enough data to decode RLE starting value",
    "TimeArrayDecodeAll: invalid run length in decodeRLE",
    "TimeDecoder: invalid repeat value in decodeRLE",
};

// The mask keeps the index within the 16 entries whatever the header byte is.
uint64_t divisorOf(uint8_t header) { return kPow10[header & 0x0F]; }

// ---- Batch decoders, one per form --------------------------------------

using timeBatchDecoder = Error (*)(std::span<const uint8_t> b, std::vector<int64_t>* dst);

// C++ allows an int64_t to be accessed as uint64_t, so no copy is needed, and unsigned sums wrap
// where signed ones would be undefined on overflow.
uint64_t* asUnsigned(int64_t* p) { return reinterpret_cast<uint64_t*>(p); }

Error timeBatchDecodeAllUncompressed(std::span<const uint8_t> b, std::vector<int64_t>* dst) {
  // b holds at least the header, since TimeArrayDecodeAll returns early on empty input; otherwise
  // size() - 1 would wrap. A header alone decodes to no timestamps.
  if ((b.size() - 1) % 8 != 0) return Errorf("TimeArrayDecodeAll: expected multiple of 8 bytes");
  const size_t count = (b.size() - 1) / 8;
  sumRaw(b.data() + 1, count, asUnsigned(sizeOutput(dst, count)));
  return Error();
}

Error timeBatchDecodeAllSimple(std::span<const uint8_t> b, std::vector<int64_t>* dst) {
  if (b.size() < 9) return Errorf("TimeArrayDecodeAll: not enough data to decode packed timestamps");
  auto words = b.subspan(9);
  // The words are counted before unpacking so that the output can be sized exactly, with one extra
  // place for the first timestamp.
  auto values = simple8b::CountBytes(words);
  if (!values) return values.error();
  uint64_t* out = asUnsigned(sizeOutput(dst, 1 + *values));
  return unpackTimes(words, binaryutil::Uint64BE(b.data() + 1), divisorOf(b[0]), out, *values,
                     "TimeArrayDecodeAll");
}

Error timeBatchDecodeAllRLE(std::span<const uint8_t> b, std::vector<int64_t>* dst) {
  rleFields f;
  if (Error err = readRLE(b.subspan(1), 0, kBatchRLETexts, &f)) return err;
  // The product wraps modulo 2^64, which restores a negative step exactly.
  const uint64_t delta = f.delta * divisorOf(b[0]);
  uint64_t* out = asUnsigned(sizeOutput(dst, size_t(f.count)));
  fillRun(out, size_t(f.count), f.first, delta);
  return Error();
}

Error timeBatchDecodeAllInvalid(std::span<const uint8_t> b, std::vector<int64_t>*) {
  return Errorf("unknown encoding {}", b[0] >> 4);
}

// Indexed by the form, every unknown form mapping to the last entry.
constexpr std::array<timeBatchDecoder, 4> timeBatchDecoderFunc = {
    timeBatchDecodeAllUncompressed,
    timeBatchDecodeAllSimple,
    timeBatchDecodeAllRLE,
    timeBatchDecodeAllInvalid,
};

}  // namespace

// ---- Streaming encoder ----------------------------------------------------

std::unique_ptr<encoder> NewTimeEncoder(size_t sz) { return std::make_unique<encoder>(sz); }

void encoder::Reset() {
  ts_.clear();
  bytes_.clear();
  enc_.Reset();
}

// Call this once after the last write, then Reset before starting another series: planTimes
// replaces ts_ with deltas, and a second call would take deltas of those. The returned span points
// into bytes_, so it holds only until the encoder next changes that buffer or is destroyed.
Result<std::span<const uint8_t>> encoder::Bytes() {
  const size_t n = ts_.size();
  if (n == 0) {
    bytes_.clear();
    return std::span<const uint8_t>(bytes_);
  }
  const timePlan plan = planTimes(ts_.data(), n);
  if (plan.form != timeCompressedPackedSimple) {
    writeUnpacked(plan, ts_.data(), n, &bytes_);
    return std::span<const uint8_t>(bytes_);
  }
  enc_.Reset();
  const uint64_t div = kPow10[size_t(plan.k)];
  // Starts at 1 because the first timestamp goes into the section whole, outside the packed words.
  for (size_t i = 1; i < n; ++i) {
    if (Error err = enc_.Write(ts_[i] / div)) return Fail(err);
  }
  auto words = enc_.Bytes();
  if (!words) return Fail(words.error());
  writePacked(plan, ts_[0], *words, &bytes_);
  return std::span<const uint8_t>(bytes_);
}

// ---- Streaming decoder ----------------------------------------------------

void TimeDecoder::Init(std::span<const uint8_t> b) {
  v_ = 0;
  i_ = 0;
  n_ = 0;
  rleDelta_ = 0;
  ts_.clear();
  err_ = vorn::Error();
  encoding_ = timeUncompressed;
  if (b.empty()) return;
  encoding_ = b[0] >> 4;
  switch (encoding_) {
    case timeUncompressed: {
      // Integer division drops trailing bytes that do not fill a timestamp: a section of 20 bytes
      // gives 2. The batch decoder reports an error for the same input.
      const size_t count = (b.size() - 1) / 8;
      ts_.resize(count);
      sumRaw(b.data() + 1, count, ts_.data());
      return;
    }
    case timeCompressedPackedSimple: {
      if (b.size() < 9) {
        err_ = Errorf("TimeDecoder: not enough data to decode packed timestamps");
        return;
      }
      // A partial word at the end is ignored.
      auto words = b.subspan(9, (b.size() - 9) / 8 * 8);
      const size_t values = *simple8b::CountBytes(words);
      ts_.resize(1 + values);
      err_ = unpackTimes(words, binaryutil::Uint64BE(b.data() + 1), divisorOf(b[0]), ts_.data(), values,
                         "TimeDecoder");
      // Unpacking may have filled part of ts_ before failing, so the values are dropped along with
      // the error.
      if (err_) ts_.clear();
      return;
    }
    case timeCompressedRLE: {
      rleFields f;
      if ((err_ = readRLE(b.subspan(1), 0, kStreamingRLETexts, &f))) return;
      rleDelta_ = f.delta * divisorOf(b[0]);
      // Starts one step before the run, with i_ at -1 to match: for a first timestamp of 1000 and
      // a delta of 60, v_ is 940 and one step gives 1000.
      v_ = int64_t(f.first - rleDelta_);
      i_ = -1;
      n_ = int64_t(f.count);
      return;
    }
    default:
      err_ = Errorf("unknown encoding: {}", encoding_);
      return;
  }
}

// Works from the section's length, its packed words or its run fields, without computing
// timestamps. Errors are not reported: an unknown form, a short packed section or an unreadable
// run counts as 0.
size_t CountTimestamps(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  switch (b[0] >> 4) {
    case timeUncompressed:
      return (b.size() - 1) / 8;
    case timeCompressedPackedSimple: {
      if (b.size() < 9) return 0;
      auto values = simple8b::CountBytes(b.subspan(9));
      // If the words cannot be counted, the first timestamp alone is counted.
      return 1 + (values ? *values : 0);
    }
    case timeCompressedRLE: {
      rleFields f;
      return readRLE(b.subspan(1), 0, kStreamingRLETexts, &f) ? 0 : size_t(f.count);
    }
    default:
      return 0;
  }
}

// ---- Batch form -------------------------------------------------------------

Error TimeArrayEncodeAll(std::span<int64_t> src, std::vector<uint8_t>* b) {
  const size_t n = src.size();
  if (n == 0) {
    b->clear();
    return Error();
  }
  uint64_t* d = asUnsigned(src.data());
  const timePlan plan = planTimes(d, n);
  if (plan.form != timeCompressedPackedSimple) {
    writeUnpacked(plan, d, n, b);
    return Error();
  }
  // Scaling waits until the form is known, because the raw form needs the deltas undivided and
  // writeUnpacked scales the run's delta itself.
  if (const uint64_t div = kPow10[size_t(plan.k)]; div > 1) {
    for (size_t i = 1; i < n; ++i) d[i] /= div;
  }
  auto words = simple8b::EncodeAll(std::span<uint64_t>(d + 1, n - 1));
  // On this failure b has not been touched yet and keeps its earlier contents.
  if (!words) return words.error();
  uint8_t* p = sizeOutput(b, 9 + 8 * words->size());
  p[0] = uint8_t(timeCompressedPackedSimple << 4 | plan.k);
  binaryutil::PutUint64BE(p + 1, d[0]);
  for (size_t i = 0; i < words->size(); ++i) binaryutil::PutUint64BE(p + 9 + 8 * i, (*words)[i]);
  return Error();
}

Error TimeArrayDecodeAll(std::span<const uint8_t> b, std::vector<int64_t>* dst) {
  if (b.empty()) {
    dst->clear();
    return Error();
  }
  const size_t form = b[0] >> 4;
  // Header 0x52 has form 5, which is sent to entry 3 and reported as unknown encoding 5.
  Error err = timeBatchDecoderFunc[form < 3 ? form : 3](b, dst);
  // The decoders size dst before they have finished checking, so a failure could otherwise leave
  // partial values in it.
  if (err) dst->clear();
  return err;
}

}  // namespace vorn::tsm1
