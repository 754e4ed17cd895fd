#include "tsdb/engine/tsm1/digest_reader.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"

namespace vorn::tsm1 {

namespace {

// Ranges are reserved at most this many up front, so a damaged count that
// the stream's size cannot rule out still costs no more memory than the
// records actually read.
constexpr uint32_t rangeReserveStep = 4096;
constexpr size_t manifestReadStep = 65536;

Error midRecord(Error err) { return err == ErrEOF ? ErrUnexpectedEOF : err; }

}  // namespace

Result<DigestManifest> DigestReader::ReadManifest() {
  if (manifestRead_) return Fail(ErrDigestManifestAlreadyRead);
  uint8_t n[digestManifestLengthSize];
  if (Error err = sr_.ReadFull(n)) return Fail(err);
  const uint32_t len = binaryutil::Uint32BE(n);
  const int64_t max = sr_.MaxRemaining();
  if (max >= 0 && int64_t(len) > max) {
    return Failf("digest manifest length {} exceeds the {} bytes the stream can still hold", len, max);
  }
  // Read piece by piece, so that a length the source's size could not rule
  // out costs no more memory than the bytes that actually arrive.
  std::string js;
  while (js.size() < len) {
    const size_t at = js.size();
    js.resize(at + std::min<size_t>(len - at, manifestReadStep));
    if (Error err = sr_.ReadFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(js.data()) + at, js.size() - at))) {
      return Fail(midRecord(err));
    }
  }
  auto m = DigestManifest::UnmarshalJSON(js);
  if (!m) return Fail(m.error());
  manifestRead_ = true;
  return m;
}

Result<std::pair<std::string, DigestTimeSpan>> DigestReader::ReadTimeSpan() {
  if (!manifestRead_) {
    auto m = ReadManifest();
    if (!m) return Fail(m.error());
  }
  uint8_t n[digestKeyLengthSize];
  if (Error err = sr_.ReadFull(n)) return Fail(err);
  std::string key(binaryutil::Uint16BE(n), '\0');
  if (Error err = sr_.ReadFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(key.data()), key.size()))) {
    return Fail(midRecord(err));
  }
  uint8_t c[digestRangeCountSize];
  if (Error err = sr_.ReadFull(c)) return Fail(midRecord(err));
  const uint32_t count = binaryutil::Uint32BE(c);
  const int64_t max = sr_.MaxRemaining();
  if (max >= 0 && int64_t(count) * int64_t(digestRangeSize) > max) {
    return Failf("digest key {:?}: range count {} exceeds the {} bytes the stream can still hold", key, count,
                 max);
  }
  DigestTimeSpan ts;
  ts.Ranges.reserve(std::min(count, rangeReserveStep));
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t r[digestRangeSize];
    if (Error err = sr_.ReadFull(r)) return Fail(midRecord(err));
    ts.Ranges.push_back(DigestTimeRange{int64_t(binaryutil::Uint64BE(r)), int64_t(binaryutil::Uint64BE(r + 8)),
                                        int(binaryutil::Uint16BE(r + digestRangeNOffset)),
                                        binaryutil::Uint32BE(r + digestRangeCRCOffset)});
  }
  return std::make_pair(std::move(key), std::move(ts));
}

}  // namespace vorn::tsm1
