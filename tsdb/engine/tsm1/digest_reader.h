// Reader of the digest stream (layout in digest.h).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/digest.h"
#include "tsdb/engine/tsm1/snappy_stream.h"

namespace vorn::tsm1 {

// Used once: the manifest (explicitly or by the first ReadTimeSpan), then
// key records until ErrEOF, then Close. The source must outlive the reader;
// Close closes it.
class DigestReader {
 public:
  explicit DigestReader(ReadSource* r) : r_(r), sr_(r) {}
  DigestReader(const DigestReader&) = delete;
  DigestReader& operator=(const DigestReader&) = delete;

  Result<DigestManifest> ReadManifest();
  // The next key and its ranges in stream order; ErrEOF after the last key.
  // A range count larger than the rest of the stream can hold is refused
  // before anything is reserved for it.
  Result<std::pair<std::string, DigestTimeSpan>> ReadTimeSpan();
  Error Close() { return r_->Close(); }

 private:
  ReadSource* r_;
  snappyStreamReader sr_;
  bool manifestRead_ = false;
};

inline std::unique_ptr<DigestReader> NewDigestReader(ReadSource* r) { return std::make_unique<DigestReader>(r); }

}  // namespace vorn::tsm1
