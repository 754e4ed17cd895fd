// Point writes through the engine (points and values per second) beside the
// cache's and the WAL's WriteMulti of the same values alone, in the same
// run. A batch is 5,000 points of 4 fields each (20,000 values) over 500
// series; every 20 batches the cache is flushed outside the timing so that
// it stays small.
//
// BM_WriteFreshEngine writes 200 batches of 5,000 points over 1,000 series,
// one float field, into a new engine whose WAL syncs every write; beside it,
// BM_WriteFreshEngineFrames writes the 200 WAL frames those batches make,
// each with one write(2) and one fsync, into a new file. The points are made
// before the timing, so that on both sides the writes follow one another
// at once (an fsync after a pause of a few milliseconds costs this machine
// about twice one that follows another at once).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tsdb/engine/tsm1/cache.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_crash_util.h"
#include "tsdb/engine/tsm1/point_test_util.h"
#include "tsdb/engine/tsm1/wal.h"
#include "tsdb/engine/tsm1/wal_segment.h"
#include "tsdb/index_set_test_util.h"

namespace vorn::tsm1 {
namespace {

constexpr int kPoints = 5000;
constexpr int kFields = 4;
constexpr int kSeries = 500;

std::vector<std::unique_ptr<models::Point>> Batch() {
  std::vector<std::string> lines;
  for (int i = 0; i < kPoints; i++) {
    lines.push_back(fmt::format("cpu,host=h{},region=r{} a={}.5,b={}i,c=true,d={}u {}", i % kSeries, i % 7, i, i, i,
                                int64_t(i / kSeries) * 1000000000));
  }
  return testutil::Points(lines);
}

// The value map that a write of Batch() makes.
std::map<std::string, Values> BatchValues() {
  std::map<std::string, Values> m;
  for (int i = 0; i < kPoints; i++) {
    const std::string series = fmt::format("cpu,host=h{},region=r{}#!~#", i % kSeries, i % 7);
    const int64_t t = int64_t(i / kSeries) * 1000000000;
    m[series + "a"].push_back(NewFloatValue(t, i + 0.5));
    m[series + "b"].push_back(NewIntegerValue(t, i));
    m[series + "c"].push_back(NewBooleanValue(t, true));
    m[series + "d"].push_back(NewUnsignedValue(t, uint64_t(i)));
  }
  return m;
}

std::filesystem::path TempRoot(const char* what) {
  auto p = std::filesystem::temp_directory_path() / fmt::format("engine_write_bench_{}_{}", what, ::getpid());
  std::filesystem::remove_all(p);
  return p;
}

void Report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.counters["values_per_second"] =
      benchmark::Counter(double(state.iterations()) * kPoints * kFields, benchmark::Counter::kIsRate);
}

// Times write per iteration; every 20 writes, untimed, empties the cache.
template <typename W, typename F>
void WriteLoop(benchmark::State& state, W write, F flush) {
  int n = 0;
  for (auto _ : state) {
    if (Error err = write()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    if (++n % 20 == 0) {
      state.PauseTiming();
      flush();
      state.ResumeTiming();
    }
  }
  Report(state);
}

void BM_WritePoints(benchmark::State& state) {
  const auto root = TempRoot("engine");
  auto index = std::make_shared<tsdb::testutil::FakeIndex>("db", true);
  auto e = NewEngine(1, index, (root / "data").string(), (root / "wal").string(), nullptr, TestOptions());
  e->SetEnabled(false);
  if (Error err = e->Open()) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  const auto points = Batch();
  WriteLoop(state, [&] { return e->WritePoints(points); }, [&] { (void)e->WriteSnapshot(); });
  (void)e->Close();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_WritePoints)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WritePointsCacheWriteMulti(benchmark::State& state) {
  const auto values = BatchValues();
  auto cache = NewCache(0);
  WriteLoop(state, [&] { return cache->WriteMulti(values); }, [&] { cache = NewCache(0); });
}
BENCHMARK(BM_WritePointsCacheWriteMulti)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WritePointsWALWriteMulti(benchmark::State& state) {
  const auto root = TempRoot("wal");
  std::filesystem::create_directories(root);
  WAL wal(root.string());
  if (Error err = wal.Open()) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  const auto values = BatchValues();
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = values;  // the WAL takes the map over, as a point write hands it on
    state.ResumeTiming();
    if (auto r = wal.WriteMulti(std::move(copy)); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  Report(state);
  (void)wal.Close();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_WritePointsWALWriteMulti)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kFreshBatches = 200;
constexpr int kFreshSeries = 1000;

// Batch b of the fresh-engine write: every series 5 times, at the seconds
// 5b to 5b+4.
std::vector<std::unique_ptr<models::Point>> FreshBatch(int b) {
  std::vector<std::string> lines;
  lines.reserve(kPoints);
  for (int i = 0; i < kPoints; i++) {
    const int64_t t = (int64_t(b) * (kPoints / kFreshSeries) + i / kFreshSeries) * 1000000000;
    lines.push_back(fmt::format("cpu,host=server{:04d},region=r{} value={}.25 {}", i % kFreshSeries, i % 5,
                                (b * 7 + i) % 1000, t));
  }
  return testutil::Points(lines);
}

using PointBatch = std::vector<std::unique_ptr<models::Point>>;

// The points of all fresh-engine batches, made once for every benchmark
// that needs them (about 300 MB), so that the timed writes follow one
// another with no other work between them.
const std::vector<PointBatch>& FreshBatches() {
  static const std::vector<PointBatch> batches = [] {
    std::vector<PointBatch> out;
    for (int b = 0; b < kFreshBatches; b++) out.push_back(FreshBatch(b));
    return out;
  }();
  return batches;
}

// Writes the fresh-engine batches into a new engine under root, which is
// opened and closed untimed. Without sync, the WAL's fsync does nothing.
Error WriteFreshEngine(benchmark::State* state, const std::filesystem::path& root, bool sync) {
  const std::vector<PointBatch>& batches = FreshBatches();
  auto index = std::make_shared<tsdb::testutil::FakeIndex>("db", true);
  auto e = NewEngine(1, index, (root / "data").string(), (root / "wal").string(), nullptr, TestOptions());
  e->SetEnabled(false);
  if (!sync) e->WAL->SetSyncFunc([](SegmentFile&) { return Error(); });
  VORN_RETURN_IF_ERROR(e->Open());
  if (state) state->ResumeTiming();
  Error err;
  for (const PointBatch& points : batches) {
    if ((err = e->WritePoints(points))) break;
  }
  if (state) state->PauseTiming();
  Error closeErr = e->Close();
  return err ? err : closeErr;
}

// 200 batches into a fresh engine per iteration; range(0) is 1 for a WAL
// synced per write, 0 for a WAL whose fsync does nothing (the engine's own
// work alone).
void BM_WriteFreshEngine(benchmark::State& state) {
  const auto root = TempRoot("fresh");
  FreshBatches();  // made before the first iteration's timing
  for (auto _ : state) {
    state.PauseTiming();
    if (Error err = WriteFreshEngine(&state, root, state.range(0) != 0)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    std::filesystem::remove_all(root);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFreshBatches * kPoints);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_WriteFreshEngine)->ArgName("sync")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The frames of the WAL segments in dir, in order; each frame is its kind,
// its length and its compressed payload.
Result<std::vector<std::string>> SegmentFrames(const std::filesystem::path& dir) {
  Result<std::vector<std::string>> names = segmentFileNames(dir.string());
  if (!names) return names;
  std::vector<std::string> frames;
  for (const std::string& name : *names) {
    std::ifstream in(name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t pos = 0; pos < bytes.size();) {
      if (bytes.size() - pos < kWALFrameHeaderSize) return Failf("{}: short frame header at {}", name, pos);
      const auto* h = reinterpret_cast<const uint8_t*>(bytes.data() + pos + 1);
      const size_t len = (size_t(h[0]) << 24) | (size_t(h[1]) << 16) | (size_t(h[2]) << 8) | size_t(h[3]);
      if (len > bytes.size() - pos - kWALFrameHeaderSize) return Failf("{}: frame at {} runs past the end", name, pos);
      frames.push_back(bytes.substr(pos, kWALFrameHeaderSize + len));
      pos += kWALFrameHeaderSize + len;
    }
  }
  return frames;
}

// write(2) and fsync of each frame that the fresh-engine batches make, one
// after the other, into a new file.
void BM_WriteFreshEngineFrames(benchmark::State& state) {
  const auto root = TempRoot("frames");
  // The frames come from one untimed write of the batches.
  if (Error err = WriteFreshEngine(nullptr, root, true)) return state.SkipWithError(err.message().c_str());
  Result<std::vector<std::string>> frames = SegmentFrames(root / "wal");
  if (!frames) return state.SkipWithError(frames.error().message().c_str());
  if (frames->size() != size_t(kFreshBatches)) return state.SkipWithError("expected one WAL frame a batch");
  const std::string path = (root / "frames.wal").string();
  for (auto _ : state) {
    state.PauseTiming();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return state.SkipWithError("open failed");
    Error err;
    state.ResumeTiming();
    for (const std::string& f : *frames) {
      if (::write(fd, f.data(), f.size()) != ssize_t(f.size())) {
        err = Errorf("write: {}", std::strerror(errno));
      } else if (::fsync(fd) != 0) {
        err = Errorf("fsync: {}", std::strerror(errno));
      }
      if (err) break;
    }
    state.PauseTiming();
    ::close(fd);
    std::filesystem::remove(path);
    if (err) return state.SkipWithError(err.message().c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFreshBatches * kPoints);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_WriteFreshEngineFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorn::tsm1
