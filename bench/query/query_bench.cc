// The query engine's per-point costs, each next to a baseline measured in
// the same run: time windows next to a bare zone lookup, the merge of many
// inputs next to a plain loop over the same points, aggregates next to plain
// sums of the same points or values.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/query/vector_iterator.h"
#include "pkg/timeutil/zone.h"
#include "query/iterator.h"
#include "query/call_iterator.h"
#include "query/merge_iterator.h"

namespace vorn::query {
namespace {

constexpr int64_t kSec = secToNs;

void BM_CctzLookup(benchmark::State& state) {
  const timeutil::Zone berlin = timeutil::LoadZone("Europe/Berlin").value();
  int64_t t = 1616886000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(berlin.OffsetAt(t));
    t += 61;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CctzLookup);

void window(benchmark::State& state, bool zone) {
  IteratorOptions opt;
  opt.Interval = {3600 * kSec, 0};
  if (zone) opt.Location = timeutil::LoadZone("Europe/Berlin").value();
  int64_t t = 1616886000 * kSec;
  for (auto _ : state) {
    benchmark::DoNotOptimize(opt.Window(t));
    t += 61 * kSec;
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_WindowNoZone(benchmark::State& state) { window(state, false); }
void BM_WindowBerlin(benchmark::State& state) { window(state, true); }
BENCHMARK(BM_WindowNoZone);
BENCHMARK(BM_WindowBerlin);

constexpr int kInputs = 16;
constexpr int kPointsPerInput = 4096;

// Sixteen series of one measurement, a point every 10 s. The points of a
// series share its name and tags records, as the storage engine's series
// iterators give them.
std::vector<std::vector<FloatPoint>> series() {
  std::vector<std::vector<FloatPoint>> out(kInputs);
  for (int i = 0; i < kInputs; ++i) {
    const SharedBytes name("cpu");
    const Tags tags = NewTags({{"host", "server" + std::to_string(i)}, {"region", "west"}});
    for (int j = 0; j < kPointsPerInput; ++j) {
      FloatPoint p;
      p.Name = name;
      p.Tags = tags;
      p.Time = int64_t(j) * 10 * kSec;
      p.Value = j;
      out[size_t(i)].push_back(p);
    }
  }
  return out;
}

void BM_PlainLoop16(benchmark::State& state) {
  std::vector<std::vector<FloatPoint>> in = series();
  for (auto _ : state) {
    double sum = 0;
    for (const auto& s : in) {
      for (const FloatPoint& p : s) sum += p.Value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kInputs * kPointsPerInput);
}
BENCHMARK(BM_PlainLoop16);

// Dimensions equal to the points' keys (Subset returns the points' own
// tags), then a strict subset (Subset builds a new map and identity).
void BM_Merge16(benchmark::State& state) {
  std::vector<std::vector<FloatPoint>> in = series();
  IteratorOptions opt;
  opt.Ascending = true;
  opt.Interval = {60 * kSec, 0};
  opt.Dimensions = state.range(0) == 0 ? std::vector<std::string>{"host", "region"} : std::vector<std::string>{"host"};
  for (auto _ : state) {
    std::vector<TypedIteratorPtr<FloatPoint>> inputs;
    for (auto& s : in) inputs.push_back(std::make_unique<VectorIterator>(&s));
    auto m = newMergeIterator(std::move(inputs), opt);
    double sum = 0;
    for (;;) {
      FloatPoint* p = m->Next().value();
      if (p == nullptr) break;
      sum += p->Value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kInputs * kPointsPerInput);
}
BENCHMARK(BM_Merge16)->ArgName("subset")->Arg(0)->Arg(1);

constexpr int kAggPoints = 1'000'000;

// One measurement; point i belongs to host i % groups at second i / groups.
std::vector<FloatPoint> aggregatePoints(int groups) {
  std::vector<Tags> hosts;
  for (int g = 0; g < groups; ++g) hosts.push_back(NewTags({{"host", "server" + std::to_string(g)}}));
  std::vector<FloatPoint> out(kAggPoints);
  for (int i = 0; i < kAggPoints; ++i) {
    out[size_t(i)].Name = "cpu";
    out[size_t(i)].Tags = hosts[size_t(i % groups)];
    out[size_t(i)].Time = int64_t(i / groups) * kSec;
    out[size_t(i)].Value = i % 97;
  }
  return out;
}

void BM_PlainSum1M(benchmark::State& state) {
  const std::vector<FloatPoint> pts = aggregatePoints(1);
  for (auto _ : state) {
    double sum = 0;
    for (const FloatPoint& p : pts) sum += p.Value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kAggPoints);
}
BENCHMARK(BM_PlainSum1M);

// count() or mean() per minute over 1 M points, with 1 or 100 groups
// (GROUP BY host) in every window.
void aggregate(benchmark::State& state, const char* call) {
  const int groups = int(state.range(0));
  std::vector<FloatPoint> pts = aggregatePoints(groups);
  IteratorOptions opt = CallOptions(call);
  opt.Interval = {60 * kSec, 0};
  opt.StartTime = 0;
  opt.EndTime = int64_t(kAggPoints) * kSec;
  if (groups > 1) opt.GroupBy = {"host"};
  for (auto _ : state) {
    IteratorPtr itr = NewCallIterator(std::make_unique<VectorIterator>(&pts), opt).value();
    size_t n = 0;
    if (auto* f = dynamic_cast<FloatIterator*>(itr.get())) {
      while (f->Next().value() != nullptr) ++n;
    } else if (auto* i = dynamic_cast<IntegerIterator*>(itr.get())) {
      while (i->Next().value() != nullptr) ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kAggPoints);
}
void BM_Count1M(benchmark::State& state) { aggregate(state, "count"); }
void BM_Mean1M(benchmark::State& state) { aggregate(state, "mean"); }
BENCHMARK(BM_Count1M)->ArgName("groups")->Arg(1)->Arg(100);
BENCHMARK(BM_Mean1M)->ArgName("groups")->Arg(1)->Arg(100);

constexpr int64_t kOneWindowPoints = 10'000'000;

void BM_PlainSumDoubles10M(benchmark::State& state) {
  const std::vector<double>& v = TenMillionValues();
  for (auto _ : state) {
    double sum = 0;
    for (double x : v) sum += x;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kOneWindowPoints);
}
BENCHMARK(BM_PlainSumDoubles10M)->Unit(benchmark::kMillisecond);

// mean() over one series of 10 M points, all in one window (no interval),
// read as a storage cursor gives them: one point record refilled from the
// array of values.
void BM_MeanOneWindow10M(benchmark::State& state) {
  const std::vector<double>& v = TenMillionValues();
  IteratorOptions opt = CallOptions("mean");
  opt.StartTime = 0;
  opt.EndTime = kOneWindowPoints * kSec;
  const Tags tags = NewTags({{"host", "server0"}});
  for (auto _ : state) {
    IteratorPtr in = std::make_unique<SeriesIterator>(v.data(), kOneWindowPoints, kSec, "cpu", tags);
    IteratorPtr itr = NewCallIterator(std::move(in), opt).value();
    auto* f = static_cast<FloatIterator*>(itr.get());
    double mean = 0;
    while (FloatPoint* p = f->Next().value()) mean = p->Value;
    benchmark::DoNotOptimize(mean);
  }
  state.SetItemsProcessed(state.iterations() * kOneWindowPoints);
}
BENCHMARK(BM_MeanOneWindow10M)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::query

BENCHMARK_MAIN();
