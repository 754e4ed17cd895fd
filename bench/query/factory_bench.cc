// The sorted merge next to std::priority_queue over the same points, and a
// two-stage aggregate (call iterators per series, an 8-way parallel merge,
// then Merge) next to a tight loop over the same arrays, with the heap
// allocations per point.
#include <atomic>
#include <cstdlib>
#include <new>
#include <queue>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/query/vector_iterator.h"
#include "query/call_iterator.h"
#include "query/factory.h"
#include "query/sorted_merge_iterator.h"

namespace {
// Benchmarks two query paths against hand-written baselines. sortedInputs builds interleaved
// series, which one benchmark sends through the sorted merge and another through a plain heap. The
// second pair reads the shared array of ten million values: a tight loop sums it per minute, while
// twoStage builds a call iterator per series and merges their results. The replaced operator new
// adds to this counter, and twoStage reads it before and after each round to report allocations
// per point.
std::atomic<int64_t> gAllocs{0};
}  // namespace

// Counts every allocation of the process; the replaced pair uses malloc and
// free, which the compiler cannot match to new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // Relaxed order is enough: the counter orders no other data, and only the total matters.
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, while new must return a
  // distinct pointer even for size zero; so one byte is requested.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vorn::query {
namespace {

constexpr int64_t kSec = secToNs;

// Total over all inputs, so the merge width changes but the work does not: 16 inputs get 4096
// points each, 256 inputs get 256. An input count that does not divide it would yield fewer points
// than the benchmarks report.
constexpr int kSortedPoints = 1 << 16;

std::vector<std::vector<FloatPoint>> sortedInputs(int n) {
  std::vector<std::vector<FloatPoint>> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Tags tags = NewTags({{"host", "server" + std::to_string(i)}});
    for (int j = 0; j < kSortedPoints / n; ++j) {
      FloatPoint p;
      p.Name = "cpu";
      p.Tags = tags;
      // Times interleave across the inputs and never repeat: with n = 16, input 3 holds 3, 19, 35
      // and so on. In time order each point comes from a different input than the one before, so a
      // merge gets no long stretches from one input.
      p.Time = int64_t(j) * n + i;
      p.Value = j;
      out[size_t(i)].push_back(p);
    }
  }
  return out;
}

void BM_SortedMerge(benchmark::State& state) {
  auto in = sortedInputs(int(state.range(0)));
  IteratorOptions opt;
  opt.Ascending = true;
  for (auto _ : state) {
    // The merge takes ownership of its inputs, so they are rebuilt each round and their
    // construction is timed. The points stay in the outer vectors and are reused.
    std::vector<TypedIteratorPtr<FloatPoint>> inputs;
    for (auto& s : in) inputs.push_back(std::make_unique<VectorIterator>(&s));
    auto m = newSortedMergeIterator(std::move(inputs), opt);
    double sum = 0;
    while (FloatPoint* p = m->Next().value()) sum += p->Value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kSortedPoints);
}
BENCHMARK(BM_SortedMerge)->Arg(16)->Arg(256);

