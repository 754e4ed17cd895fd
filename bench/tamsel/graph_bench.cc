// The steps of one `aggregate` call after the read, each on its own: the
// snapshot of TAMSEL_BENCH_SNAPSHOT is read and initialized once, then every
// benchmark runs one step again on that model (its inputs are the tables the
// earlier steps left). snapshot_bench.js beside this file writes the
// snapshot and runs this binary.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tamsel/src/worker/heap_snapshot/aggregate_snapshot_file.h"
#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

namespace {

// Keeps the parse result and the flag beside the model built from them, so that both live as long
// as the model does.
struct Loaded {
  tamsel::ParseResult parsed;
  bool verbose = false;
  std::unique_ptr<tamsel::JsHeapSnapshot> model;
};

// The initialized model, or null (with the reason) when there is none.
tamsel::JsHeapSnapshot* Model(benchmark::State& state) {
  // The lambda runs once per process, on the first benchmark's call and before its timed loop. A
  // null result is kept as well, so a failed load is not tried again. A loaded model is never
  // deleted and lasts until exit.
  static Loaded* loaded = []() -> Loaded* {
    const char* path = std::getenv("TAMSEL_BENCH_SNAPSHOT");
    // The null test comes first because a path cannot be made from a null pointer.
    if (path == nullptr || !std::filesystem::exists(path)) return nullptr;
    auto* l = new Loaded;
    std::ifstream in(path, std::ios::binary);
    l->parsed = tamsel::ParseSnapshotStream(in, 0, false);
    // Checked before the next line dereferences the snapshot.
    if (l->parsed.failed) return nullptr;
    l->model = std::make_unique<tamsel::JsHeapSnapshot>(*l->parsed.snapshot, l->verbose);
    // Initialization leaves the tables that the single steps read, so no model is handed out
    // without it.
    if (l->model->initialize().failed) return nullptr;
    return l;
  }();
  // Reported for each benchmark that asks, and each then returns before its loop.
  if (loaded == nullptr) {
    state.SkipWithError("TAMSEL_BENCH_SNAPSHOT names no snapshot that initializes");
    return nullptr;
  }
  return loaded->model.get();
}

// Items are nodes for every step, even those that work on edges, so the rates of all steps share
// one base. A model of 1000 nodes run 5 times counts 5000.
void Nodes(benchmark::State& state, const tamsel::JsHeapSnapshot& m) {
  state.SetItemsProcessed(static_cast<int64_t>(m.nodeCount) * state.iterations());
}

void BM_EdgeIndexes(benchmark::State& state) {
  tamsel::JsHeapSnapshot* m = Model(state);
  if (!m) return;
  // Runs again on the model that all benchmarks share, so whatever it writes there is what later
  // benchmarks read.
  for (auto _ : state) m->BuildEdgeIndexes();
  Nodes(state, *m);
}

void BM_Retainers(benchmark::State& state) {
  tamsel::JsHeapSnapshot* m = Model(state);
  if (!m) return;
  for (auto _ : state) benchmark::DoNotOptimize(m->buildRetainers_());
  Nodes(state, *m);
}

void BM_Flags(benchmark::State& state) {
  tamsel::JsHeapSnapshot* m = Model(state);
  if (!m) return;
  for (auto _ : state) m->CalculateFlags();
  Nodes(state, *m);
}

void BM_Distances(benchmark::State& state) {
  tamsel::JsHeapSnapshot* m = Model(state);
  if (!m) return;
  for (auto _ : state) benchmark::DoNotOptimize(m->CalculateDistances());
  Nodes(state, *m);
}

void BM_DepthFirstOrder(benchmark::State& state) {
  tamsel::JsHeapSnapshot* m = Model(state);
  if (!m) return;
  for (auto _ : state) {
    tamsel::DepthFirstOrder order = m->BuildDepthFirstOrder();
    // Using the count keeps the order from being dropped as an unused result.
    benchmark::DoNotOptimize(order.count);
  }
  Nodes(state, *m);
}

void BM_Dominators(benchmark::State& state) {
  tamsel::JsHeapSnapshot* m = Model(state);
  if (!m) return;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration gets a fresh order, made while the clock is stopped, so that only the
    // dominator step is timed.
    tamsel::DepthFirstOrder order = m->BuildDepthFirstOrder();
    state.ResumeTiming();
    tamsel::NarrowList table = m->BuildDominatorTree(order);
    benchmark::DoNotOptimize(table.size());
  }
  Nodes(state, *m);
}

void BM_RetainedSizes(benchmark::State& state) {
  tamsel::JsHeapSnapshot* m = Model(state);
  if (!m) return;
  // One order, made before the loop, serves all iterations, unlike in BM_Dominators.
  tamsel::DepthFirstOrder order = m->BuildDepthFirstOrder();
  for (auto _ : state) m->CalculateRetainedSizes(order);
  Nodes(state, *m);
}

void BM_DominatedNodes(benchmark::State& state) {
  tamsel::JsHeapSnapshot* m = Model(state);
  if (!m) return;
  for (auto _ : state) benchmark::DoNotOptimize(m->buildDominatedNodes_());
  Nodes(state, *m);
}

void BM_StatisticsAndSamples(benchmark::State& state) {
  tamsel::JsHeapSnapshot* m = Model(state);
  if (!m) return;
  // Both steps are timed together, so the figure is their sum.
  for (auto _ : state) {
    m->CalculateStatistics();
    m->BuildSamples();
  }
  Nodes(state, *m);
}

void BM_AggregateToJson(benchmark::State& state) {
  tamsel::JsHeapSnapshot* m = Model(state);
  if (!m) return;
  for (auto _ : state) benchmark::DoNotOptimize(m->AggregateToJson());
  Nodes(state, *m);
}

// Benchmarks run in the order they are registered unless told otherwise, so this list decides
// which step touches the shared model first.
BENCHMARK(BM_EdgeIndexes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Retainers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flags)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Distances)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DepthFirstOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dominators)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetainedSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DominatedNodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatisticsAndSamples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AggregateToJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
