/*
 * Serialises a digest as one length-prefixed JSON manifest followed by key records, each a key
 * length, the key, a range count and the ranges. All bytes pass through sw_, which is built on the
 * output w_. The flag manifestWritten_ enforces the order: no time span before a manifest, and no
 * second manifest.
 */
#include "tsdb/engine/tsm1/digest_writer.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"

namespace vorn::tsm1 {

Error DigestWriter::WriteManifest(const DigestManifest& m) {
  if (manifestWritten_) return ErrDigestAlreadyWritten;
  std::string js = m.MarshalJSON();
  if (js.size() > std::numeric_limits<uint32_t>::max()) {
    return Errorf("digest manifest of {} bytes is too long", js.size());
  }
  uint8_t n[digestManifestLengthSize];
  binaryutil::PutUint32BE(n, uint32_t(js.size()));
  VORN_RETURN_IF_ERROR(sw_.Write(n));
  VORN_RETURN_IF_ERROR(sw_.Write(js));
  // Set only after both writes succeed, so WriteTimeSpan stays refused when the manifest failed
  // part way.
  manifestWritten_ = true;
  return Error();
}

Error DigestWriter::WriteTimeSpan(std::string_view key, const DigestTimeSpan& ts) {
  if (!manifestWritten_) return ErrNoDigestManifest;
  // Both limits are checked before the first write, so a refused span leaves no partial record in
  // the stream.
  if (key.size() > std::numeric_limits<uint16_t>::max()) {
    return Errorf("digest key of {} bytes is too long", key.size());
  }
  if (ts.Ranges.size() > std::numeric_limits<uint32_t>::max()) {
    return Errorf("digest key {:?} has too many ranges: {}", key, ts.Ranges.size());
  }
  uint8_t n[digestKeyLengthSize];
  binaryutil::PutUint16BE(n, uint16_t(key.size()));
  VORN_RETURN_IF_ERROR(sw_.Write(n));
  VORN_RETURN_IF_ERROR(sw_.Write(key));
  uint8_t c[digestRangeCountSize];
  binaryutil::PutUint32BE(c, uint32_t(ts.Ranges.size()));
  VORN_RETURN_IF_ERROR(sw_.Write(c));
  for (const DigestTimeRange& tr : ts.Ranges) {
    uint8_t r[digestRangeSize];
    binaryutil::PutUint64BE(r, uint64_t(tr.Min));
    binaryutil::PutUint64BE(r + 8, uint64_t(tr.Max));
    binaryutil::PutUint32BE(r + digestRangeCRCOffset, tr.CRC);
    // Only the low 16 bits of the point count are kept.
    binaryutil::PutUint16BE(r + digestRangeNOffset, uint16_t(tr.N));
    VORN_RETURN_IF_ERROR(sw_.Write(r));
  }
  return Error();
}

Error DigestWriter::Close() {
  // An error from either stream step returns at once, and w_ is then not closed here.
  VORN_RETURN_IF_ERROR(sw_.Flush());
  VORN_RETURN_IF_ERROR(sw_.Close());
  return w_->CanClose() ? w_->Close() : Error();
}

}  // namespace vorn::tsm1
