/*
 * Turns integer lists into compact byte sections and back, in a batch form that works on whole
 * arrays and a streaming form that works value by value. Both encoders reduce the values to
 * zig-zagged differences, try run-length first, fall back to raw 8-byte entries when an entry is
 * too large for simple8b, and otherwise pack. Decoding picks a routine from the header's high
 * nibble, then undoes the zig-zag and sums the differences in wrapping unsigned arithmetic. Both
 * encoders overwrite the list they work on.
 */
#include "tsdb/engine/tsm1/int.h"

#include <algorithm>

#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/engine/tsm1/section.h"

namespace vorn::tsm1 {
namespace {

// The streaming and batch decoders share readRLE, so each passes its own texts to make an error
// name the decoder that met it.
constexpr rleErrorTexts kStreamingRLETexts = {
    "IntegerDecoder",
    "IntegerDecoder: not enough data to decode RLE starting value",
    "IntegerDecoder: invalid RLE delta value",
    "IntegerDecoder: invalid RLE repeat value",
};
constexpr rleErrorTexts kBatchRLETexts = {
    "IntegerArrayDecodeAll",
    "IntegerArrayDecodeAll: not enough data to decode RLE starting value",
    "IntegerArrayDecodeAll: invalid RLE delta value",
    "IntegerArrayDecodeAll: invalid RLE repeat value",
};

// Writes the uncompressed section of e[0..n).
void writeUncompressed(const uint64_t* e, size_t n, std::vector<uint8_t>* out) {
  uint8_t* p = sizeOutput(out, 1 + 8 * n);
  p[0] = intUncompressed << 4;
  for (size_t i = 0; i < n; ++i) binaryutil::PutUint64BE(p + 1 + 8 * i, e[i]);
}

// Writes the run-length section of e[0..n), n > 2.
void writeRLE(const uint64_t* e, size_t n, std::vector<uint8_t>* out) {
  // The varints' lengths are not known beforehand, so the buffer gets the largest possible size
  // and is then cut to the length putRLE reports. The count stored is n - 1, the steps after the
  // first value.
  uint8_t* p = sizeOutput(out, maxRLESectionSize);
  out->resize(putRLE(p, intCompressedRLE << 4, e[0], e[1], n - 1));
}

// Writes the packed section of e[0] and the words.
void writePacked(uint64_t first, std::span<const uint64_t> words, std::vector<uint8_t>* out) {
  uint8_t* p = sizeOutput(out, 9 + 8 * words.size());
  p[0] = intCompressedSimple << 4;
  binaryutil::PutUint64BE(p + 1, first);
  for (size_t i = 0; i < words.size(); ++i) binaryutil::PutUint64BE(p + 9 + 8 * i, words[i]);
}

// Packs v[0..r) in place the way the streaming encoder does: selectors 0
// and 1 only while every value still to pack is 1. Returns the words.
Result<std::span<const uint64_t>> packStreaming(uint64_t* v, size_t r) {
  // Every value from lastNonOne + 1 on is 1.
  size_t lastNonOne = r;
  // With no value other than 1, lastNonOne stays at r, which the loop below reads as all ones.
  for (size_t i = r; i > 0; --i) {
    if (v[i - 1] != 1) {
      lastNonOne = i - 1;
      break;
    }
  }
  size_t i = 0;
  size_t j = 0;
  while (i < r) {
    // For 120 ones and then a 2, lastNonOne is 120, so the flag is false at i = 0 and the ones go
    // out as two words of 60 instead of one word of 120.
    const bool allOnes = lastNonOne == r || i > lastNonOne;
    uint64_t word;
    auto taken = simple8b::PackWord(std::span<const uint64_t>(v + i, r - i), allOnes, &word);
    if (!taken) return Fail(taken.error());
    // A word replaces values already packed: j counts words and i the values they took, so the
    // write lands before the next unread value.
    v[j++] = word;
    i += *taken;
  }
  return std::span<const uint64_t>(v, j);
}

// The batch encoder on 64-bit patterns: e in place, from the last value
// down to the second, then e[0].
Error encodeAll(uint64_t* v, size_t n, std::vector<uint8_t>* b) {
  if (n == 0) {
    b->clear();
    return Error();
  }
  // Going downwards keeps v[i - 1] unencoded until v[i] has used it. {5, 7, 9} becomes {10, 4, 4}.
  for (size_t i = n - 1; i > 0; --i) v[i] = ZigZagEncode(int64_t(v[i] - v[i - 1]));
  v[0] = ZigZagEncode(int64_t(v[0]));
  bool equal = true;
  uint64_t max = 0;
  // v[0] is left out of both checks because the run-length and packed forms store it in 8 bytes of
  // its own, whatever its size.
  for (size_t i = 1; i < n; ++i) {
    equal = equal && v[i] == v[1];
    max = std::max(max, v[i]);
  }
  // Tested before the range check, so equal steps of any size can form a run. Runs beyond
  // maxRunLength must not be written this way, since readRLE rejects them.
  if (n > 2 && equal && n <= maxRunLength) {
    writeRLE(v, n, b);
    return Error();
  }
  if (max > simple8b::MaxValue) {
    writeUncompressed(v, n, b);
    return Error();
  }
  auto words = simple8b::EncodeAll(std::span<uint64_t>(v + 1, n - 1));
  if (!words) return words.error();
  writePacked(v[0], *words, b);
  return Error();
}

// ---- Batch decoders, one per form; T is int64_t or uint64_t --------------

template <typename T>
using integerBatchDecoder = Error (*)(std::span<const uint8_t> b, std::vector<T>* dst);

// The language lets an int64_t be accessed as uint64_t, so one set of loops serves both types and
// sums wrap without signed overflow.
template <typename T>
uint64_t* output(std::vector<T>* dst, size_t n) {
  return reinterpret_cast<uint64_t*>(sizeOutput(dst, n));
}

// Needs a non-empty b, which decodeAll ensures. A lone header gives count 0 and an empty result
// without error.
template <typename T>
Error integerBatchDecodeAllUncompressed(std::span<const uint8_t> b, std::vector<T>* dst) {
  if ((b.size() - 1) % 8 != 0) return Errorf("IntegerArrayDecodeAll: expected multiple of 8 bytes");
  const size_t count = (b.size() - 1) / 8;
  uint64_t* out = output(dst, count);
  const uint8_t* p = b.data() + 1;
  uint64_t prev = 0;
  for (size_t i = 0; i < count; ++i) {
    prev += uint64_t(ZigZagDecode(binaryutil::Uint64BE(p + 8 * i)));
    out[i] = prev;
  }
  return Error();
}

template <typename T>
Error integerBatchDecodeAllSimple(std::span<const uint8_t> b, std::vector<T>* dst) {
  // The header and the first value take 9 bytes; subspan(9) below depends on this check.
  if (b.size() < 9) return Errorf("IntegerArrayDecodeAll: not enough data to decode packed value");
  auto words = b.subspan(9);
  // Counting the values first lets the output be sized once, before anything is unpacked.
  auto counted = simple8b::CountBytes(words);
  if (!counted) return counted.error();
  // A local count: the loop below stores through a uint64_t pointer, which
  // could otherwise alias the count and force a reload per value.
  const size_t values = *counted;
  uint64_t* out = output(dst, 1 + values);
  const uint64_t first = uint64_t(ZigZagDecode(binaryutil::Uint64BE(b.data() + 1)));
  out[0] = first;
  // The deltas are zigzag-decoded and summed as they are unpacked.
  auto got = simple8b::DecodeSumsBigEndian(std::span<uint64_t>(out + 1, values), words, first, 1, true);
  if (!got) return got.error();
  if (*got != values) {
    return Errorf("IntegerArrayDecodeAll: unexpected number of values decoded; got={}, exp={}", *got, values);
  }
  return Error();
}

template <typename T>
Error integerBatchDecodeAllRLE(std::span<const uint8_t> b, std::vector<T>* dst) {
  rleFields f;
  if (Error err = readRLE(b.subspan(1), 1, kBatchRLETexts, &f)) return err;
  // The stored count leaves out the first value: first 5, step 2 and count 2 give 5, 7, 9.
  const size_t count = size_t(f.count) + 1;
  uint64_t* out = output(dst, count);
  const uint64_t first = uint64_t(ZigZagDecode(f.first));
  const uint64_t delta = uint64_t(ZigZagDecode(f.delta));
  if (delta == 0) {
    std::fill_n(out, count, first);
  } else {
    fillRun(out, count, first, delta);
  }
  return Error();
}

template <typename T>
Error integerBatchDecodeAllInvalid(std::span<const uint8_t> b, std::vector<T>*) {
  return Errorf("unknown encoding {}", b[0] >> 4);
}

// Indexed by the form, every unknown form mapping to the last entry.
template <typename T>
constexpr std::array<integerBatchDecoder<T>, 4> integerBatchDecoderFunc = {
    integerBatchDecodeAllUncompressed<T>,
    integerBatchDecodeAllSimple<T>,
    integerBatchDecodeAllRLE<T>,
    integerBatchDecodeAllInvalid<T>,
};

template <typename T>
Error decodeAll(std::span<const uint8_t> b, std::vector<T>* dst) {
  if (b.empty()) {
    dst->clear();
    return Error();
  }
  const size_t form = b[0] >> 4;
  Error err = integerBatchDecoderFunc<T>[form < 3 ? form : 3](b, dst);
  // A decoder may have sized and partly filled dst before failing, so it is emptied here for all
  // forms.
  if (err) dst->clear();
  return err;
}

}  // namespace

// ---- Streaming encoder ----------------------------------------------------

std::unique_ptr<IntegerEncoder> NewIntegerEncoder(size_t sz) { return std::make_unique<IntegerEncoder>(sz); }

Result<std::vector<uint8_t>> IntegerEncoder::Bytes() {
  std::vector<uint8_t> out;
  const size_t n = values_.size();
  if (n == 0) return out;
  uint64_t* e = values_.data();
  if (rle_ && n > 2 && n <= maxRunLength) {
    writeRLE(e, n, &out);
    return out;
  }
  // Unlike encodeAll, this test includes e[0]. A first value of 2^60 has the entry 2^61 and makes
  // the section uncompressed, even if each later step is small.
  if (std::any_of(e, e + n, [](uint64_t x) { return x > simple8b::MaxValue; })) {
    writeUncompressed(e, n, &out);
    return out;
  }
  // Packing starts at e + 1, so e[0] is still intact for writePacked.
  auto words = packStreaming(e + 1, n - 1);
  if (!words) return Fail(words.error());
  writePacked(e[0], *words, &out);
  return out;
}

// ---- Streaming decoder ----------------------------------------------------

void IntegerDecoder::SetBytes(std::span<const uint8_t> b) {
  // With only a header, bytes_ is empty and Next ends at once without an error, whatever the form.
  bytes_ = b.empty() ? b : b.subspan(1);
  encoding_ = b.empty() ? intUncompressed : uint8_t(b[0] >> 4);
  i_ = n_ = 0;
  prev_ = 0;
  rleFirst_ = rleDelta_ = 0;
  first_ = true;
  err_ = vorn::Error();
}

// Loads the next chunk for Next, which calls it with bytes left. On an error it returns before
// bytes_ is advanced, and err_ stops further calls to Next.
void IntegerDecoder::readChunk() {
  switch (encoding_) {
    case intUncompressed:
      if (bytes_.size() < 8) {
        err_ = Errorf("IntegerDecoder: not enough data to decode uncompressed value");
        return;
      }
      values_[0] = binaryutil::Uint64BE(bytes_.data());
      n_ = 1;
      break;
    case intCompressedSimple: {
      if (bytes_.size() < 8) {
        err_ = Errorf("IntegerDecoder: not enough data to decode packed value");
        return;
      }
      const uint64_t w = binaryutil::Uint64BE(bytes_.data());
      // The first 8 bytes of a packed section are e[0] itself, not a simple8b word, so they must
      // not go through Decode.
      if (first_) {
        values_[0] = w;
        n_ = 1;
        first_ = false;
      } else {
        n_ = uint64_t(simple8b::Decode(values_, w));
      }
      break;
    }
    case intCompressedRLE: {
      rleFields f;
      if ((err_ = readRLE(bytes_, 1, kStreamingRLETexts, &f))) return;
      rleFirst_ = f.first;
      rleDelta_ = f.delta;
      // Read computes each value of the run from i_, so the whole run is one chunk. Emptying
      // bytes_ makes Next stop after it and ignores any bytes behind the count.
      n_ = f.count + 1;
      i_ = 0;
      bytes_ = {};
      return;
    }
    default:
      err_ = Errorf("unknown encoding {}", encoding_);
      return;
  }
  i_ = 0;
  bytes_ = bytes_.subspan(8);
}

// ---- Batch form -------------------------------------------------------------

Error IntegerArrayEncodeAll(std::span<int64_t> src, std::vector<uint8_t>* b) {
  return encodeAll(reinterpret_cast<uint64_t*>(src.data()), src.size(), b);
}

// Differences wrap, so going from 0 to 2^64 - 1 is a step of -1 and is coded as 1.
Error UnsignedArrayEncodeAll(std::span<uint64_t> src, std::vector<uint8_t>* b) {
  return encodeAll(src.data(), src.size(), b);
}

Error IntegerArrayDecodeAll(std::span<const uint8_t> b, std::vector<int64_t>* dst) { return decodeAll(b, dst); }

Error UnsignedArrayDecodeAll(std::span<const uint8_t> b, std::vector<uint64_t>* dst) { return decodeAll(b, dst); }

}  // namespace vorn::tsm1
