// TSI log files: AddSeriesList of new series of five tags each, in batches
// of 1000 (series per second, and bytes of log per series), next to
// std::unordered_map insertion of the same series keys; and the replay of
// the resulting file at open next to the ISA-L CRC-32 of the same bytes;
// and the compaction of a log of 100k series into an index file next to
// writing the same number of bytes through the same 128 KiB buffer.
#include <isa-l/crc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "models/points.h"
#include "tsdb/index/tsi1/log_file.h"
#include "tsdb/series_file.h"

namespace {

using vorn::models::Tag;
using vorn::models::Tags;

constexpr size_t kBatch = 1000;

// The names and tags are views, and those of the tag values point into values. Moving the struct
// keeps them valid because a moved vector keeps its heap block; a copy would still point into the
// original.
struct Batches {
  std::vector<std::string> values;  // backing bytes of the tag values
  std::vector<std::string_view> names;
  std::vector<Tags> tags;
};

Batches MakeSeries(size_t n) {
  Batches b;
  b.values.reserve(n * 5);
  for (size_t i = 0; i < n; ++i) {
    // Tag k takes i shifted right by 4k bits, modulo 10000. Series 100000 gets value0, value6250,
    // value390, value24 and value1, so the first tag changes with every series and the last one
    // every 65536. Series 10000 apart share the first tag, but their second differs by 625, which
    // keeps the tag sets distinct.
    for (size_t k = 0; k < 5; ++k) b.values.push_back("value" + std::to_string((i >> (k * 4)) % 10000));
  }
  // The keys are in sorted order, so the tags of each series are sorted by key as they are pushed.
  static const char* keys[5] = {"host", "rack", "region", "service", "zone"};
  // A second loop, because views may be taken only once values is complete: if the vector grew,
  // its short strings would move and leave the views dangling.
  for (size_t i = 0; i < n; ++i) {
    // Every third series, starting with the first, goes to disk_io and the rest to cpu.
    b.names.push_back(i % 3 ? "cpu" : "disk_io");
    Tags t;
    for (size_t k = 0; k < 5; ++k) t.push_back(Tag{keys[k], std::string_view(b.values[i * 5 + k])});
    b.tags.push_back(std::move(t));
  }
  return b;
}

std::string TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and the same
  // string then holds the path of the new directory.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-tsi-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// The series file and log of n series, written once per process.
struct Written {
  std::string dir, path;
  std::unique_ptr<vorn::tsdb::SeriesFile> sfile;
  // Length of the log in bytes after the last batch.
  int64_t size = 0;
  // Time spent in the AddSeriesList loop alone.
  double seconds = 0;
};

// Opens a series file and a log in a new directory and adds all of b to the log. The log is closed
// on return, but the series file stays open because a log opened later on the same path needs it;
// the caller closes it and then removes the directory.
Written Write(const Batches& b) {
  Written w;
  w.dir = TempDir();
  w.path = w.dir + "/L0-00000001.tsl";
  w.sfile = std::make_unique<vorn::tsdb::SeriesFile>(w.dir + "/_series");
  if (w.sfile->Open()) std::abort();
  vorn::tsi1::LogFile log(w.sfile.get(), w.path);
  if (log.Open()) std::abort();
  vorn::tsdb::SeriesIDSet held;
  // The clock starts after both files are open and stops before the log is closed, so seconds
  // covers nothing but the batches.
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < b.names.size(); i += kBatch) {
    // The last batch may be shorter: 2500 series would go in as 1000, 1000 and 500.
    const size_t n = std::min(kBatch, b.names.size() - i);
    auto ids = log.AddSeriesList(&held, std::span(b.names).subspan(i, n), std::span(b.tags).subspan(i, n));
    if (!ids) std::abort();
  }
  w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  w.size = log.Size();
  (void)log.Close();
  return w;
}

