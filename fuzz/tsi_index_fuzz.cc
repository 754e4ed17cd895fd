// TSI index files: the input is a ".tsi" file, parsed in a buffer of exactly
// its size over a small series file made once per process, asked every read
// of a file, and merged on its own into a new index file.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/tsi_log_series.h"
#include "pkg/bufio/bufio.h"
#include "tsdb/index/tsi1/index_file.h"
#include "tsdb/index/tsi1/index_files.h"

using vorn::fuzz::DrainSeriesIDs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsi1;
  vorn::tsdb::SeriesFile* sfile = vorn::fuzz::TSILogSeriesFile();
  auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
  auto f = NewIndexFile(sfile);
  f->SetPath("L1-00000001.tsi");
  if (f->UnmarshalBinary(*bytes, bytes)) return 0;
  auto probe = vorn::tsdb::NewSeriesIDSet({1, 2, 3, 4, 5, 6, 7, 8});
  auto mitr = f->MeasurementIterator();
  while (const MeasurementElem* m = mitr->Next()) {
    const std::string name(m->Name());
    (void)f->Measurement(name);
    (void)f->MeasurementHasSeries(*probe, name);
    DrainSeriesIDs(f->MeasurementSeriesIDIterator(name).get());
    auto kitr = f->TagKeyIterator(name);
    while (const TagKeyElem* k = kitr ? kitr->Next() : nullptr) {
      const std::string key(k->Key());
      (void)f->TagKey(name, key);
      if (auto all = f->TagKeySeriesIDIterator(name, key)) DrainSeriesIDs(all->get());
      auto vitr = f->TagValueIterator(name, key);
      while (const TagValueElem* v = vitr ? vitr->Next() : nullptr) {
        (void)f->TagValue(name, key, v->Value());
        if (auto ss = f->TagValueSeriesIDSet(name, key, v->Value()); ss && *ss) (void)(*ss)->Cardinality();
      }
    }
  }
  (void)f->MeasurementN();
  (void)f->MeasurementsSketches();
  (void)f->SeriesSketches();
  if (auto ss = f->SeriesIDSet()) (void)(*ss)->Cardinality();
  if (auto ts = f->TombstoneSeriesIDSet()) (void)(*ts)->Cardinality();
  (void)f->bytes();

  vorn::bufio::StringSink out;
  int64_t n = 0;
  (void)IndexFiles{f}.CompactTo(&out, sfile, 0, 0, nullptr, &n);
  (void)f->Close();
  return 0;
}
