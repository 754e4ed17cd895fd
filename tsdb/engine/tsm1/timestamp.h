// Timestamp sections of TSM blocks.
//
// A section opens with a header byte: the high nibble is the form, the low
// nibble k is the decimal exponent of the divisor 10^k that scales the
// stored deltas. Deltas are t[i] - t[i-1] in wrapping 64-bit arithmetic,
// taken as unsigned; every integer is big-endian.
//
//   raw         0x00, t[0] (8 bytes), each unscaled delta (8 bytes)
//   packed      0x10|k, t[0] (8 bytes), simple8b words of delta / 10^k
//   run-length  0x20|k, t[0] (8 bytes), varint delta / 10^k, varint count
//
// The count of a run-length section includes t[0]. No timestamps make an
// empty section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/encoding/simple8b/simple8b.h"
#include "pkg/errors/error.h"

namespace vorn::tsm1 {

// Forms of a timestamp section (high nibble of its header byte).
inline constexpr uint8_t timeUncompressed = 0;
inline constexpr uint8_t timeCompressedPackedSimple = 1;
inline constexpr uint8_t timeCompressedRLE = 2;

// Writes timestamps one by one into a section.
class TimeEncoder {
 public:
  virtual ~TimeEncoder() = default;
  // Appends t.
  virtual void Write(int64_t t) = 0;
  // The section for every timestamp written since the last Reset. Call it
  // once: it turns the stored timestamps into deltas. The bytes belong to
  // the encoder and stay valid until its next Bytes or Reset.
  virtual Result<std::span<const uint8_t>> Bytes() = 0;
  // Forgets the timestamps, keeping every buffer's capacity.
  virtual void Reset() = 0;
};

// The streaming timestamp encoder. Its packed form packs through a window
// of 240 values, so for runs of ones its words can differ from those of
// TimeArrayEncodeAll; both decode to the same timestamps.
class encoder final : public TimeEncoder {
 public:
  explicit encoder(size_t sz) { ts_.reserve(sz); }
  encoder(const encoder&) = delete;
  encoder& operator=(const encoder&) = delete;

  void Write(int64_t t) override { ts_.push_back(uint64_t(t)); }
  Result<std::span<const uint8_t>> Bytes() override;
  void Reset() override;

 private:
  std::vector<uint64_t> ts_;
  std::vector<uint8_t> bytes_;
  simple8b::Encoder enc_;
};

// An encoder with room for sz timestamps.
std::unique_ptr<encoder> NewTimeEncoder(size_t sz);

// Reads the timestamps of a section one by one. Raw and packed sections are
// decoded at Init into a list reused from section to section; run-length
// sections are stepped through arithmetically. The section need not outlive
// Init.
class TimeDecoder {
 public:
  TimeDecoder() = default;
  TimeDecoder(const TimeDecoder&) = delete;
  TimeDecoder& operator=(const TimeDecoder&) = delete;

  // Starts on section b, forgetting everything of the previous section. An
  // error found here is kept for Error.
  void Init(std::span<const uint8_t> b);

  // Moves to the next timestamp; false at the end or after an error.
  bool Next() {
    if (err_) return false;
    if (encoding_ == timeCompressedRLE) {
      if (i_ >= n_) return false;
      ++i_;
      v_ = int64_t(uint64_t(v_) + rleDelta_);
      return i_ < n_;
    }
    if (size_t(i_) >= ts_.size()) return false;
    v_ = int64_t(ts_[size_t(i_)]);
    ++i_;
    return true;
  }

  // The current timestamp, after Next returned true.
  int64_t Read() const { return v_; }

  vorn::Error Error() const { return err_; }

 private:
  int64_t v_ = 0;
  int64_t i_ = 0;  // next position; -1 before a run-length section's first
  int64_t n_ = 0;  // timestamps of a run-length section
  std::vector<uint64_t> ts_;
  vorn::Error err_;
  uint64_t rleDelta_ = 0;  // already multiplied by the divisor
  uint8_t encoding_ = 0;
};

// The number of timestamps section b announces, from its header and length
// fields alone: 0 for an empty, unknown or unreadable section, and for a
// run-length count above maxRunLength.
size_t CountTimestamps(std::span<const uint8_t> b);

// Encodes src into a section in *b, whose storage is reused. src is used as
// scratch space and holds none of its timestamps afterwards.
Error TimeArrayEncodeAll(std::span<int64_t> src, std::vector<uint8_t>* b);

// Decodes section b into *dst, whose storage is reused when its capacity
// holds the count. On an error *dst is left empty.
Error TimeArrayDecodeAll(std::span<const uint8_t> b, std::vector<int64_t>* dst);

}  // namespace vorn::tsm1
