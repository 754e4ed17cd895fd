// TSI log files: the input is a ".tsl" file, opened read-only over a small
// series file made once per process, and asked every read a file set asks.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/tsi_log_series.h"
#include "tsdb/index/tsi1/log_file.h"

using vorn::fuzz::DrainSeriesIDs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsi1;
  vorn::tsdb::SeriesFile* sfile = vorn::fuzz::TSILogSeriesFile();
  const std::string path = vorn::fuzz::WriteScratchFile("L0-00000001.tsl", data, size);
  LogFile f(sfile, path);
  // Input that the log file rejects ends the run here as a normal result; the queries below need a
  // file that opened.
  if (f.OpenReadOnly()) return 0;
  auto probe = vorn::tsdb::NewSeriesIDSet({1, 2, 3, 4, 5, 6, 7, 8});
  auto mitr = f.MeasurementIterator();
  while (const MeasurementElem* m = mitr->Next()) {
    // Names and keys come from the file's own iterators, so the lookups below ask for entries that
    // were just listed rather than for invented ones.
    const std::string name(m->Name());
    (void)f.Measurement(name);
    (void)f.MeasurementHasSeries(*probe, name);
    DrainSeriesIDs(f.MeasurementSeriesIDIterator(name).get());
    auto kitr = f.TagKeyIterator(name);
    // The key iterator may be null, and the conditional then ends the loop before its first pass
    // instead of calling Next on it.
    while (const TagKeyElem* k = kitr ? kitr->Next() : nullptr) {
      const std::string key(k->Key());
      (void)f.TagKey(name, key);
      // This call can fail, so its result is tested before it is unwrapped; all stays in scope
      // until the drain ends.
      if (auto all = f.TagKeySeriesIDIterator(name, key)) DrainSeriesIDs(all->get());
      auto vitr = k->TagValueIterator();
      while (const TagValueElem* v = vitr->Next()) {
        (void)f.TagValue(name, key, v->Value());
        (void)f.TagValueSeriesIDSet(name, key, v->Value());
      }
    }
  }
  DrainSeriesIDs(f.SeriesIDIterator().get());
  (void)f.MeasurementNames();
  (void)f.MeasurementsSketches();
  (void)f.SeriesSketches();
  (void)(f.MeasurementN() + f.TagKeyN() + f.TagValueN() + f.SeriesN() + uint64_t(f.bytes()));
  (void)f.Close();
  return 0;
}
