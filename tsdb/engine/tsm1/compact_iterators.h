// The source of encoded blocks from which a compaction writes a TSM file,
// and the errors and abort signal its two implementations share: the merge
// of TSM files (tsm_key_iterator.h) and the encoding of a cache snapshot
// (cache_key_iterator.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/pool/signal.h"

namespace vorn::tsm1 {

// "compaction aborted": what every Read returns once the run's interrupt
// signal has fired.
inline const Error errCompactionAborted = NewError("compaction aborted");
// "compaction aborted: <cause>".
Error compactionAborted(Error cause);

// "block read error on <file>: <cause>", or "block read error on <file>"
// without a cause.
Error errBlockRead(std::string_view file, Error cause);

// A list of errors that reads as one: their texts joined by ", ".
class TSMErrors {
 public:
  void push_back(Error err) { errs_.push_back(std::move(err)); }
  bool empty() const { return errs_.empty(); }
  size_t size() const { return errs_.size(); }
  const std::vector<Error>& errors() const { return errs_; }
  // Success when empty, otherwise one error with the joined text. A single
  // error is returned as itself, so its identity is kept.
  Error AsError() const;

 private:
  std::vector<Error> errs_;
};

// A one-shot stop signal, held by the compactor and by the iterators of its
// run; may be null, in which case it never fires.
using Interrupt = std::shared_ptr<const pool::Signal>;

// The current block of a key iterator. The views stay valid until the next
// call of Next on the iterator that returned them (and, for blocks copied
// from TSM files, while those files stay open).
struct KeyBlock {
  std::string_view key;
  int64_t minTime = 0;
  int64_t maxTime = 0;
  std::span<const uint8_t> block;  // type byte first, without a checksum
  Error err;
};

// Blocks of ascending keys; each key's blocks in time order. Driven by one
// thread: Next, then Read for the block Next made current, until Next
// returns false; then Err.
class KeyIterator {
 public:
  virtual ~KeyIterator() = default;
  virtual Error Close() = 0;
  virtual Error Err() = 0;
  // An estimate of the index size of the file that the blocks make.
  virtual int64_t EstimatedIndexSize() = 0;
  virtual bool Next() = 0;
  virtual KeyBlock Read() = 0;
};

}  // namespace vorn::tsm1
