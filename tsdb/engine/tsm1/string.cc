#include "tsdb/engine/tsm1/string.h"

#include <cstring>
#include <new>

#include <snappy.h>

namespace vorn::tsm1 {
namespace detail {

SharedBuffer* SharedBuffer::Make(size_t n) {
  void* mem = ::operator new(sizeof(SharedBuffer) + n);
  auto* b = new (mem) SharedBuffer;
  b->refs.store(0, std::memory_order_relaxed);
  b->size = n;
  return b;
}

void SharedBuffer::Free(SharedBuffer* b) {
  b->~SharedBuffer();
  ::operator delete(static_cast<void*>(b));
}

size_t SnappyCompress(const uint8_t* in, size_t n, uint8_t* out) {
  size_t len = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(in), n, reinterpret_cast<char*>(out), &len);
  return len;
}

}  // namespace detail

namespace {

constexpr uint8_t kStringHeader = stringCompressedSnappy << 4;

// No Snappy element yields more than 64 bytes for 3 of input, so a block
// that announces more than this many bytes per byte of it is corrupt; the
// check keeps a damaged length from causing a huge allocation.
constexpr uint64_t kSnappyMaxExpansion = 22;

Error corruptBlock() { return Wrapf(ErrSnappyCorrupt, "failed to decode string block"); }

// The decompressed length of the block behind the header byte of b.
Result<size_t> uncompressedLength(std::span<const uint8_t> block) {
  size_t n = 0;
  if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(block.data()), block.size(),
                                     &n) ||
      uint64_t(n) > uint64_t(block.size()) * kSnappyMaxExpansion) {
    return Fail(corruptBlock());
  }
  return n;
}

bool uncompress(std::span<const uint8_t> block, char* out) {
  return snappy::RawUncompress(reinterpret_cast<const char*>(block.data()), block.size(), out);
}

// Copies n bytes; the short lengths that are the rule in string columns
// are copied inline, without a call.
inline void copyBytes(char* to, const char* from, size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

enum class Entry { kOK, kInvalidLength, kOverflow, kShort };

// Reads the entry of D at pos: its string is [*start, *start + *len).
inline Entry readEntry(const char* d, size_t size, size_t pos, size_t* start, size_t* len) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(d) + pos;
  uint64_t m = 0;
  int k = 1;
  if (pos < size && p[0] < 0x80) {
    m = p[0];  // most strings are shorter than 128 bytes
  } else {
    k = binaryutil::Uvarint(p, size - pos, &m);
    if (k <= 0) return Entry::kInvalidLength;
  }
  size_t from = pos + size_t(k);
  uint64_t end;
  if (__builtin_add_overflow(uint64_t(from), m, &end)) return Entry::kOverflow;
  if (end > size) return Entry::kShort;
  *start = from;
  *len = size_t(m);
  return Entry::kOK;
}

}  // namespace

SharedString::SharedString(std::string_view s) {
  buf_ = detail::SharedBuffer::Make(s.size());
  buf_->refs.store(1, std::memory_order_relaxed);
  if (!s.empty()) std::memcpy(buf_->data(), s.data(), s.size());
  data_ = buf_->data();
  size_ = s.size();
}

void SharedString::Clear(std::vector<SharedString>* v) {
  SharedString* p = v->data();
  size_t n = v->size();
  for (size_t i = 0; i < n;) {
    detail::SharedBuffer* buf = p[i].buf_;
    size_t j = i;
    for (; j < n && p[j].buf_ == buf; ++j) p[j].buf_ = nullptr;
    if (buf != nullptr &&
        buf->refs.fetch_sub(j - i, std::memory_order_acq_rel) == j - i) {
      detail::SharedBuffer::Free(buf);
    }
    i = j;
  }
  v->clear();
}

std::unique_ptr<StringEncoder> NewStringEncoder(size_t sz) {
  return std::make_unique<StringEncoder>(sz);
}

void StringEncoder::Write(std::string_view s) {
  size_t at = bytes_.size();
  bytes_.resize(at + 10);
  bytes_.resize(at + size_t(binaryutil::PutUvarint(bytes_.data() + at, s.size())));
  bytes_.insert(bytes_.end(), s.begin(), s.end());
}

Result<std::vector<uint8_t>> StringEncoder::Bytes() const {
  if (!detail::SnappyInputFits(bytes_.size())) return Fail(ErrStringEncodeTooLarge);
  std::vector<uint8_t> out(1 + size_t(detail::SnappyMaxCompressedLength(bytes_.size())));
  out[0] = kStringHeader;
  out.resize(1 + detail::SnappyCompress(bytes_.data(), bytes_.size(), out.data() + 1));
  return out;
}

