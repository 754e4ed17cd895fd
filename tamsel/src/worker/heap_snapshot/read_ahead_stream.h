// An input stream that reads its source ahead on a thread of its own, a
// bounded number of blocks in advance: reading a gzip member this way
// inflates the text while the reader parses the text before it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <istream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <thread>
#include <vector>

namespace tamsel {

// The source is read by the thread alone, from construction until Finish
// or destruction, and must outlive the stream; it is free to use after
// Finish. When no thread can be started, reading reads the source directly. Reading the stream gives the source's bytes in order, up to its
// end or its first failed read.
class ReadAheadStreamBuffer : public std::streambuf {
 public:
  ReadAheadStreamBuffer(std::istream& source, size_t blockSize, size_t blocks);
  ~ReadAheadStreamBuffer() override;
  ReadAheadStreamBuffer(const ReadAheadStreamBuffer&) = delete;
  ReadAheadStreamBuffer& operator=(const ReadAheadStreamBuffer&) = delete;

  // Reads and drops the rest of the source, and waits for the thread to
  // end. Throws std::bad_alloc when the thread ran out of memory.
  void Finish();

 protected:
  int_type underflow() override;

 private:
  void Run();
  void Stop();

  std::istream& source_;
  const size_t blockSize_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Filled blocks in order, and empty ones; each block is used by one side
  // at a time, and these lists by both under the mutex.
  std::deque<std::vector<char>> full_;
  std::vector<std::vector<char>> free_;
  std::vector<char> current_;  // the block being read; the reader's alone
  bool ended_ = false;         // the thread read the last block
  bool stop_ = false;          // the reader wants no more
  bool outOfMemory_ = false;
  // Without a thread (none could be started) the reader reads the source itself.
  bool threaded_ = false;
  std::thread thread_;
};

class ReadAheadStream : public std::istream {
 public:
  ReadAheadStream(std::istream& source, size_t blockSize, size_t blocks)
      : std::istream(nullptr), buffer_(source, blockSize, blocks) {
    rdbuf(&buffer_);
  }
  ReadAheadStreamBuffer& buffer() { return buffer_; }

 private:
  ReadAheadStreamBuffer buffer_;
};

}  // namespace tamsel
