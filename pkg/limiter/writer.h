// Writer: an output whose bytes are paced by a token-bucket rate, used to
// throttle the writing of new files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace vorn::limiter {

// A sink took none of the bytes of a write without reporting an error.
inline const Error ErrShortWrite = NewError("short write");

// The count of bytes a write took and its error.
struct WriteResult {
  size_t n = 0;
  Error err;
};

// Something that can be written and closed. A sink that is a file also
// flushes to stable storage and has the name it was opened with.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual WriteResult Write(std::span<const uint8_t> b) = 0;
  virtual Error Close() = 0;
  virtual bool IsFile() const { return false; }
  virtual Error Sync() { return Error(); }
  virtual std::string Name() const { return std::string(); }
};

// A token-bucket rate.
class Rate {
 public:
  virtual ~Rate() = default;
  // The largest number of bytes that one write may carry (at least 1).
  virtual int Burst() = 0;
  // Returns once n more bytes may pass, or an error, which aborts the write.
  virtual Error WaitN(const context::Context& ctx, int n) = 0;
};

// Writes to a sink, paced by a rate. Used by one task at a time. The rate,
// when given, must outlive the writer.
class Writer {
 public:
  Writer(std::unique_ptr<Sink> w, Rate* rate) : w_(std::move(w)), limiter_(rate), ctx_(context::Context::Background()) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes all of b: with a rate in chunks of at most Burst() bytes, each
  // followed by a wait for the bytes it wrote; the count excludes a chunk
  // whose write failed.
  WriteResult Write(std::span<const uint8_t> b);
  // Flushes a file to stable storage; succeeds doing nothing otherwise.
  Error Sync() { return w_->IsFile() ? w_->Sync() : Error(); }
  // The file's name as it was opened; empty when the sink is no file.
  std::string Name() const { return w_->IsFile() ? w_->Name() : std::string(); }
  Error Close() { return w_->Close(); }

 private:
  std::unique_ptr<Sink> w_;
  Rate* limiter_;
  context::Context ctx_;
};

// A Writer on w paced by rate (none for no pacing), with a background
// context that never ends.
inline std::unique_ptr<Writer> NewWriterWithRate(std::unique_ptr<Sink> w, Rate* rate) {
  return std::make_unique<Writer>(std::move(w), rate);
}

}  // namespace vorn::limiter
