// Segment reading next to Snappy decompression alone on the same frames,
// acknowledged WAL writes per second by writer threads, and how many writes
// one slow fsync answers.
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/testutil/temp_dir.h"
#include "tsdb/engine/tsm1/wal.h"

namespace vorn::tsm1 {
namespace {

// 500 write entries of 10 keys with 100 float values each, as one segment.
struct Fixture {
  testutil::TempDir dir;
  std::string path;
  std::string bytes;                     // the whole segment
  std::vector<std::string> compressed;   // each frame's Snappy block

  Fixture() {
    path = dir.Join("_00001.wal");
    for (int e = 0; e < 500; ++e) {
      std::map<std::string, Values> values;
      for (int k = 0; k < 10; ++k) {
        Values list;
        for (int i = 0; i < 100; ++i) list.push_back(NewFloatValue(int64_t(e) * 1000000 + i, double(i) * 0.25 + e));
        values["cpu,host=server" + std::to_string(k) + "#!~#usage_user"] = std::move(list);
      }
      std::string payload = *WriteWALEntry(std::move(values)).MarshalBinary();
      std::string block;
      snappy::Compress(payload.data(), payload.size(), &block);
      bytes.push_back(char(WriteWALEntryType));
      binaryutil::AppendUint32BE(&bytes, uint32_t(block.size()));
      bytes += block;
      compressed.push_back(std::move(block));
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }
};

Fixture& Segment() {
  static Fixture f;
  return f;
}

void BM_SegmentRead(benchmark::State& state) {
  Fixture& f = Segment();
  for (auto _ : state) {
    auto r = OpenWALSegmentReader(f.path);
    int64_t entries = 0;
    while ((*r)->Next()) {
      if (!(*r)->Read()) state.SkipWithError("read failed");
      ++entries;
    }
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes.size()));
}
BENCHMARK(BM_SegmentRead);

void BM_SnappyRawUncompressOnly(benchmark::State& state) {
  Fixture& f = Segment();
  std::string out;
  for (auto _ : state) {
    for (const std::string& block : f.compressed) {
      size_t n = 0;
      snappy::GetUncompressedLength(block.data(), block.size(), &n);
      out.resize(n);
      snappy::RawUncompress(block.data(), block.size(), out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes.size()));
}
BENCHMARK(BM_SnappyRawUncompressOnly);

// Writers share one WAL with real fsyncs; each write waits for its fsync.
std::unique_ptr<WAL> shared_wal;
std::unique_ptr<testutil::TempDir> shared_dir;

void BM_WALWriteMulti(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared_dir = std::make_unique<testutil::TempDir>();
    shared_wal = NewWAL(shared_dir->path());
    if (shared_wal->Open()) state.SkipWithError("open failed");
  }
  const std::string key = "cpu,host=server" + std::to_string(state.thread_index()) + "#!~#usage_user";
  int64_t t = 0;
  for (auto _ : state) {
    std::map<std::string, Values> values;
    values[key] = Values{NewFloatValue(++t, 1.5), NewFloatValue(++t, 2.5)};
    if (!shared_wal->WriteMulti(std::move(values))) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  if (state.thread_index() == 0) {
    shared_wal.reset();
    shared_dir.reset();
  }
}
BENCHMARK(BM_WALWriteMulti)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// Group commit on a slow disk: each fsync takes 200 us more, and writers
// gather behind it. writes_per_fsync is how many writes one fsync answered
// on average; it follows the machine's load, so it is measured here rather
// than asserted by a test.
std::unique_ptr<WAL> slow_wal;
std::unique_ptr<testutil::TempDir> slow_dir;
std::atomic<int64_t> slow_syncs{0};

void BM_WALGroupCommitSlowDisk(benchmark::State& state) {
  if (state.thread_index() == 0) {
    slow_dir = std::make_unique<testutil::TempDir>();
    slow_wal = NewWAL(slow_dir->path());
    slow_syncs = 0;
    slow_wal->SetSyncFunc([](SegmentFile& f) {
      ++slow_syncs;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return f.Sync();
    });
    if (slow_wal->Open()) state.SkipWithError("open failed");
  }
  const std::string key = "cpu,host=server" + std::to_string(state.thread_index()) + "#!~#usage_user";
  int64_t t = 0;
  for (auto _ : state) {
    std::map<std::string, Values> values;
    ++t;
    values[key] = Values{NewIntegerValue(t, t)};
    if (!slow_wal->WriteMulti(std::move(values))) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  if (state.thread_index() == 0) {
    // The other threads' writes have all returned once the timed loop ends.
    const int64_t writes = slow_wal->stats.WriteOK.load();
    state.counters["writes_per_fsync"] = double(writes) / double(std::max<int64_t>(slow_syncs.load(), 1));
    slow_wal.reset();
    slow_dir.reset();
  }
}
BENCHMARK(BM_WALGroupCommitSlowDisk)->Threads(64)->UseRealTime();

}  // namespace
}  // namespace vorn::tsm1

BENCHMARK_MAIN();
