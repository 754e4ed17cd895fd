// A byte stream for RapidJSON's reader that pulls its source in large blocks.
// Peek and Take answer '\0' at the end of the source, and a NUL byte in the
// source also ends the JSON text there. Tell counts the bytes taken, so error
// offsets are positions in the text as read from the source.
//
// Besides the byte interface the reader uses, the stream can take a run of
// array elements itself (TakeUnsignedRun): the long number arrays of a heap
// snapshot are read without one reader event per number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>

namespace tamsel {

// The source must outlive the stream; the stream never seeks it.
class BufferedInputStream {
 public:
  typedef char Ch;

  static constexpr size_t kDefaultBufferSize = 1 << 18;

  explicit BufferedInputStream(std::istream& source, size_t bufferSize = kDefaultBufferSize)
      : source_(source), buffer_(new char[bufferSize + kSlack]()), size_(bufferSize) {
    pos_ = end_ = buffer_.get();
  }
  BufferedInputStream(const BufferedInputStream&) = delete;
  BufferedInputStream& operator=(const BufferedInputStream&) = delete;

  Ch Peek() const {
    if (pos_ == end_ && !Refill()) return '\0';
    return *pos_;
  }
  Ch Take() {
    if (pos_ == end_ && !Refill()) return '\0';
    ++count_;
    return *pos_++;
  }
  size_t Tell() const { return count_; }

  // The writing side of RapidJSON's stream concept is not supported.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  // Called right after the reader has taken an array element that is an
  // unsigned 32-bit number: takes every further element that is one too
  // (white space, a comma, white space, the number), handing each value to
  // `sink`, and stops before the first separator and element that is
  // anything else. The reader, which then goes on at that place, sees the
  // same text after the same elements as if it had read them itself.
  template <typename Sink>
  void TakeUnsignedRun(Sink&& sink);

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  static bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

  // The buffer holds this many bytes past its block: a '\0' at end_, and
  // room for reading eight bytes at any place up to end_.
  static constexpr size_t kSlack = 16;

  // The digits at `p` (at most eight), as their count and value.
  static void EightDigits(const char* p, unsigned& count, uint32_t& value) {
    uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    // A byte is a digit when its high half is 3 and adding 6 leaves it 3:
    // the first byte that is not marks the end. (A carry out of a byte that
    // is not a digit only reaches bytes after it.)
    constexpr uint64_t kHigh = 0xf0f0f0f0f0f0f0f0;
    constexpr uint64_t kThrees = 0x3030303030303030;
    uint64_t other = ((chunk & kHigh) ^ kThrees) | (((chunk + 0x0606060606060606) & kHigh) ^ kThrees);
    count = other == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(other)) / 8;
    if (count == 0) {
      value = 0;
      return;
    }
    // The digits' values at the top of the word, leading zeros below.
    uint64_t d = (chunk - kThrees) << (64 - 8 * count);
    d = d * 10 + (d >> 8);
    d = (((d & 0x000000ff000000ff) * (100 + (1000000ULL << 32))) +
         (((d >> 16) & 0x000000ff000000ff) * (1 + (10000ULL << 32)))) >>
        32;
    value = static_cast<uint32_t>(d);
  }

  bool Refill() const {
    if (ended_) return false;
    char* base = buffer_.get();
    source_.read(base, static_cast<std::streamsize>(size_));
    std::streamsize got = source_.gcount();
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    pos_ = base;
    end_ = base + got;
    std::memset(end_, 0, kSlack);
    return true;
  }

  // Moves the untaken bytes to the front of the buffer and reads more after
  // them; false when nothing more came.
  bool Extend() const {
    if (ended_) return false;
    char* base = buffer_.get();
    size_t kept = static_cast<size_t>(end_ - pos_);
    if (kept == size_) return false;
    std::memmove(base, pos_, kept);
    pos_ = base;
    end_ = base + kept;
    source_.read(end_, static_cast<std::streamsize>(size_ - kept));
    std::streamsize got = source_.gcount();
    if (got <= 0) {
      ended_ = true;
      std::memset(end_, 0, kSlack);
      return false;
    }
    end_ += got;
    std::memset(end_, 0, kSlack);
    return true;
  }

  std::istream& source_;
  // kSlack bytes more than the block size: a '\0' always stands at end_,
  // which stops every scan of TakeUnsignedRun without a bounds check.
  std::unique_ptr<char[]> buffer_;
  size_t size_;
  mutable char* pos_ = nullptr;
  mutable char* end_ = nullptr;
  mutable bool ended_ = false;
  size_t count_ = 0;
};

template <typename Sink>
void BufferedInputStream::TakeUnsignedRun(Sink&& sink) {
  for (;;) {
    const char* p = pos_;
    // One element per pass. A scan that reaches end_ has met the sentinel,
    // not the text: the element is read again once more text is there.
    while (true) {
      const char* q = p;
      if (*q != ',') {
        while (IsSpace(*q)) ++q;
        if (*q != ',') {
          if (q == end_) break;
          pos_ = const_cast<char*>(p);
          return;
        }
      }
      ++q;
      while (IsSpace(*q)) ++q;
      const char* digits = q;
      uint64_t value = 0;
      if (*q == '0') {
        ++q;
      } else {
        unsigned count;
        uint32_t eight;
        EightDigits(q, count, eight);
        value = eight;
        q += count;
        // At most ten digits make an unsigned 32-bit number; the eleventh
        // makes one too large.
        for (int more = 0; count == 8 && more < 3 && IsDigit(*q); ++more) value = value * 10 + static_cast<unsigned>(*q++ - '0');
      }
      if (q == end_) break;
      // Not a number, a fraction or exponent, or above 2^32 - 1 (as every
      // number of eleven digits is): the reader reads it, and reports it, itself.
      if (q == digits || *q == '.' || *q == 'e' || *q == 'E' || value > UINT32_MAX) {
        pos_ = const_cast<char*>(p);
        return;
      }
      sink(static_cast<uint32_t>(value));
      count_ += static_cast<size_t>(q - p);
      p = q;
    }
    pos_ = const_cast<char*>(p);
    if (!Extend()) return;
  }
}

}  // namespace tamsel
