// The walk behind the index-file summary: the elements are decoded by the
// blocks' own bounds-checked element readers, whose errors name the file
// and the element's offset in it.
#include "cmd/vorn_inspect/dumptsi/dumptsi.h"

#include "tsdb/index/tsi1/measurement_block.h"
#include "tsdb/index/tsi1/tag_block.h"

namespace vorn::dumptsi {

namespace {

// Adds the key and value elements of one tag block to c.
Error countTagBlock(const tsi1::TagBlock& blk, IndexFileCounts* c) {
  auto keys = blk.TagKeyIterator();
  while (const auto* k = static_cast<const tsi1::TagBlockKeyElem*>(keys->Next())) {
    ++c->tagKeys;
    tsi1::tagBlockValueIterator values(k->data.buf, blk.owner(), blk.place());
    while (const auto* v = static_cast<const tsi1::TagBlockValueElem*>(values.Next())) {
      ++c->tagValues;
      c->valueSeries += v->SeriesN();
      c->valueSeriesSize += v->SeriesData().size();
    }
    VORN_RETURN_IF_ERROR(values.Err());
  }
  return keys->Err();
}

}  // namespace

Result<IndexFileCounts> CountIndexFile(const tsi1::IndexFile& f) {
  IndexFileCounts c;
  auto itr = f.mblk().Iterator();
  while (const auto* e = static_cast<const tsi1::MeasurementBlockElem*>(itr->Next())) {
    if (const tsi1::TagBlock* blk = f.tblk(e->Name())) {
      if (Error err = countTagBlock(*blk, &c)) return Fail(err);
    }
    ++c.measurements;
    c.measurementSeries += e->SeriesN();
    c.measurementSeriesSize += e->SeriesData().size();
  }
  if (Error err = itr->Err()) return Fail(err);
  return c;
}

}  // namespace vorn::dumptsi
