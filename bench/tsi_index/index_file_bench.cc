// Index files: the merge of several files written to memory next to writing
// the same number of bytes; one tag value's series merged over 2 to 8 files
// next to CRoaring's roaring_bitmap_or_many of the same bitmaps; opening a
// 100 MB file next to reading all its bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <roaring/roaring.h>

#include "bench/tsi_index/index_bench_util.h"
#include "tsdb/index/tsi1/index_file.h"
#include "tsdb/index/tsi1/index_files.h"

namespace {

using namespace vorn;
using namespace vorn::tsi1;
using bench::IndexFileFixture;

// Eight files of one measurement, 2000 values of one key, each value with
// 64 series per file.
IndexFileFixture& Files() {
  // Built on the first call and shared by the benchmarks that use it; each calls it before its
  // timed loop, so writing the files is not timed.
  static IndexFileFixture f(8, 2000, 64, "merge");
  return f;
}

void BM_IndexFilesCompactTo(benchmark::State& state) {
  IndexFiles files = Files().List(4);
  int64_t n = 0;
  for (auto _ : state) {
    // Each merge gets a fresh sink with 64 MiB reserved up front, which keeps regrowth of the
    // string up to that size out of the timing. The baseline below reserves the same.
    bufio::StringSink out;
    out.data.reserve(64 << 20);
    (void)files.CompactTo(&out, nullptr, 0, 0, nullptr, &n);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_IndexFilesCompactTo)->Unit(benchmark::kMillisecond);

// The same number of bytes through the same 4096-byte buffer.
void BM_IndexFilesWriteSameBytes(benchmark::State& state) {
  IndexFiles files = Files().List(4);
  bufio::StringSink merged;
  int64_t n = 0;
  (void)files.CompactTo(&merged, nullptr, 0, 0, nullptr, &n);
  const auto* p = reinterpret_cast<const uint8_t*>(merged.data.data());
  for (auto _ : state) {
    bufio::StringSink out;
    out.data.reserve(64 << 20);
    bufio::BufferedWriter w(&out, indexFilesBufferSize);
    // Chunks of 64 bytes, the last one cut to what is left so that the span stays inside the data:
    // 130 bytes would go out as 64, 64 and 2.
    for (size_t off = 0; off < merged.data.size(); off += 64) {
      (void)w.Write(std::span(p + off, std::min<size_t>(64, merged.data.size() - off)));
    }
    (void)w.Flush();
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_IndexFilesWriteSameBytes)->Unit(benchmark::kMillisecond);

// No ID occurs in two files, so the merged set of n files holds 64 * n series: 128 for two files,
// 512 for eight.
void BM_IndexFilesValueSeries(benchmark::State& state) {
  IndexFiles files = Files().List(int(state.range(0)));
  uint64_t ids = 0;
  for (auto _ : state) {
    auto ss = files.TagValueSeriesIDSet("cpu", "host", Files().Value(7));
    ids = (*ss)->Cardinality();
    benchmark::DoNotOptimize(ids);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["ids"] = double(ids);
}
// Runs with 2, 4, 6 and 8 files. The upper bound must not exceed the eight files of the fixture,
// since List indexes its opened files unchecked.
BENCHMARK(BM_IndexFilesValueSeries)->DenseRange(2, 8, 2);

void BM_CRoaringOrMany(benchmark::State& state) {
  std::vector<roaring_bitmap_t*> bitmaps = Files().ValueBitmaps(7, int(state.range(0)));
  for (auto _ : state) {
    // The union is a new bitmap owned by the caller, so freeing it is part of each timed
    // iteration; the inputs live until after the loop.
    roaring_bitmap_t* r = roaring_bitmap_or_many(bitmaps.size(), const_cast<const roaring_bitmap_t**>(bitmaps.data()));
    benchmark::DoNotOptimize(roaring_bitmap_get_cardinality(r));
    roaring_bitmap_free(r);
  }
  for (auto* b : bitmaps) roaring_bitmap_free(b);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_CRoaringOrMany)->DenseRange(2, 8, 2);

// One file of about 100 MB.
IndexFileFixture& Large() {
  // 200000 values of 240 series give the IDs 1 to 48000000. The tag must differ from "merge": the
  // directory name is made of tag and process id, and each fixture removes its directory on
  // destruction.
  static IndexFileFixture f(1, 200000, 240, "large");
  return f;
}

void BM_IndexFileOpen(benchmark::State& state) {
  const std::string path = Large().Path(0);
  int64_t size = 0;
  for (auto _ : state) {
    auto f = NewIndexFile(nullptr);
    f->SetPath(path);
    if (Error err = f->Open()) state.SkipWithError(err.message().c_str());
    size = f->Size();
    (void)f->Close();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  state.counters["MB"] = double(size) / 1e6;
}
BENCHMARK(BM_IndexFileOpen)->Unit(benchmark::kMillisecond);

void BM_IndexFileRead(benchmark::State& state) {
  const std::string path = Large().Path(0);
  std::vector<char> buf(1 << 20);
  int64_t size = 0;
  for (auto _ : state) {
    // Reset for each pass, so that size ends as the bytes of one pass and can be multiplied by the
    // iteration count.
    size = 0;
    int fd = ::open(path.c_str(), O_RDONLY);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) size += n;
    ::close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_IndexFileRead)->Unit(benchmark::kMillisecond);

}  // namespace
