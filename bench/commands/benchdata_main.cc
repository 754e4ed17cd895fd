// vorn_benchdata DIR: writes the data directory that the whole-command
// timings of bench/commands/commands.py run over, unless DIR/data exists:
// 128 shards (8 databases of 16 retention policies, one shard each) of two
// TSM files. Each file holds 200 series that go through every value type
// and every encoding form of timestamps and values, mostly in blocks of
// 1000 points, with a few small and single-point blocks: blocks from about
// 14 bytes to 16 KiB, about 4 MiB a file, about 1 GiB in all. The same
// program always writes the same bytes.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "pkg/pool/task.h"
#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/engine/tsm1/value.h"

namespace vorn {
namespace {

constexpr int kDatabases = 8;
constexpr int kRetentionPolicies = 16;
constexpr int kFiles = 2;
constexpr int kSeries = 200;
constexpr int kBlocks = 8;  // blocks of 1000 points per series and file
constexpr int kBlockPoints = 1000;
constexpr int64_t kStart = 1600000000LL * 1000000000LL;

// How the timestamps of a series are spaced: a fixed step (run-length
// section), whole milliseconds of jitter (packed with a divisor), random
// nanoseconds (packed without one), or gaps past 2^60 ns (uncompressed).
enum class Times { kRegular, kMillis, kNanos, kWide };

// The value forms: the first letter of the field name gives the type.
enum class Form {
  kFloatRandom,     // Gorilla, random whole numbers
  kFloatSmooth,     // Gorilla, small changes
  kFloatConstant,   // Gorilla, repeats
  kIntegerSmall,    // simple8b packed deltas
  kIntegerRun,      // constant delta: run-length section
  kIntegerHuge,     // deltas past 2^60: uncompressed section
  kUnsignedSmall,
  kUnsignedRun,
  kUnsignedHuge,
  kBooleanRandom,
  kBooleanConstant,
  kStringShort,     // few distinct short strings
  kStringLong,      // longer varied text
};
constexpr int kForms = 13;

const char* FieldName(Form f) {
  static const char* const names[] = {"f_random", "f_smooth", "f_const", "i_small", "i_run",
                                      "i_huge",   "u_small",  "u_run",   "u_huge",  "b_random",
                                      "b_const",  "s_short",  "s_long"};
  return names[int(f)];
}

struct Series {
  std::string key;
  Form form;
  Times times;
  int points;  // in this file
};

std::vector<Series> SeriesOfFile() {
  std::vector<Series> s;
  for (int i = 0; i < kSeries; ++i) {
    Series x;
    x.form = Form(i % kForms);
    x.times = Times((i / kForms) % 3);
    // Most series fill 8 blocks; every 16th ends in a part block; every
    // 50th holds three points with gaps too wide to pack.
    x.points = i % 16 == 15 ? kBlocks * kBlockPoints - 517 : kBlocks * kBlockPoints;
    if (i % 50 == 49) {
      x.times = Times::kWide;
      x.points = 3;
    }
    x.key = fmt::format("m{},host=server{:03d},region=eu-west#!~#{}", i % 4, i, FieldName(x.form));
    s.push_back(std::move(x));
  }
  std::sort(s.begin(), s.end(), [](const Series& a, const Series& b) { return a.key < b.key; });
  return s;
}

int64_t TimeAt(Times t, int64_t base, int i, std::mt19937_64& rng) {
  switch (t) {
    case Times::kRegular:
      return base + int64_t(i) * 10'000'000'000;
    case Times::kMillis:
      return base + int64_t(i) * 10'000'000'000 + int64_t(rng() % 1000) * 1'000'000;
    case Times::kNanos:
      return base + int64_t(i) * 1'000'000'000 + int64_t(rng() % 1'000'000);
    case Times::kWide:
      return base + (i == 0 ? 0 : (int64_t(1) << 61) + i);
  }
  return base;
}

Result<std::vector<uint8_t>> MakeBlock(Form f, const std::vector<int64_t>& ts, std::mt19937_64& rng,
                                       double* walk) {
  const size_t n = ts.size();
  auto typed = [&](auto make) {
    std::vector<decltype(make(size_t{0}))> v;
    v.reserve(n);
    for (size_t i = 0; i < n; ++i) v.push_back(make(i));
    return tsm1::Encode(v);
  };
  switch (f) {
    case Form::kFloatRandom:
      return typed([&](size_t i) { return tsm1::NewFloatValue(ts[i], double(rng() % 1'000'000)); });
    case Form::kFloatSmooth:
      return typed([&](size_t i) {
        *walk += double(int64_t(rng() % 21) - 10) / 4.0;
        return tsm1::NewFloatValue(ts[i], *walk);
      });
    case Form::kFloatConstant:
      return typed([&](size_t i) { return tsm1::NewFloatValue(ts[i], 42.5); });
    case Form::kIntegerSmall:
      return typed([&](size_t i) { return tsm1::NewIntegerValue(ts[i], int64_t(i * 3) + int64_t(rng() % 16)); });
    case Form::kIntegerRun:
      return typed([&](size_t i) { return tsm1::NewIntegerValue(ts[i], int64_t(i) * 7 - 1000); });
    case Form::kIntegerHuge:
      return typed([&](size_t i) { return tsm1::NewIntegerValue(ts[i], int64_t(rng())); });
    case Form::kUnsignedSmall:
      return typed([&](size_t i) { return tsm1::NewUnsignedValue(ts[i], uint64_t(i * 5) + rng() % 64); });
    case Form::kUnsignedRun:
      return typed([&](size_t i) { return tsm1::NewUnsignedValue(ts[i], uint64_t(i) * 11); });
    case Form::kUnsignedHuge:
      return typed([&](size_t i) { return tsm1::NewUnsignedValue(ts[i], rng()); });
    case Form::kBooleanRandom:
      return typed([&](size_t i) { return tsm1::NewBooleanValue(ts[i], (rng() & 1) != 0); });
    case Form::kBooleanConstant:
      return typed([&](size_t i) { return tsm1::NewBooleanValue(ts[i], true); });
    case Form::kStringShort: {
      static const char* const words[] = {"ok", "degraded", "restarting", "ok", "ok"};
      return typed([&](size_t i) { return tsm1::NewStringValue(ts[i], words[rng() % 5]); });
    }
    case Form::kStringLong:
      return typed([&](size_t i) {
        return tsm1::NewStringValue(ts[i], fmt::format("c{} \"{}\"\\", rng() % 30, rng() % 500));
      });
  }
  return Failf("unknown form");
}

Error WriteFile(const std::string& path, int64_t base, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<sampledata::Block> blocks;
  std::vector<int64_t> ts;
  for (const Series& s : SeriesOfFile()) {
    double walk = 100.0;
    for (int p = 0; p < s.points; p += kBlockPoints) {
      const int n = std::min(kBlockPoints, s.points - p);
      ts.clear();
      for (int i = 0; i < n; ++i) ts.push_back(TimeAt(s.times, base, p + i, rng));
      auto b = MakeBlock(s.form, ts, rng, &walk);
      if (!b) return b.error();
      blocks.push_back({s.key, ts.front(), ts.back(), std::move(*b)});
    }
  }
  return sampledata::WriteTSMFile(path, blocks);
}

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorn_benchdata DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  if (std::filesystem::exists(dir + "/data")) return 0;
  const std::string tmp = dir + "/data.tmp";
  std::filesystem::remove_all(tmp);
  struct Job {
    std::string path;
    int64_t base;
    uint64_t seed;
  };
  std::vector<Job> jobs;
  for (int d = 0; d < kDatabases; ++d) {
    for (int r = 0; r < kRetentionPolicies; ++r) {
      const int shard = d * kRetentionPolicies + r + 1;
      const std::string sdir = fmt::format("{}/db{}/rp{:02d}/{}", tmp, d, r, shard);
      std::filesystem::create_directories(sdir);
      for (int g = 1; g <= kFiles; ++g) {
        const int64_t base = kStart + int64_t(shard) * 7 * 86400 * 1'000'000'000 +
                             int64_t(g - 1) * kBlocks * kBlockPoints * 10'000'000'000;
        jobs.push_back({fmt::format("{}/{:09d}-{:09d}.tsm", sdir, g, 1), base, uint64_t(shard * 10 + g)});
      }
    }
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  const unsigned n = unsigned(std::min<size_t>(4, pool::Processors()));
  for (unsigned w = 0; w < n; ++w) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < jobs.size() && !failed;) {
        if (Error err = WriteFile(jobs[i].path, jobs[i].base, jobs[i].seed)) {
          std::fprintf(stderr, "vorn_benchdata: %s: %s\n", jobs[i].path.c_str(), err.message().c_str());
          failed = true;
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  if (failed) return 1;
  std::filesystem::rename(tmp, dir + "/data");
  std::filesystem::create_directories(dir + "/wal");
  return 0;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) { return vorn::Main(argc, argv); }
