// Export throughput in bytes of line protocol per second (wall time: the
// export runs on several threads) over one generated
// shard, next to writing the same bytes line by line with no formatting; and
// the gzip path next to zlib's deflate alone on the same text.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/vorn_inspect/export/export.h"
#include "pkg/testutil/temp_dir.h"
#include "tsdb/engine/tsm1/value.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::exporter {
namespace {

// One shard of 100 series with a float, an integer, a boolean and a string
// field, 2000 points each in blocks of 1000; and its export as text.
struct Fixture {
  testutil::TempDir tmp;
  std::string dir = tmp.path();
  std::string text;
  std::vector<size_t> line_ends;

  Fixture() {
    std::filesystem::create_directories(dir + "/data/db/autogen/1");
    std::filesystem::create_directories(dir + "/wal");
    const std::string path = dir + "/data/db/autogen/1/000000001-000000001.tsm";
    auto sink = tsm1::FileSink::Create(path);
    auto w = tsm1::NewTSMWriter(sink->get());
    std::vector<std::string> keys;
    for (int h = 0; h < 100; ++h) {
      for (const char* f : {"active", "count", "note", "usage"}) {
        keys.push_back("cpu,host=server" + std::to_string(1000 + h) + ",region=eu-west#!~#" + f);
      }
    }
    std::sort(keys.begin(), keys.end());
    uint64_t seed = 7;
    for (const std::string& key : keys) {
      const std::string field = key.substr(key.rfind('#') + 1);
      for (int b = 0; b < 2; ++b) {
        tsm1::Values vals;
        for (int i = 0; i < 1000; ++i) {
          const int64_t t = 1600000000000000000 + (int64_t(b) * 1000 + i) * 10000000000;
          seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
          if (field == "usage") vals.push_back(tsm1::NewFloatValue(t, double(seed >> 40) / 1024.0));
          if (field == "count") vals.push_back(tsm1::NewIntegerValue(t, int64_t(seed >> 44)));
          if (field == "active") vals.push_back(tsm1::NewBooleanValue(t, seed & 1));
          if (field == "note") vals.push_back(tsm1::NewStringValue(t, "status " + std::to_string(seed % 97)));
        }
        (void)(*w)->Write(key, vals);
      }
    }
    (void)(*w)->WriteIndex();
    (void)(*w)->Close();

    const std::string out = dir + "/export.txt";
    (void)Export(out, false);
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_ends.push_back(i + 1);
    }
  }
  Error Export(const std::string& out, bool compress) const {
    std::ostringstream progress;
    Command c;
    c.Stdout = &progress;
    c.Stderr = &progress;
    std::vector<std::string> args = {"-datadir", dir + "/data", "-waldir", dir + "/wal", "-out", out, "-lponly"};
    if (compress) args.push_back("-compress");
    return c.Run(args);
  }
};

const Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Export(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    if (Error e = f.Export("/dev/null", false)) state.SkipWithError(e.message().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * f.text.size()));
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes, one write per line into a buffer of the same size, with
// no reading or formatting.
void BM_WriteSameBytesUnformatted(benchmark::State& state) {
  const Fixture& f = F();
  const int fd = ::open("/dev/null", O_WRONLY);
  std::string buf;
  buf.reserve(kOutputBufferSize);
  for (auto _ : state) {
    size_t start = 0;
    for (size_t end : f.line_ends) {
      if (buf.size() + (end - start) > kOutputBufferSize) {
        benchmark::DoNotOptimize(::write(fd, buf.data(), buf.size()));
        buf.clear();
      }
      buf.append(f.text, start, end - start);
      start = end;
    }
    benchmark::DoNotOptimize(::write(fd, buf.data(), buf.size()));
    buf.clear();
  }
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations() * f.text.size()));
}
BENCHMARK(BM_WriteSameBytesUnformatted)->Unit(benchmark::kMillisecond);

void BM_ExportGzip(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    if (Error e = f.Export("/dev/null", true)) state.SkipWithError(e.message().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * f.text.size()));
}
BENCHMARK(BM_ExportGzip)->Unit(benchmark::kMillisecond)->UseRealTime();

// zlib's deflate alone, gzip wrapper at the default level, over the text.
void BM_DeflateAlone(benchmark::State& state) {
  const Fixture& f = F();
  std::vector<Bytef> out(64 * 1024);
  for (auto _ : state) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(f.text.data()));
    zs.avail_in = uInt(f.text.size());
    int rc;
    do {
      zs.next_out = out.data();
      zs.avail_out = uInt(out.size());
      rc = deflate(&zs, Z_FINISH);
      benchmark::DoNotOptimize(out.data());
    } while (rc == Z_OK);
    deflateEnd(&zs);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * f.text.size()));
}
BENCHMARK(BM_DeflateAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::exporter

BENCHMARK_MAIN();
