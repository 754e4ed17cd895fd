// Throughput of the TSM writer and cost of opening a TSM index.
#include <unistd.h>

#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tsdb/engine/tsm1/index.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1 {
namespace {

std::vector<uint8_t> Block(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + 7);
  b[0] = 1;
  return b;
}

std::string KeyName(int i) { return fmt::format("cpu,host=server{:07d}#!~#usage", i); }

// Writes `keys` keys of `blocksPerKey` blocks each, 1 KiB per block, into
// memory; reports the block bytes per second.
void BM_WriteBlocksToMemory(benchmark::State& state) {
  const int keys = int(state.range(0));
  const int blocksPerKey = 10;
  const auto block = Block(1024);
  std::vector<std::string> names;
  for (int i = 0; i < keys; ++i) names.push_back(KeyName(i));
  for (auto _ : state) {
    StringSink out;
    out.data.reserve(size_t(keys) * blocksPerKey * 1100);
    auto w = NewTSMWriter(&out);
    for (int k = 0; k < keys; ++k) {
      for (int b = 0; b < blocksPerKey; ++b) (void)(*w)->WriteBlock(names[size_t(k)], b * 10, b * 10 + 9, block);
    }
    (void)(*w)->WriteIndex();
    (void)(*w)->Flush();
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * keys * blocksPerKey * int64_t(block.size()));
}
BENCHMARK(BM_WriteBlocksToMemory)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same into a file, with the index spooled beside it.
void BM_WriteBlocksToFileSpooled(benchmark::State& state) {
  const int keys = int(state.range(0));
  const int blocksPerKey = 10;
  const auto block = Block(1024);
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("tsm_bench_{}.tsm.tmp", ::getpid())).string();
  for (auto _ : state) {
    auto out = FileSink::Create(path);
    auto w = NewTSMWriterWithDiskBuffer(out->get());
    for (int k = 0; k < keys; ++k) {
      const std::string key = KeyName(k);
      for (int b = 0; b < blocksPerKey; ++b) (void)(*w)->WriteBlock(key, b * 10, b * 10 + 9, block);
    }
    (void)(*w)->WriteIndex();
    (void)(*w)->Close();
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(int64_t(state.iterations()) * keys * blocksPerKey * int64_t(block.size()));
}
BENCHMARK(BM_WriteBlocksToFileSpooled)->Arg(1000)->Unit(benchmark::kMillisecond);

// The bytes of a file with `keys` keys of one small block each.
const std::string& FileWithKeys(int keys) {
  static std::string file;
  static int built = 0;
  if (built != keys) {
    StringSink out;
    auto w = NewTSMWriter(&out);
    const auto block = Block(16);
    for (int i = 0; i < keys; ++i) (void)(*w)->WriteBlock(KeyName(i), i, i + 1, block);
    (void)(*w)->WriteIndex();
    (void)(*w)->Flush();
    file = std::move(out.data);
    built = keys;
  }
  return file;
}

size_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return size_t(resident) * size_t(::sysconf(_SC_PAGESIZE));
}

// Bytes of heap in use, small and large allocations.
size_t HeapBytes() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Parses the index of a file with 10^6 keys; reports the resident memory
// and heap that one opened index adds per key (the index bytes themselves
// belong to the file's mapping and are not counted). Timed by the wall
// clock: a large index is parsed on several threads.
void BM_OpenIndex(benchmark::State& state) {
  const int keys = int(state.range(0));
  const std::string& file = FileWithKeys(keys);
  auto section = indexSection({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
  // Resident memory of one index kept open, measured before the timed runs
  // so that no freed memory is reused.
  malloc_trim(0);
  const size_t before = ResidentBytes();
  const size_t heapBefore = HeapBytes();
  auto kept = std::make_unique<indirectIndex>();
  if (Error err = kept->UnmarshalBinary(*section)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  const double perKey = double(ResidentBytes() - before) / keys;
  const double heapPerKey = double(HeapBytes() - heapBefore) / keys;
  for (auto _ : state) {
    auto idx = std::make_unique<indirectIndex>();
    (void)idx->UnmarshalBinary(*section);
    benchmark::DoNotOptimize(idx->KeyCount());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(section->size()));
  state.counters["rss_bytes_per_key"] = perKey;
  state.counters["heap_bytes_per_key"] = heapPerKey;
  state.counters["keys"] = keys;
}
BENCHMARK(BM_OpenIndex)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Exact lookups in an index of 10^6 keys.
void BM_IndexLookup(benchmark::State& state) {
  const int keys = int(state.range(0));
  const std::string& file = FileWithKeys(keys);
  auto section = indexSection({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
  indirectIndex idx;
  (void)idx.UnmarshalBinary(*section);
  std::vector<std::string> probes;
  for (int i = 0; i < 1024; ++i) probes.push_back(KeyName(int((uint64_t(i) * 2654435761u) % uint64_t(keys))));
  std::vector<IndexEntry> entries;
  size_t i = 0;
  for (auto _ : state) {
    idx.ReadEntries(probes[i++ & 1023], &entries);
    benchmark::DoNotOptimize(entries.data());
  }
}
BENCHMARK(BM_IndexLookup)->Arg(1000000);

}  // namespace
}  // namespace vorn::tsm1

BENCHMARK_MAIN();
