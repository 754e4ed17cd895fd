// TSI tag blocks and measurement blocks: the input is parsed as either
// block, and every key, value and measurement the iterators yield is looked
// up through the hash indexes, with its series read both ways.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tsdb/index/tsi1/measurement_block.h"
#include "tsdb/index/tsi1/tag_block.h"

namespace {

using namespace vorn::tsi1;

void TagBlockReads(const std::shared_ptr<std::vector<uint8_t>>& b) {
  TagBlock blk;
  if (blk.UnmarshalBinary(*b, b)) return;
  std::vector<std::string> keys;
  auto itr = blk.TagKeyIterator();
  while (const TagKeyElem* k = itr->Next()) {
    keys.emplace_back(k->Key());
    auto vitr = k->TagValueIterator();
    std::vector<std::string> values;
    while (const TagValueElem* v = vitr->Next()) values.emplace_back(v->Value());
    for (const std::string& v : values) {
      if (auto e = blk.TagValueElem(keys.back(), v)) {
        (void)e->SeriesIDs();
        if (auto ss = e->SeriesIDSet()) (void)(*ss)->Cardinality();
      }
    }
  }
  keys.push_back("host");
  for (const std::string& k : keys) {
    TagBlockKeyElem e;
    (void)blk.DecodeTagKeyElem(k, &e);
    (void)blk.TagValueElem(k, "a");
  }
}

void MeasurementBlockReads(const std::shared_ptr<std::vector<uint8_t>>& b) {
  MeasurementBlock blk;
  if (blk.UnmarshalBinary(*b, b)) return;
  std::vector<std::string> names;
  auto itr = blk.Iterator();
  while (const MeasurementElem* m = itr->Next()) names.emplace_back(m->Name());
  names.push_back("cpu");
  for (const std::string& n : names) {
    MeasurementBlockElem e;
    if (blk.Elem(n, &e)) (void)e.SeriesIDs();
    auto ids = blk.SeriesIDIterator(n);
    for (;;) {
      auto id = ids->Next();
      if (!id || id->SeriesID == 0) break;
    }
  }
  (void)blk.Sketches();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto b = std::make_shared<std::vector<uint8_t>>(data, data + size);
  TagBlockReads(b);
  MeasurementBlockReads(b);
  return 0;
}
