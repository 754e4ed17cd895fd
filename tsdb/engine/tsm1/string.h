// Value sections of string blocks.
//
// Section layout: a header byte 0x10 (form 1, stringCompressedSnappy, in
// the high nibble), then one Snappy block (the block format, not the framed
// stream) holding the data D: for each string in order, its length in bytes
// as an unsigned LEB128 varint, then its bytes. The number of strings is
// not stored. A Snappy block describes at most 4294967295 bytes, and the
// compressor needs 32 + s + s / 6 bytes of room for s bytes of input, which
// must stay within the same limit.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/errors/error.h"

namespace vorn::tsm1 {

// Form of a string section (high nibble of its header byte).
inline constexpr uint8_t stringCompressedSnappy = 1;

inline const Error ErrStringArrayEncodeTooLarge =
    NewError("StringArrayEncodeAll: source length too large");
inline const Error ErrStringEncodeTooLarge = NewError("StringEncoder: source length too large");
inline const Error errStringBatchDecodeInvalidStringLength =
    NewError("StringArrayDecodeAll: invalid encoded string length");
inline const Error errStringBatchDecodeLengthOverflow =
    NewError("StringArrayDecodeAll: length overflow");
inline const Error errStringBatchDecodeShortBuffer = NewError("StringArrayDecodeAll: short buffer");
inline const Error ErrStringDecodeInvalidLength =
    NewError("StringDecoder: invalid encoded string length");
inline const Error ErrStringDecodeLengthOverflow = NewError("StringDecoder: length overflow");
inline const Error ErrStringDecodeShortBuffer =
    NewError("StringDecoder: not enough data to represent encoded string");
// The decompressor's error, wrapped in "failed to decode string block: ".
inline const Error ErrSnappyCorrupt = NewError("snappy: corrupt input");

namespace detail {

// An immutable byte buffer with an atomic count of the strings that refer
// to it; the last of them frees it. Header and bytes are one allocation.
struct SharedBuffer {
  std::atomic<uint64_t> refs;
  size_t size;

  char* data() { return reinterpret_cast<char*>(this + 1); }
  // A buffer of n bytes with no references yet.
  static SharedBuffer* Make(size_t n);
  // Frees the buffer; only once no string refers to it.
  static void Free(SharedBuffer* b);
  void Unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Free(this);
  }
};

// The largest amount of data the compressor can take.
constexpr bool SnappyInputFits(uint64_t s) {
  constexpr uint64_t kMax = 4294967295;
  return s <= kMax && 32 + s + s / 6 <= kMax;
}
constexpr uint64_t SnappyMaxCompressedLength(uint64_t s) { return 32 + s + s / 6; }

// Compresses n bytes at in into one Snappy block at out, which has room
// for SnappyMaxCompressedLength(n) bytes; returns the block's length.
size_t SnappyCompress(const uint8_t* in, size_t n, uint8_t* out);

}  // namespace detail

// An immutable byte string that shares its bytes with the other strings cut
// from the same buffer. Copies share the buffer; the buffer lives as long
// as any string that refers to it, so no string outlives its bytes. Strings
// of one buffer may be read, copied and dropped from several threads.
class SharedString {
 public:
  SharedString() = default;
  // A string with a buffer of its own holding a copy of s.
  explicit SharedString(std::string_view s);
  SharedString(const SharedString& o) : buf_(o.buf_), data_(o.data_), size_(o.size_) {
    if (buf_) buf_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedString(SharedString&& o) noexcept
      : buf_(std::exchange(o.buf_, nullptr)), data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)) {}
  SharedString& operator=(SharedString o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~SharedString() {
    if (buf_) buf_->Unref();
  }

  std::string_view view() const { return std::string_view(data_, size_); }
  operator std::string_view() const { return view(); }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const SharedString& a, std::string_view b) { return a.view() == b; }

  // Empties v, dropping the references of a run of strings that share a
  // buffer at once instead of one by one.
  static void Clear(std::vector<SharedString>* v);

 private:
  friend Error StringArrayDecodeAll(std::span<const uint8_t> b, std::vector<SharedString>* dst);
