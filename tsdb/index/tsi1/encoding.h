// The integer writers and the validating variable-length integer reader
// shared by every TSI file format, and the assertion that guards the
// invariants of the partition.
//
// Fixed-width integers are big-endian; variable-length integers are
// unsigned LEB128 of 1 to 10 bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/bufio/bufio.h"
#include "pkg/errors/error.h"
#include "pkg/errors/panic.h"

namespace vorn::tsi1 {

// The input ended in the middle of a value.
inline const Error ErrShortBuffer = NewError("short buffer");

// Each writer writes to w, adds the number of bytes w accepted to *n (also
// when w fails) and returns w's error.
Error writeTo(bufio::WriteSink& w, std::span<const uint8_t> p, int64_t* n);
inline Error writeTo(bufio::WriteSink& w, std::string_view p, int64_t* n) {
  return writeTo(w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size()), n);
}
Error writeUint8To(bufio::WriteSink& w, uint8_t v, int64_t* n);
Error writeUint16To(bufio::WriteSink& w, uint16_t v, int64_t* n);
Error writeUint64To(bufio::WriteSink& w, uint64_t v, int64_t* n);
Error writeUvarintTo(bufio::WriteSink& w, uint64_t v, int64_t* n);

// Reads one unsigned LEB128 value from the front of data into *value and the
// number of bytes it took into *n (1 to 10). An empty input or one that ends
// before the last byte of the value gives ErrShortBuffer; a value that does
// not fit in 64 bits gives an overflow error naming the negative count of
// the bytes read. *value and *n are 0 after an error.
Error uvarint(std::span<const uint8_t> data, uint64_t* value, int* n);

// Reads the uvarint at the front of *data and drops it.
inline Error readUvarint(std::span<const uint8_t>* data, uint64_t* v) {
  int n = 0;
  if (Error err = uvarint(*data, v, &n)) return err;
  *data = data->subspan(size_t(n));
  return Error();
}

// Reads a uvarint length and that many bytes from the front of *data;
// ErrShortBuffer when fewer remain.
inline Error readBytes(std::span<const uint8_t>* data, std::span<const uint8_t>* out) {
  uint64_t len = 0;
  if (Error err = readUvarint(data, &len)) return err;
  if (len > data->size()) return ErrShortBuffer;
  *out = data->first(size_t(len));
  *data = data->subspan(size_t(len));
  return Error();
}

// Whether [off, off + size) lies inside n bytes.
inline bool inside(uint64_t off, uint64_t size, uint64_t n) { return off <= n && size <= n - off; }

// Reads the next series ID of older-form series data (ascending IDs as
// uvarint differences, the first from 0) from the front of *data into
// *id, which holds the ID before it (0 before the first). The IDs ascend
// strictly and fit in a series-ID set: a difference of 0, or an ID above
// tsdb::MaxSeriesID (refused with its own text), is damage, as is a
// uvarint that does not decode.
Error nextSeriesID(std::span<const uint8_t>* data, uint64_t* id);

// The error of older-form series data that holds n IDs where its element
// counts `count`.
Error seriesCountMismatch(uint64_t n, uint64_t count);

// Calls f with each series ID of older-form series data that its element
// counts `count` IDs in; an error of nextSeriesID, a number of IDs other
// than count, or f's error ends the walk and is returned.
template <typename F>
Error forEachDelta(std::span<const uint8_t> data, uint64_t count, F&& f) {
  uint64_t id = 0, n = 0;
  while (!data.empty()) {
    if (Error err = nextSeriesID(&data, &id)) return err;
    ++n;
    if (Error err = f(id)) return err;
  }
  if (n != count) return seriesCountMismatch(n, count);
  return Error();
}

// Stops the program with "assert failed: " and the formatted message when
// cond is false. For internal invariants only: no input reaches it.
template <typename... Args>
void Assert(bool cond, fmt::format_string<Args...> f, Args&&... args) {
  if (!cond) Panic("assert failed: " + fmt::format(f, std::forward<Args>(args)...));
}

// Byte-string views of unsigned bytes.
inline std::string_view AsString(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace vorn::tsi1
