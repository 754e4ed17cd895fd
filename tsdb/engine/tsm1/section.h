// Helpers shared by the timestamp and integer sections.
//
// A run-length section is: header byte, the first value (8 bytes
// big-endian), the step as an unsigned LEB128 varint, then the count as an
// unsigned LEB128 varint.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/errors/error.h"

namespace vorn::tsm1 {

// The most values a run-length section may announce. The count is not
// bounded by the section's size, so a damaged count could otherwise ask a
// decoder for any amount of memory; real blocks hold far fewer points. The
// encoders write longer runs in another form, so every section they write
// stays readable.
inline constexpr uint64_t maxRunLength = uint64_t{1} << 24;

// The fields of a run-length section.
struct rleFields {
  uint64_t first = 0;
  uint64_t delta = 0;
  uint64_t count = 0;
};

// The messages of one decoder for the failures of a run-length section.
struct rleErrorTexts {
  const char* who;         // names the decoder in the message of a too long run
  const char* shortFirst;  // fewer than 8 bytes for the first value
  const char* badDelta;    // the step varint is missing or beyond 64 bits
  const char* badCount;    // the count varint is missing or beyond 64 bits
};

// Reads the fields of a run-length section from b, the bytes after its
// header byte. The count plus `extra` is the number of values the section
// holds; above maxRunLength the section is refused.
inline Error readRLE(std::span<const uint8_t> b, uint64_t extra, const rleErrorTexts& texts, rleFields* out) {
  if (b.size() < 8) return NewError(texts.shortFirst);
  out->first = binaryutil::Uint64BE(b.data());
  size_t pos = 8;
  int n = binaryutil::Uvarint(b.data() + pos, b.size() - pos, &out->delta);
  if (n <= 0) return NewError(texts.badDelta);
  pos += size_t(n);
  n = binaryutil::Uvarint(b.data() + pos, b.size() - pos, &out->count);
  if (n <= 0) return NewError(texts.badCount);
  if (out->count > maxRunLength - extra) {
    // The number of values, unless adding extra would wrap.
    const uint64_t values = out->count + extra < out->count ? out->count : out->count + extra;
    return Errorf("{}: run length {} exceeds the limit of {} values", texts.who, values, maxRunLength);
  }
  return Error();
}

// Writes a run-length section at p (room for 29 bytes); returns its length.
inline size_t putRLE(uint8_t* p, uint8_t header, uint64_t first, uint64_t delta, uint64_t count) {
  p[0] = header;
  binaryutil::PutUint64BE(p + 1, first);
  size_t n = 9;
  n += size_t(binaryutil::PutUvarint(p + n, delta));
  n += size_t(binaryutil::PutUvarint(p + n, count));
  return n;
}

// The longest run-length section.
inline constexpr size_t maxRLESectionSize = 1 + 8 + 10 + 10;

// Sizes *dst to n entries for a decoder or encoder to fill, reusing its
// storage when its capacity holds n; otherwise new storage is taken without
// copying the old entries. Returns the first entry.
template <typename T>
T* sizeOutput(std::vector<T>* dst, size_t n) {
  if (n > dst->capacity()) dst->clear();
  dst->resize(n);
  return dst->data();
}

// Fills out[0..n) with first, first + delta, first + 2 delta ... in
// wrapping arithmetic. The plain induction loop is left for the compiler to
// vectorize: g++ 12 at -O3 miscompiles the same fill written with four
// interleaved running sums (lanes three and four repeat lanes one and two).
inline void fillRun(uint64_t* out, size_t n, uint64_t first, uint64_t delta) {
  uint64_t v = first;
  for (size_t i = 0; i < n; ++i, v += delta) out[i] = v;
}

}  // namespace vorn::tsm1
