// Bytes per second of Backup over a shard of four TSM files (about 10 MB in
// all, nothing in the cache), archived into an output that only counts the
// bytes. Beside it, in the same run: reading the same files whole with
// read(2), the read-speed baseline.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_test_util.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1 {
namespace {

constexpr int kFiles = 4;
constexpr int kBlocks = 250;
constexpr int kPointsPerBlock = 1000;

// Write always succeeds and drops the data, so no cost of storing the archive enters the timing.
class CountingOutput : public tar::Output {
 public:
  Error Write(std::string_view d) override {
    n += int64_t(d.size());
    return Error();
  }
  int64_t n = 0;
};

// A shard on disk with an open engine over it, made once for all
// benchmarks.
class Shard {
 public:
  // A constructor cannot return an error, so the first failure is kept in err_ and stops the
  // remaining steps. Callers must check err() before they use the engine.
  Shard() {
    root_ = std::filesystem::temp_directory_path() / fmt::format("backup_bench_{}", ::getpid());
    dir_ = (root_ / "data/db/rp/1").string();
    std::filesystem::create_directories(dir_);
    for (int f = 0; f < kFiles && !err_; f++) {
      const std::string path = fmt::format("{}/{}.tsm", dir_, DefaultFormatFileName(f + 1, 1));
      auto out = FileSink::Create(path);
      if (!out) {
        err_ = out.error();
        break;
      }
      auto w = NewTSMWriter(out->get());
      for (int b = 0; b < kBlocks && !err_; b++) {
        Values vals;
        for (int i = 0; i < kPointsPerBlock; i++) {
          // n runs on across blocks, so times keep rising within a file: block 0 ends at 9990 and
          // block 1 starts at 10000. For b = 2 and i = 5, n is 2005, the time 20050 and the value
          // 877550 * 0.125 = 109693.75.
          const int64_t n = int64_t(b) * kPointsPerBlock + i;
          vals.push_back(NewFloatValue(n * 10, double((n * 7919) % 1000003) * 0.125));
        }
        // The key depends on f alone, so each file holds one series of its own, h0 to h3, written
        // in kBlocks calls.
        err_ = (*w)->Write(fmt::format("cpu,host=h{}#!~#usage", f), vals);
      }
      if (!err_) err_ = (*w)->WriteIndex();
      if (!err_) err_ = (*w)->Close();
      files_.push_back(path);
      // Measured after Close. The sum is the byte count both benchmarks report against.
      bytes_ += int64_t(std::filesystem::file_size(path));
    }
    // Leaves e_ null when a file could not be written.
    if (err_) return;
    e_ = NewEngine(1, index_, dir_, (root_ / "wal").string(), nullptr, TestOptions(/*wal=*/false));
    e_->WithClock(std::make_shared<FakeClock>());
    e_->SetEnabled(false);
    err_ = e_->Open();
  }
  ~Shard() {
    // e_ is null if the setup stopped early. The engine is closed before its directory is deleted.
    if (e_) (void)e_->Close();
    std::filesystem::remove_all(root_);
  }

  // Valid only while err() is empty, since e_ may be null otherwise.
  Engine& engine() { return *e_; }
  const std::vector<std::string>& files() const { return files_; }
  int64_t bytes() const { return bytes_; }
  const Error& err() const { return err_; }

 private:
  std::filesystem::path root_;
  std::string dir_;
  std::vector<std::string> files_;
  int64_t bytes_ = 0;
  std::shared_ptr<::testing::NiceMock<MockIndex>> index_ = std::make_shared<::testing::NiceMock<MockIndex>>();
  std::shared_ptr<Engine> e_;
  Error err_;
};

// The shard is built on the first call, by whichever benchmark runs first, and its destructor
// removes the files at program exit.
Shard& TheShard() {
  static Shard s;
  return s;
}

void BM_Backup(benchmark::State& state) {
  Shard& s = TheShard();
  if (s.err()) {
    state.SkipWithError(s.err().message().c_str());
    return;
  }
  for (auto _ : state) {
    // A fresh counter for each iteration, so n is the size of one archive.
    CountingOutput out;
    if (Error err = s.engine().Backup(out, "db/rp/1", tsdb::Clock::time_point())) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out.n);
  }
  // Counts the size of the TSM files, not out.n, so that what the archive format adds is left out
  // and the rate compares directly with BM_BackupReadFiles.
  state.SetBytesProcessed(state.iterations() * s.bytes());
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond);

void BM_BackupReadFiles(benchmark::State& state) {
  Shard& s = TheShard();
  if (s.err()) {
    state.SkipWithError(s.err().message().c_str());
    return;
  }
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    for (const std::string& path : s.files()) {
      // Opening and closing are inside the timed loop, so their cost is part of the baseline.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        state.SkipWithError("open failed");
        return;
      }
      while (::read(fd, buf.data(), buf.size()) > 0) benchmark::ClobberMemory();
      ::close(fd);
    }
  }
  state.SetBytesProcessed(state.iterations() * s.bytes());
}
BENCHMARK(BM_BackupReadFiles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::tsm1