// The same strings copied into *dst's own strings, whose storage is reused;
// the section is decompressed into a buffer of the calling thread. On an
// error *dst is left empty.
Error StringArrayDecodeAll(std::span<const uint8_t> b, std::vector<std::string>* dst);
  // Takes over one reference to buf that the caller has counted.
  SharedString(detail::SharedBuffer* buf, const char* data, size_t size)
      : buf_(buf), data_(data), size_(size) {}

  detail::SharedBuffer* buf_ = nullptr;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// Writes strings one by one into a section.
class StringEncoder {
 public:
  // Room for sz bytes of data.
  explicit StringEncoder(size_t sz = 0) { bytes_.reserve(sz); }

  // Empties the data, keeping its capacity.
  void Reset() { bytes_.clear(); }
  void Write(std::string_view s);
  void Flush() {}
  // The section as a new buffer; fails with ErrStringEncodeTooLarge when
  // the data is too large for one Snappy block. The encoder is unchanged.
  Result<std::vector<uint8_t>> Bytes() const;

 private:
  std::vector<uint8_t> bytes_;  // D as built so far
};

std::unique_ptr<StringEncoder> NewStringEncoder(size_t sz);

// Reads the strings of a section one by one; each is handed out as a copy,
// so nothing refers to the decoder's buffer.
class StringDecoder {
 public:
  // Decompresses section b and starts at its first string; an empty b
  // holds none. Replaces all earlier state, the error included.
  vorn::Error SetBytes(std::span<const uint8_t> b);
  // Moves to the next string, also past one that was not Read; false at the
  // end or once an error is recorded.
  bool Next();
  // The current string; on a malformed entry it records an error and
  // returns an empty string.
  std::string Read();
  vorn::Error Error() const { return err_; }

 private:
  std::string b_;  // the decompressed data
  size_t l_ = 0;   // length of the current entry, varint and bytes
  size_t i_ = 0;   // position of the current entry
  bool unread_ = false;  // Next moved to an entry that Read has not measured
  vorn::Error err_;
};

// Encodes the strings of src (any sized range of values that convert to
// std::string_view) into a section in *b, whose storage is reused. Fails
// with ErrStringArrayEncodeTooLarge, leaving *b empty, when the strings
// with their length varints may exceed what one Snappy block holds.
template <std::ranges::forward_range R>
  requires std::convertible_to<std::ranges::range_reference_t<const R>, std::string_view>
Error StringArrayEncodeAll(const R& src, std::vector<uint8_t>* b) {
  b->clear();
  // s bounds D from above: a length varint takes at most 5 bytes below 2^32.
  uint64_t s = 2;
  uint64_t count = 0;
  for (std::string_view str : src) {
    ++count;
    if (__builtin_add_overflow(s, uint64_t(str.size()) + 5, &s)) return ErrStringArrayEncodeTooLarge;
  }
  if (s > 4294967295) return ErrStringArrayEncodeTooLarge;
  if (count == 0) {
    // 0x00 is the Snappy block of no bytes.
    b->assign({uint8_t(stringCompressedSnappy << 4), uint8_t(0x00)});
    return Error();
  }
  if (!detail::SnappyInputFits(s)) return ErrStringArrayEncodeTooLarge;
  // One buffer: the header, room for the compressed block, then D.
  size_t c = size_t(detail::SnappyMaxCompressedLength(s));
  b->resize(1 + c + size_t(s));
  uint8_t* d = b->data() + 1 + c;
  size_t n = 0;
  for (std::string_view str : src) {
    n += size_t(binaryutil::PutUvarint(d + n, str.size()));
    if (!str.empty()) std::memcpy(d + n, str.data(), str.size());
    n += str.size();
  }
  (*b)[0] = stringCompressedSnappy << 4;
  b->resize(1 + detail::SnappyCompress(d, n, b->data() + 1));
  return Error();
}

// Decodes section b into *dst, whose storage is reused. The strings share
// one buffer made for the call, which lives as long as any of them. On an
// error *dst is left empty.
Error StringArrayDecodeAll(std::span<const uint8_t> b, std::vector<SharedString>* dst);
// The same strings copied into *dst's own strings, whose storage is reused;
// the section is decompressed into a buffer of the calling thread. On an
// error *dst is left empty.
Error StringArrayDecodeAll(std::span<const uint8_t> b, std::vector<std::string>* dst);

}  // namespace vorn::tsm1