// The same order by time alone through std::priority_queue of (time, input).
void BM_PriorityQueueMerge(benchmark::State& state) {
  const auto in = sortedInputs(int(state.range(0)));
  for (auto _ : state) {
    using Head = std::pair<int64_t, size_t>;
    // std::greater turns the queue into a min-heap; equal times would fall back to the lower input
    // index.
    std::priority_queue<Head, std::vector<Head>, std::greater<>> q;
    std::vector<size_t> pos(in.size(), 0);
    for (size_t i = 0; i < in.size(); ++i) {
      if (!in[i].empty()) q.push({in[i][0].Time, i});
    }
    double sum = 0;
    while (!q.empty()) {
      const size_t i = q.top().second;
      // The head leaves before its successor enters, so the heap holds at most one entry per
      // input.
      q.pop();
      FloatPoint copy = in[i][pos[i]];
      sum += copy.Value;
      if (++pos[i] < in[i].size()) q.push({in[i][pos[i]].Time, i});
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kSortedPoints);
}
BENCHMARK(BM_PriorityQueueMerge)->Arg(16)->Arg(256);

// kSeries * kPerSeries must not exceed the length of TenMillionValues, because both benchmarks
// below index into it by series without a bounds check.
constexpr int kSeries = 1000;
constexpr int kPerSeries = 10000;  // 10 M points in all, one every 6 s

// The values of every series, one after the other; the times are 6 s apart
// in every series.
const std::vector<double>& seriesValues() { return TenMillionValues(); }

void BM_TightLoopPerMinute(benchmark::State& state) {
  const std::vector<double>& v = seriesValues();
  for (auto _ : state) {
    std::vector<double> sums(size_t(kPerSeries) * 6 / 60, 0);
    for (int s = 0; s < kSeries; ++s) {
      const double* series = v.data() + size_t(s) * kPerSeries;
      // Points are 6 s apart, so ten share a minute: i = 0 to 9 go to bucket 0, i = 10 to bucket
      // 1, and i = 9999 to bucket 999, the last of the 1000 allocated.
      for (int i = 0; i < kPerSeries; ++i) sums[size_t(i) * 6 / 60] += series[i];
    }
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kSeries) * kPerSeries);
}
BENCHMARK(BM_TightLoopPerMinute)->Unit(benchmark::kMillisecond);

void twoStage(benchmark::State& state, const char* call) {
  const std::vector<double>& v = seriesValues();
  std::vector<Tags> tags;
  for (int s = 0; s < kSeries; ++s) tags.push_back(NewTags({{"host", "server" + std::to_string(s)}}));
  IteratorOptions opt = CallOptions(call);
  opt.Interval = {60 * kSec, 0};
  opt.StartTime = 0;
  // One step past the last point, which lies at 9999 * 6 = 59994 s; the end is 60000 s.
  opt.EndTime = int64_t(kPerSeries) * 6 * kSec;
  int64_t allocs = 0;
  for (auto _ : state) {
    // Read after the tags and options are built, so that only the allocations of this round are
    // counted.
    const int64_t before = gAllocs.load();
    Iterators perSeries;
    for (int s = 0; s < kSeries; ++s) {
      IteratorPtr in =
          std::make_unique<SeriesIterator>(v.data() + size_t(s) * kPerSeries, kPerSeries, 6 * kSec, "cpu", tags[size_t(s)]);
      perSeries.push_back(NewCallIterator(std::move(in), opt).value());
    }
    Iterators top;
    top.push_back(NewParallelMergeIterator(std::move(perSeries), opt, 8));
    IteratorPtr result = std::move(top).Merge(opt).value();
    size_t n = 0;
    // The call decides whether the result is a float or an integer iterator, so both are tried;
    // draining it is what drives the whole pipeline.
    if (auto* f = dynamic_cast<FloatIterator*>(result.get())) {
      while (f->Next().value() != nullptr) ++n;
    } else if (auto* i = dynamic_cast<IntegerIterator*>(result.get())) {
      while (i->Next().value() != nullptr) ++n;
    }
    (void)result->Close();
    // Destroys the pipeline before the counter is read, so teardown belongs to this round.
    result.reset();
    allocs += gAllocs.load() - before;
    benchmark::DoNotOptimize(n);
  }
  const int64_t points = state.iterations() * int64_t(kSeries) * kPerSeries;
  state.SetItemsProcessed(points);
  state.counters["allocs_per_point"] = double(allocs) / double(points);
}
void BM_TwoStageCount(benchmark::State& state) { twoStage(state, "count"); }
void BM_TwoStageMean(benchmark::State& state) { twoStage(state, "mean"); }
// Wall-clock time is used because the CPU time of the main thread would leave out work done on
// other threads by the parallel merge.
BENCHMARK(BM_TwoStageCount)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TwoStageMean)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorn::query

BENCHMARK_MAIN();
