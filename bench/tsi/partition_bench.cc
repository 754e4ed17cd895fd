// TSI partitions: MeasurementExists through the partition (retaining and
// releasing its file set on every call) next to the same lookup on a file
// set retained once, over a partition of 10k series in 100 measurements;
// and 200k new series in batches of 1000 through the partition, its log
// rotated every 256 KiB and compacted (log and level compactions running in
// the background), next to AddSeriesList of one log file alone on the same
// batches.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tsdb/index/tsi1/partition.h"
#include "tsdb/series_file.h"

namespace {

// Owns a partition together with the series file and directory under it. The destructor works from
// the top down: the partition holds a raw pointer to the series file, so it is closed and
// destroyed first, and the directory is removed last. The null checks let it run on an object that
// was never filled.
struct Opened {
  std::string dir;
  std::unique_ptr<vorn::tsdb::SeriesFile> sfile;
  std::unique_ptr<vorn::tsi1::Partition> p;
  // Names of the measurements in the partition, which the lookup benchmarks cycle through.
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
    // A limit of 1 GiB, far above what 10000 small series need, so the log is not rotated and the
    // lookups run against one active log.
    o.p->MaxLogFileSize = int64_t(1) << 30;
    if (o.p->Open()) std::abort();
    std::vector<std::string> values;
    for (int i = 0; i < 100; ++i) o.names.push_back("m" + std::to_string(i));
    // All values are stored before the loop below takes views of them, since growth of the vector
    // would move the strings.
    for (int i = 0; i < 10000; ++i) values.push_back("h" + std::to_string(i));
    std::vector<std::string_view> names;
    std::vector<vorn::models::Tags> tags;
    for (int i = 0; i < 10000; ++i) {
      // Series i goes to measurement i % 100, so series 1234 is m34 with host h1234, and each
      // measurement gets 100 series.
      names.push_back(o.names[size_t(i % 100)]);
      tags.push_back(vorn::models::Tags{vorn::models::Tag{"host", std::string_view(values[size_t(i)])}});
    }
    // Written straight to the active log with the partition's own ID set, the same path that
    // WriteAll takes when viaPartition is false.
    if (!o.p->ActiveLogFile()->AddSeriesList(o.p->SeriesIDSet().get(), names, tags)) std::abort();
  }
}

Opened& Partition() {
  static Opened o;
  // The comma expression runs Setup as part of initializing a static, so it happens once, on the
  // first call. It must come after o, which Setup fills.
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
  // Retained once before the loop and released once after it, so a pass pays for the lookup and
  // not for the reference counting.
  auto fs = o.p->RetainFileSet();
  if (!fs) std::abort();
  size_t i = 0;
  for (auto _ : state) {
    auto m = (*fs)->Measurement(o.names[i++ % o.names.size()]);
    // A measurement counts as existing when it is found and not marked deleted; the null test must
    // come first.
    benchmark::DoNotOptimize(m != nullptr && !m->Deleted());
  }
  (*fs)->Release();
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PartitionFileSetMeasurement);

// ---- Writes -----------------------------------------------------------------

constexpr size_t kWriteBatch = 1000;

struct WriteBatches {
  std::vector<std::string> values;
  std::vector<std::string_view> names;
  std::vector<vorn::models::Tags> tags;
  // values is filled completely before the second loop takes views into it. Every fourth series,
  // from the first on, is in mem and the others are in cpu.
  explicit WriteBatches(size_t n) {
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) values.push_back("server-" + std::to_string(i));
    for (size_t i = 0; i < n; ++i) {
      names.push_back(i % 4 ? "cpu" : "mem");
      tags.push_back(vorn::models::Tags{vorn::models::Tag{"host", std::string_view(values[i])}});
    }
  }
};

// Seconds to write the batches through the partition (viaPartition) or
// straight into a log file; background compactions are not waited for.
double WriteAll(const WriteBatches& b, bool viaPartition) {
  // A new directory and partition on each call, so the series are new every time. Its destructor
  // cleans up on return, after the time has been taken.
  Opened o;
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-tsi-partition-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  o.dir = tmpl;
  o.sfile = std::make_unique<vorn::tsdb::SeriesFile>(o.dir + "/_series");
  if (o.sfile->Open()) std::abort();
  o.p = std::make_unique<vorn::tsi1::Partition>(o.sfile.get(), o.dir + "/0");
  // 256 KiB makes the partition rotate its log many times during the run; the other limit, 1 TiB,
  // is out of reach, so the log file alone stays whole.
  o.p->MaxLogFileSize = viaPartition ? 262144 : int64_t(1) << 40;
  if (o.p->Open()) std::abort();
  // Fetched before the clock starts, so the direct path is charged for AddSeriesList and nothing
  // else.
  auto log = o.p->ActiveLogFile();
  auto held = o.p->SeriesIDSet();
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < b.names.size(); i += kWriteBatch) {
    const size_t n = std::min(kWriteBatch, b.names.size() - i);
    auto names = std::span(b.names).subspan(i, n);
    auto tags = std::span(b.tags).subspan(i, n);
    // The two benchmarks differ in this call and in the log size limit; the batches and their
    // order are the same.
    auto ids = viaPartition ? o.p->createSeriesListIfNotExists(names, tags) : log->AddSeriesList(held.get(), names, tags);
    if (!ids) std::abort();
  }
  // Taken before Wait, so compactions still running are left out, though they compete with the
  // writes for the machine while the clock runs.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.p->Wait();
  return secs;
}

void BM_PartitionCreateSeriesList(benchmark::State& state) {
  const WriteBatches b(size_t(state.range(0)));
  for (auto _ : state) state.SetIterationTime(WriteAll(b, true));
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PartitionCreateSeriesList)->Arg(200000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PartitionLogFileAddSeriesList(benchmark::State& state) {
  const WriteBatches b(size_t(state.range(0)));
  for (auto _ : state) state.SetIterationTime(WriteAll(b, false));
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PartitionLogFileAddSeriesList)->Arg(200000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
