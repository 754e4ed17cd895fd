// The walk behind the index-file summary: the elements are decoded by the
// blocks' own bounds-checked element readers, and every fault is reported
// with the file and the element's offset in it.
#include "cmd/vorn_inspect/dumptsi/dumptsi.h"

#include "tsdb/index/tsi1/measurement_block.h"
#include "tsdb/index/tsi1/tag_block.h"

namespace vorn::dumptsi {

namespace {

// The offset of p in the file's bytes.
int64_t offsetIn(const tsi1::IndexFile& f, const uint8_t* p) { return int64_t(p - f.data().data()); }

Error damaged(const tsi1::IndexFile& f, std::string_view what, int64_t offset, const Error& cause) {
  return Wrapf(cause, "{}: {} at offset {}", f.Path(), what, offset);
}

// Adds the key and value elements of one tag block to c.
Error countTagBlock(const tsi1::IndexFile& f, const tsi1::TagBlock& blk, IndexFileCounts* c) {
  const int64_t blockOffset = offsetIn(f, blk.data().data());
  int64_t keyPos = blk.trailer().KeyData.Offset;
  auto keys = blk.TagKeyIterator();
  while (const auto* k = static_cast<const tsi1::TagBlockKeyElem*>(keys->Next())) {
    ++c->tagKeys;
    int64_t valuePos = k->data.offset;
    tsi1::tagBlockValueIterator values(k->data.buf, blk.owner());
    while (const auto* v = static_cast<const tsi1::TagBlockValueElem*>(values.Next())) {
      ++c->tagValues;
      c->valueSeries += v->SeriesN();
      c->valueSeriesSize += v->SeriesData().size();
      valuePos += v->Size();
    }
    if (Error err = values.Err()) return damaged(f, "tag value element", blockOffset + valuePos, err);
    keyPos += k->size;
  }
  if (Error err = keys->Err()) return damaged(f, "tag key element", blockOffset + keyPos, err);
  return Error();
}

}  // namespace

Result<IndexFileCounts> CountIndexFile(const tsi1::IndexFile& f) {
  IndexFileCounts c;
  const tsi1::MeasurementBlock& mblk = f.mblk();
  // The element area opens with a pad byte; the elements follow it.
  int64_t pos = mblk.data().empty() ? 0 : offsetIn(f, mblk.data().data()) + tsi1::MeasurementFillSize;
  auto itr = mblk.Iterator();
  while (const auto* e = static_cast<const tsi1::MeasurementBlockElem*>(itr->Next())) {
    if (const tsi1::TagBlock* blk = f.tblk(e->Name())) {
      if (Error err = countTagBlock(f, *blk, &c)) return Fail(err);
    }
    ++c.measurements;
    c.measurementSeries += e->SeriesN();
    c.measurementSeriesSize += e->SeriesData().size();
    pos += e->Size();
  }
  if (Error err = itr->Err()) return Fail(damaged(f, "measurement element", pos, err));
  return c;
}

}  // namespace vorn::dumptsi
