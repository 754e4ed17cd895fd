// A byte stream for RapidJSON's reader that pulls its source in large blocks.
// Peek and Take answer '\0' at the end of the source, and a NUL byte in the
// source also ends the JSON text there. Tell counts the bytes taken, so error
// offsets are positions in the text as read from the source.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>

namespace tamsel {

// The source must outlive the stream; the stream never seeks it.
class BufferedInputStream {
 public:
  typedef char Ch;

  static constexpr size_t kDefaultBufferSize = 1 << 18;

  explicit BufferedInputStream(std::istream& source, size_t bufferSize = kDefaultBufferSize)
      : source_(source), buffer_(new char[bufferSize]), size_(bufferSize) {}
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

 private:
  bool Refill() const {
    if (ended_) return false;
    source_.read(buffer_.get(), static_cast<std::streamsize>(size_));
    std::streamsize got = source_.gcount();
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    pos_ = buffer_.get();
    end_ = pos_ + got;
    return true;
  }

  std::istream& source_;
  std::unique_ptr<char[]> buffer_;
  size_t size_;
  mutable const char* pos_ = nullptr;
  mutable const char* end_ = nullptr;
  mutable bool ended_ = false;
  size_t count_ = 0;
};

}  // namespace tamsel