void BM_LogFileAddSeriesList(benchmark::State& state) {
  const Batches b = MakeSeries(size_t(state.range(0)));
  for (auto _ : state) {
    Written w = Write(b);
    // With UseManualTime this is the time reported, which leaves out creating, opening and
    // removing the files.
    state.SetIterationTime(w.seconds);
    state.counters["bytes_per_series"] = double(w.size) / double(b.names.size());
    (void)w.sfile->Close();
    std::filesystem::remove_all(w.dir);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LogFileAddSeriesList)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LogFileUnorderedMapInsert(benchmark::State& state) {
  const Batches b = MakeSeries(size_t(state.range(0)));
  std::vector<std::string> keys;
  keys.reserve(b.names.size());
  // The keys are joined before the loop, so the map is charged for hashing, copying and inserting
  // them but not for building them.
  for (size_t i = 0; i < b.names.size(); ++i) keys.push_back(vorn::models::MakeKey(b.names[i], b.tags[i]));
  for (auto _ : state) {
    std::unordered_map<std::string, uint64_t> m;
    for (size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], i + 1);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LogFileUnorderedMapInsert)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Removed at exit.
Written& Replayable() {
  // Both the replay and the checksum benchmark use this one log, so they process the same bytes.
  // It is written on the first call, and the destructor closes the series file before its
  // directory goes.
  static struct Holder {
    Written w = Write(MakeSeries(1000000));
    ~Holder() {
      (void)w.sfile->Close();
      std::filesystem::remove_all(w.dir);
    }
  } h;
  return h.w;
}

void BM_LogFileReplay(benchmark::State& state) {
  Written& w = Replayable();
  for (auto _ : state) {
    // The replay happens when a log is opened, so each pass needs a new LogFile on the same path.
    vorn::tsi1::LogFile log(w.sfile.get(), w.path);
    if (log.OpenReadOnly()) std::abort();
    benchmark::DoNotOptimize(log.SeriesN());
    // Closing is kept out of the measured time.
    state.PauseTiming();
    (void)log.Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * w.size);
}
BENCHMARK(BM_LogFileReplay)->Unit(benchmark::kMillisecond);

void BM_LogFileCrc32(benchmark::State& state) {
  Written& w = Replayable();
  std::ifstream in(w.path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. The whole file is
  // in memory before the loop, so disk reads are not part of the checksum time.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(bytes.data()), uint64_t(bytes.size())));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_LogFileCrc32);

// A log of 100k series, opened, and the length of its compaction.
struct Compactable {
  Written w;
  std::unique_ptr<vorn::tsi1::LogFile> log;
  // Length in bytes of the index file that a compaction of log writes.
  int64_t n = 0;
};

Compactable& OpenCompactable() {
  static struct Holder {
    Compactable c;
    Holder() {
      c.w = Write(MakeSeries(100000));
      c.log = std::make_unique<vorn::tsi1::LogFile>(c.w.sfile.get(), c.w.path);
      if (c.log->OpenReadOnly()) std::abort();
      // This compaction is run for its length: n sizes the sinks of both benchmarks below and is
      // their byte count.
      vorn::bufio::StringSink sink;
      if (c.log->CompactTo(&sink, 0, 0, nullptr, &c.n)) std::abort();
    }
    ~Holder() {
      // The log was given a raw pointer to the series file, so it is destroyed before that file is
      // closed.
      c.log.reset();
      (void)c.w.sfile->Close();
      std::filesystem::remove_all(c.w.dir);
    }
  } h;
  return h.c;
}

void BM_LogFileCompactTo(benchmark::State& state) {
  Compactable& c = OpenCompactable();
  for (auto _ : state) {
    vorn::bufio::StringSink sink;
    // Reserving the known length avoids copies as the string grows; the single allocation is still
    // timed, here and in the comparison below.
    sink.data.reserve(size_t(c.n));
    int64_t n = 0;
    if (c.log->CompactTo(&sink, 0, 0, nullptr, &n)) std::abort();
    benchmark::DoNotOptimize(sink.data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * c.n);
  state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(BM_LogFileCompactTo)->Unit(benchmark::kMillisecond);

void BM_LogFileCompactToWriteBytes(benchmark::State& state) {
  Compactable& c = OpenCompactable();
  const std::string chunk(4096, 'x');
  for (auto _ : state) {
    vorn::bufio::StringSink sink;
    sink.data.reserve(size_t(c.n));
    vorn::bufio::BufferedWriter w(&sink, 131072);
    // The last piece is cut to what remains: 10000 bytes would go as 4096, 4096 and 1808, after
    // which left is negative and the loop ends.
    for (int64_t left = c.n; left > 0; left -= int64_t(chunk.size())) {
      const size_t k = size_t(std::min<int64_t>(left, int64_t(chunk.size())));
      if (w.Write(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), k))) std::abort();
    }
    // Whatever still sits in the 128 KiB buffer reaches the sink here; without it the tail of the
    // output would not be written.
    if (w.Flush()) std::abort();
    benchmark::DoNotOptimize(sink.data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * c.n);
}
BENCHMARK(BM_LogFileCompactToWriteBytes)->Unit(benchmark::kMillisecond);

}  // namespace
