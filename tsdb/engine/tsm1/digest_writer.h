// Writer of the digest stream (layout in digest.h).
#pragma once

#include <string_view>

#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/digest.h"
#include "tsdb/engine/tsm1/snappy_stream.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1 {

// Used once: WriteManifest, any number of WriteTimeSpan, then Close. The
// output must outlive the writer; Close closes it.
class DigestWriter {
 public:
  explicit DigestWriter(WriteSink* w) : w_(w), sw_(w) {}
  DigestWriter(const DigestWriter&) = delete;
  DigestWriter& operator=(const DigestWriter&) = delete;

  Error WriteManifest(const DigestManifest& m);
  // One key record with the ranges in their current order. The key must be
  // at most 65535 bytes and the span at most 2^32 - 1 ranges long.
  Error WriteTimeSpan(std::string_view key, const DigestTimeSpan& ts);
  Error Flush() { return sw_.Flush(); }
  // Flushes and closes the stream, then closes the output. A second Close
  // fails with ErrSnappyStreamClosed and leaves the output alone.
  Error Close();

 private:
  WriteSink* w_;
  snappyStreamWriter sw_;
  bool manifestWritten_ = false;
};

inline std::unique_ptr<DigestWriter> NewDigestWriter(WriteSink* w) { return std::make_unique<DigestWriter>(w); }

}  // namespace vorn::tsm1
