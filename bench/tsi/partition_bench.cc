// TSI partitions: MeasurementExists through the partition (retaining and
// releasing its file set on every call) next to the same lookup on a file
// set retained once, over a partition of 10k series in 100 measurements.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tsdb/index/tsi1/partition.h"
#include "tsdb/series_file.h"

namespace {

struct Opened {
  std::string dir;
  std::unique_ptr<vorn::tsdb::SeriesFile> sfile;
  std::unique_ptr<vorn::tsi1::Partition> p;
  std::vector<std::string> names;
  ~Opened() {
    if (p) (void)p->Close();
    p.reset();
    if (sfile) (void)sfile->Close();
    std::filesystem::remove_all(dir);
  }
};

void Setup(Opened& o) {
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-tsi-partition-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    o.dir = tmpl;
    o.sfile = std::make_unique<vorn::tsdb::SeriesFile>(o.dir + "/_series");
    if (o.sfile->Open()) std::abort();
    o.p = std::make_unique<vorn::tsi1::Partition>(o.sfile.get(), o.dir + "/0");
    o.p->MaxLogFileSize = int64_t(1) << 30;
    if (o.p->Open()) std::abort();
    std::vector<std::string> values;
    for (int i = 0; i < 100; ++i) o.names.push_back("m" + std::to_string(i));
    for (int i = 0; i < 10000; ++i) values.push_back("h" + std::to_string(i));
    std::vector<std::string_view> names;
    std::vector<vorn::models::Tags> tags;
    for (int i = 0; i < 10000; ++i) {
      names.push_back(o.names[size_t(i % 100)]);
      tags.push_back(vorn::models::Tags{vorn::models::Tag{"host", std::string_view(values[size_t(i)])}});
    }
    if (!o.p->ActiveLogFile()->AddSeriesList(o.p->SeriesIDSet().get(), names, tags)) std::abort();
  }
}

Opened& Partition() {
  static Opened o;
  static const bool ready = (Setup(o), true);
  (void)ready;
  return o;
}

void BM_PartitionMeasurementExists(benchmark::State& state) {
  Opened& o = Partition();
  size_t i = 0;
  for (auto _ : state) {
    auto ok = o.p->MeasurementExists(o.names[i++ % o.names.size()]);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PartitionMeasurementExists);

void BM_PartitionFileSetMeasurement(benchmark::State& state) {
  Opened& o = Partition();
  auto fs = o.p->RetainFileSet();
  if (!fs) std::abort();
  size_t i = 0;
  for (auto _ : state) {
    auto m = (*fs)->Measurement(o.names[i++ % o.names.size()]);
    benchmark::DoNotOptimize(m != nullptr && !m->Deleted());
  }
  (*fs)->Release();
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PartitionFileSetMeasurement);

}  // namespace
