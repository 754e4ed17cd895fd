// Fixed-width and variable-length integers, and a bounds-checked reader.
//
// Fixed-width integers on disk are big-endian unless a format says otherwise
// (the little-endian helpers serve the Roaring format). Variable-length
// integers are unsigned LEB128, at most 10 bytes for 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace vorn::binaryutil {

// Bytes of x in unsigned LEB128 form: 1 for x < 128, one more for each
// further 7 bits, at most 10.
constexpr int UvarintSize(uint64_t x) {
  int n = 1;
  while (x >= 0x80) {
    x >>= 7;
    ++n;
  }
  return n;
}

// The input ended before a value was complete.
inline const Error& ErrShortBuffer = ErrUnexpectedEOF;
// A variable-length integer does not fit in 64 bits.
inline const Error ErrOverflow = NewError("varint overflows a 64-bit integer");

// ---- Encoding ------------------------------------------------------------

inline void PutUint16BE(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void PutUint32BE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void PutUint64BE(uint8_t* p, uint64_t v) {
  PutUint32BE(p, uint32_t(v >> 32));
  PutUint32BE(p + 4, uint32_t(v));
}
inline uint16_t Uint16BE(const uint8_t* p) { return uint16_t((uint16_t(p[0]) << 8) | p[1]); }
inline uint32_t Uint32BE(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t Uint64BE(const uint8_t* p) { return (uint64_t(Uint32BE(p)) << 32) | Uint32BE(p + 4); }

inline void PutUint16LE(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutUint32LE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutUint64LE(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t Uint16LE(const uint8_t* p) { return uint16_t(p[0] | (uint16_t(p[1]) << 8)); }
inline uint32_t Uint32LE(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t Uint64LE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Writes x in LEB128 form at p (room for 10 bytes); returns the byte count.
inline int PutUvarint(uint8_t* p, uint64_t x) {
  int i = 0;
  while (x >= 0x80) {
    p[i++] = uint8_t(x) | 0x80;
    x >>= 7;
  }
  p[i++] = uint8_t(x);
  return i;
}

// Appending forms, for building a byte string.
inline void AppendUint16BE(std::string* s, uint16_t v) {
  uint8_t b[2];
  PutUint16BE(b, v);
  s->append(reinterpret_cast<const char*>(b), 2);
}
inline void AppendUint32BE(std::string* s, uint32_t v) {
  uint8_t b[4];
  PutUint32BE(b, v);
  s->append(reinterpret_cast<const char*>(b), 4);
}
inline void AppendUint64BE(std::string* s, uint64_t v) {
  uint8_t b[8];
  PutUint64BE(b, v);
  s->append(reinterpret_cast<const char*>(b), 8);
}
inline void AppendUvarint(std::string* s, uint64_t x) {
  uint8_t b[10];
  int n = PutUvarint(b, x);
  s->append(reinterpret_cast<const char*>(b), size_t(n));
}

// Decodes a LEB128 integer from [p, p+n). Returns the bytes used, 0 when the
// input ends first, or -1 when the value overflows 64 bits.
inline int Uvarint(const uint8_t* p, size_t n, uint64_t* out) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < n && i < 10; ++i) {
    uint8_t b = p[i];
    if (b < 0x80) {
      if (i == 9 && b > 1) return -1;
      *out = x | (uint64_t(b) << shift);
      return int(i + 1);
    }
    x |= uint64_t(b & 0x7f) << shift;
    shift += 7;
  }
  if (n >= 10) return -1;
  return 0;
}

// ---- Reader ----------------------------------------------------------------

// Reads integers and slices from a span of bytes, never outside it. Every
// read that would run past the end fails with ErrShortBuffer and leaves the
// position unchanged. The span must outlive the reader and every slice it
// hands out.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  Reader(const void* p, size_t n) : data_(static_cast<const uint8_t*>(p), n) {}
  explicit Reader(std::string_view s) : data_(reinterpret_cast<const uint8_t*>(s.data()), s.size()) {}

  size_t offset() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  size_t size() const { return data_.size(); }
  bool empty() const { return pos_ == data_.size(); }
  const uint8_t* current() const { return data_.data() + pos_; }

  Result<uint8_t> U8() {
    if (remaining() < 1) return Fail(ErrShortBuffer);
    return data_[pos_++];
  }
  Result<uint16_t> U16BE() { return Fixed<uint16_t>(2, Uint16BE); }
  Result<uint32_t> U32BE() { return Fixed<uint32_t>(4, Uint32BE); }

  Result<uint64_t> Uvarint() {
    uint64_t v = 0;
    int n = binaryutil::Uvarint(current(), remaining(), &v);
    if (n == 0) return Fail(ErrShortBuffer);
    if (n < 0) return Fail(ErrOverflow);
    pos_ += size_t(n);
    return v;
  }

  // The next n bytes as a view into the span.
  Result<std::span<const uint8_t>> Bytes(size_t n) {
    if (remaining() < n) return Fail(ErrShortBuffer);
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  Result<std::string_view> String(size_t n) {
    auto b = Bytes(n);
    if (!b) return Fail(b.error());
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  }

  Error Skip(size_t n) {
    if (remaining() < n) return ErrShortBuffer;
    pos_ += n;
    return Error();
  }
  // Moves to an absolute offset within the span.
  Error Seek(size_t off) {
    if (off > data_.size()) return ErrShortBuffer;
    pos_ = off;
    return Error();
  }

 private:
  template <typename T, typename F>
  Result<T> Fixed(size_t n, F decode) {
    if (remaining() < n) return Fail(ErrShortBuffer);
    T v = decode(data_.data() + pos_);
    pos_ += n;
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace vorn::binaryutil
