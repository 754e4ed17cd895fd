#include "tsdb/index/tsi1/encoding.h"

#include <limits>

#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/series_set.h"

namespace vorn::tsi1 {

Error writeTo(bufio::WriteSink& w, std::span<const uint8_t> p, int64_t* n) {
  size_t accepted = 0;
  Error err = w.WriteCounted(p, &accepted);
  *n += int64_t(accepted);
  return err;
}

Error writeUint8To(bufio::WriteSink& w, uint8_t v, int64_t* n) { return writeTo(w, std::span(&v, 1), n); }

Error writeUint16To(bufio::WriteSink& w, uint16_t v, int64_t* n) {
  uint8_t b[2];
  binaryutil::PutUint16BE(b, v);
  return writeTo(w, b, n);
}

Error writeUint64To(bufio::WriteSink& w, uint64_t v, int64_t* n) {
  uint8_t b[8];
  binaryutil::PutUint64BE(b, v);
  return writeTo(w, b, n);
}

Error writeUvarintTo(bufio::WriteSink& w, uint64_t v, int64_t* n) {
  uint8_t b[10];
  const int len = binaryutil::PutUvarint(b, v);
  return writeTo(w, std::span<const uint8_t>(b, size_t(len)), n);
}

Error uvarint(std::span<const uint8_t> data, uint64_t* value, int* n) {
  *value = 0;
  *n = 0;
  uint64_t v = 0;
  int k = binaryutil::Uvarint(data.data(), data.size(), &v);
  if (k < 0) {
    // The tenth byte ends the value but carries more than one bit (10 bytes
    // read), or it does not end it and an eleventh byte follows (11 read);
    // ten continuation bytes at the very end are a value cut short.
    if (data[9] < 0x80) {
      k = -10;
    } else if (data.size() > 10) {
      k = -11;
    } else {
      k = 0;
    }
  }
  if (k < 0) {
    return Wrap(binaryutil::ErrOverflow,
                fmt::format("tsi1: parsing binary-encoded uint64 value failed; uvarint count {}", k));
  }
  if (k == 0 || size_t(k) > data.size()) return ErrShortBuffer;
  *value = v;
  *n = k;
  return Error();
}

Error nextSeriesID(std::span<const uint8_t>* data, uint64_t* id) {
  uint64_t delta = 0;
  if (Error err = readUvarint(data, &delta)) return err;
  const uint64_t prev = *id;
  if (delta == 0) return Errorf("series IDs do not ascend: {} after {}", prev, prev);
  if (delta > tsdb::MaxSeriesID - prev) {
    // A sum beyond 64 bits is named by the largest 64-bit number.
    constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
    return tsdb::SeriesIDTooLargeError(delta > most - prev ? most : prev + delta);
  }
  *id = prev + delta;
  return Error();
}

Error seriesCountMismatch(uint64_t n, uint64_t count) {
  return Errorf("the series data holds {} IDs where its element counts {}", n, count);
}

}  // namespace vorn::tsi1
