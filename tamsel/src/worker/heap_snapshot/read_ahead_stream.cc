/*
 * Passes a fixed set of blocks around between a reading thread and the consumer. Run takes an
 * empty block, fills it from the source and queues it; underflow hands back the block it has used
 * up and takes the next in order. One mutex guards both lists and the flags, and one condition
 * variable signals every change.
 */
#include "tamsel/src/worker/heap_snapshot/read_ahead_stream.h"

#include <new>
#include <system_error>

namespace tamsel {

// Both blockSize and blocks must be at least 1, or the two sides would wait for each other
// forever.
ReadAheadStreamBuffer::ReadAheadStreamBuffer(std::istream& source, size_t blockSize, size_t blocks)
    : source_(source), blockSize_(blockSize) {
  // Every block is made here, so that the thread allocates nothing of its own.
  for (size_t i = 0; i < blocks; ++i) free_.emplace_back(blockSize);
  setg(nullptr, nullptr, nullptr);
  try {
    thread_ = std::thread([this] { Run(); });
    threaded_ = true;
  } catch (const std::system_error&) {
  }
}

ReadAheadStreamBuffer::~ReadAheadStreamBuffer() { Stop(); }

void ReadAheadStreamBuffer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // Joins after the lock is released, as the thread needs the mutex to see stop_. The joinable
  // check lets the destructor call this again after Finish.
  if (thread_.joinable()) thread_.join();
}

void ReadAheadStreamBuffer::Run() {
  try {
    for (;;) {
      std::vector<char> block;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || !free_.empty(); });
        if (stop_) return;
        block = std::move(free_.back());
        free_.pop_back();
      }
      block.resize(blockSize_);
      source_.read(block.data(), static_cast<std::streamsize>(blockSize_));
      std::streamsize got = source_.gcount();
      block.resize(got > 0 ? static_cast<size_t>(got) : 0);
      // A short read means the end or a failure. A 64-byte source in blocks of 64 needs a second
      // read, which gets 0 bytes and queues nothing.
      bool last = got < static_cast<std::streamsize>(blockSize_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!block.empty()) full_.push_back(std::move(block));
        ended_ = last;
      }
      changed_.notify_all();
      if (last) return;
    }
  } catch (const std::bad_alloc&) {
    // An exception leaving the thread would end the program, so it becomes a flag. The consumer
    // just sees the end of the text; Finish reports the failure.
    std::lock_guard<std::mutex> lock(mutex_);
    outOfMemory_ = true;
    ended_ = true;
    changed_.notify_all();
  }
}

ReadAheadStreamBuffer::int_type ReadAheadStreamBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!threaded_) {
    if (ended_) return traits_type::eof();
    if (current_.capacity() == 0) current_ = std::move(free_.back());
    current_.resize(blockSize_);
    source_.read(current_.data(), static_cast<std::streamsize>(blockSize_));
    std::streamsize got = source_.gcount();
    ended_ = got < static_cast<std::streamsize>(blockSize_);
    if (got <= 0) return traits_type::eof();
    setg(current_.data(), current_.data(), current_.data() + got);
    return traits_type::to_int_type(*gptr());
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Returned before waiting: with a single block the thread could otherwise never fill another.
  if (current_.capacity() != 0) free_.push_back(std::move(current_));
  changed_.notify_all();
  changed_.wait(lock, [this] { return ended_ || !full_.empty(); });
  // Queued blocks come before ended_, which may already be set while some are still unread.
  if (full_.empty()) {
    current_ = std::vector<char>();
    setg(nullptr, nullptr, nullptr);
    return traits_type::eof();
  }
  current_ = std::move(full_.front());
  full_.pop_front();
  char* begin = current_.data();
  setg(begin, begin, begin + current_.size());
  return traits_type::to_int_type(*gptr());
}

void ReadAheadStreamBuffer::Finish() {
  while (underflow() != traits_type::eof()) setg(egptr(), egptr(), egptr());
  Stop();
  // Read without the lock, since the thread has been joined.
  if (outOfMemory_) throw std::bad_alloc();
}

}  // namespace tamsel