vorn::Error StringDecoder::SetBytes(std::span<const uint8_t> b) {
  b_.clear();
  l_ = 0;
  i_ = 0;
  unread_ = false;
  err_ = vorn::Error();
  if (b.empty()) return vorn::Error();
  std::span<const uint8_t> block = b.subspan(1);  // the header byte is skipped unread
  auto n = uncompressedLength(block);
  if (!n) {
    err_ = n.error();
    return err_;
  }
  b_.resize(*n);
  if (!uncompress(block, b_.data())) {
    b_.clear();
    err_ = corruptBlock();
    return err_;
  }
  return vorn::Error();
}

bool StringDecoder::Next() {
  if (err_) return false;
  if (unread_) {
    // The current entry was skipped without Read: measure it to step past,
    // so a caller that only counts the strings still reaches the end.
    size_t start = 0, len = 0;
    if (readEntry(b_.data(), b_.size(), i_, &start, &len) != Entry::kOK) {
      (void)Read();  // records the error of the malformed entry
      return false;
    }
    l_ = start - i_ + len;
  }
  i_ += l_;
  l_ = 0;
  unread_ = i_ < b_.size();
  return unread_;
}

std::string StringDecoder::Read() {
  size_t start = 0, len = 0;
  switch (readEntry(b_.data(), b_.size(), std::min(i_, b_.size()), &start, &len)) {
    case Entry::kOK:
      l_ = start - i_ + len;
      unread_ = false;
      return std::string(b_.data() + start, len);
    case Entry::kInvalidLength:
      err_ = ErrStringDecodeInvalidLength;
      break;
    case Entry::kOverflow:
      err_ = ErrStringDecodeLengthOverflow;
      break;
    case Entry::kShort:
      err_ = ErrStringDecodeShortBuffer;
      break;
  }
  return std::string();
}

namespace {

// Decompresses the section behind its header byte into storage that
// alloc(n) gives for n bytes, then calls take(data, length) for each entry
// in order. Fails as StringArrayDecodeAll does; entries taken before a bad
// one stay taken.
template <typename Alloc, typename Take>
Error decodeSection(std::span<const uint8_t> b, Alloc alloc, Take take) {
  std::span<const uint8_t> block = b.subspan(1);  // the header byte is skipped unread
  auto n = uncompressedLength(block);
  if (!n) return n.error();
  char* d = alloc(*n);
  if (!uncompress(block, d)) return corruptBlock();
  const size_t size = *n;
  for (size_t pos = 0; pos < size;) {
    size_t start = 0, len = 0;
    Entry e = readEntry(d, size, pos, &start, &len);
    if (e != Entry::kOK) {
      return e == Entry::kInvalidLength ? errStringBatchDecodeInvalidStringLength
             : e == Entry::kOverflow    ? errStringBatchDecodeLengthOverflow
                                        : errStringBatchDecodeShortBuffer;
    }
    take(d + start, len);
    pos = start + len;
  }
  return Error();
}

}  // namespace

Error StringArrayDecodeAll(std::span<const uint8_t> b, std::vector<SharedString>* dst) {
  SharedString::Clear(dst);
  if (b.empty()) return Error();
  if (dst->capacity() == 0) dst->reserve(64);
  // The strings take over their references as they are made; the count is
  // stored once at the end, before the list is handed out or dropped.
  detail::SharedBuffer* buf = nullptr;
  uint64_t count = 0;
  Error err = decodeSection(
      b,
      [&](size_t n) {
        buf = detail::SharedBuffer::Make(n);
        return buf->data();
      },
      [&](const char* data, size_t len) {
        dst->push_back(SharedString(buf, data, len));
        ++count;
      });
  if (buf != nullptr) {
    if (count == 0) {
      detail::SharedBuffer::Free(buf);
    } else {
      buf->refs.store(count, std::memory_order_relaxed);
    }
  }
  if (err) SharedString::Clear(dst);
  return err;
}

Error StringArrayDecodeAll(std::span<const uint8_t> b, std::vector<std::string>* dst) {
  if (b.empty()) {
    dst->clear();
    return Error();
  }
  // The section is decompressed into a buffer kept by the thread, and each
  // string is copied into the list's strings, whose storage is reused.
  thread_local std::vector<char> scratch;
  size_t count = 0;
  Error err = decodeSection(
      b,
      [](size_t n) {
        if (scratch.size() < n) scratch.resize(n);
        return scratch.data();
      },
      [&](const char* data, size_t len) {
        if (count < dst->size()) {
          // The length is taken from len, not from the count handed to
          // the callback: libstdc++ 12 passes the grown capacity there when
          // the string has to grow.
          (*dst)[count].resize_and_overwrite(len, [data, len](char* to, size_t) {
            copyBytes(to, data, len);
            return len;
          });
        } else {
          dst->emplace_back(data, len);
        }
        ++count;
      });
  if (err) {
    dst->clear();
    return err;
  }
  dst->resize(count);
  return Error();
}

}  // namespace vorn::tsm1
