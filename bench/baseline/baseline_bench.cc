// Baselines for bench/run: what copying, reading and decompressing the same
// amount of data costs on this machine, measured in the same run as the
// figures compared with them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <snappy.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Compressible text: short records with repeating keys and varying numbers,
// like the keys and values of the storage files.
std::string SampleText(size_t size) {
  std::string s;
  std::mt19937_64 rng(42);
  while (s.size() < size) {
    s += "cpu,host=server" + std::to_string(rng() % 100) + ",region=eu value=" + std::to_string(rng() % 100000) +
         " 16000000000" + std::to_string(rng() % 1000000) + "\n";
  }
  s.resize(size);
  return s;
}

// Copying the decoded form of 1000 points of a block (8-byte timestamp and
// 8-byte value each); items are points, to compare with the block decoders.
void BM_MemcpyPoints(benchmark::State& state) {
  const size_t points = size_t(state.range(0));
  std::vector<uint8_t> src(points * 16, 7), dst(points * 16);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(points));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MemcpyPoints)->Arg(1000);

// Reading a 64 MiB file that sits in the page cache, 1 MiB at a time.
void BM_ReadFile(benchmark::State& state) {
  const size_t size = size_t(64) << 20;
  const std::string path = (std::filesystem::temp_directory_path() / "vorn-bench-read.bin").string();
  {
    std::string data = SampleText(size);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
      state.SkipWithError("cannot write the file");
      if (f) std::fclose(f);
      return;
    }
    std::fclose(f);
  }
  std::vector<char> buf(size_t(1) << 20);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    size_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += size_t(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

// Snappy decompression of 4 MiB of text, in bytes of compressed input (as the
// WAL reader counts its segment bytes).
void BM_SnappyUncompress(benchmark::State& state) {
  const std::string text = SampleText(size_t(4) << 20);
  std::string compressed, out;
  snappy::Compress(text.data(), text.size(), &compressed);
  for (auto _ : state) {
    snappy::Uncompress(compressed.data(), compressed.size(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(compressed.size()));
  state.counters["uncompressed_bytes_per_second"] =
      benchmark::Counter(double(text.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SnappyUncompress);

// zlib inflation of a 4 MiB gzip stream, in bytes of compressed input.
void BM_ZlibInflate(benchmark::State& state) {
  const std::string text = SampleText(size_t(4) << 20);
  uLongf bound = compressBound(uLong(text.size()));
  std::string compressed(bound, '\0');
  if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &bound, reinterpret_cast<const Bytef*>(text.data()),
                uLong(text.size()), 6) != Z_OK) {
    state.SkipWithError("compress2 failed");
    return;
  }
  compressed.resize(bound);
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    uLongf len = uLongf(out.size());
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(compressed.data()),
                   uLong(compressed.size())) != Z_OK) {
      state.SkipWithError("uncompress failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(compressed.size()));
  state.counters["uncompressed_bytes_per_second"] =
      benchmark::Counter(double(text.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ZlibInflate);

}  // namespace

BENCHMARK_MAIN();
