// Costs of the query language: printing long conditions (a chain of n
// comparisons joined by AND must print in time proportional to n, so the
// per-term rate of 10,000 terms matches that of 1,000), and parsing
// conditions next to decoding the same bytes as UTF-8 alone.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "pkg/format/format.h"
#include "vornql/ast.h"
#include "vornql/eval.h"
#include "vornql/parser.h"

// Every allocation of the process is counted, so that a benchmark can
// report its allocations per iteration.
namespace {
std::atomic<int64_t> allocations{0};
}  // namespace

// The replacement pair allocates with malloc and frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vorn::vornql {
namespace {

// host = 'server<i>' AND value > <i> AND ..., left-nested as parsed.
ExprPtr andChain(int n) {
  ExprPtr e;
  for (int i = 0; i < n; ++i) {
    ExprPtr term = std::make_shared<BinaryExpr>(
        i % 2 == 0 ? Token::EQ : Token::GT, std::make_shared<VarRef>(i % 2 == 0 ? "host" : "value"),
        i % 2 == 0 ? ExprPtr(std::make_shared<StringLiteral>("server" + std::to_string(i)))
                   : ExprPtr(std::make_shared<IntegerLiteral>(i)));
    e = e ? std::make_shared<BinaryExpr>(Token::AND, e, term) : term;
  }
  return e;
}

void BM_PrintAndChain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ExprPtr e = andChain(n);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = e->String();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PrintAndChain)->Arg(1000)->Arg(10000);

// A corpus of WHERE conditions of the usual shapes: tag comparisons and
// patterns, field ranges, time bounds, calls and arithmetic.
std::vector<std::string> conditions() {
  std::mt19937 rng(7);
  auto n = [&](int k) { return std::to_string(std::uniform_int_distribution<int>(0, k)(rng)); };
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    switch (i % 4) {
      case 0: out.push_back("host = 'server" + n(99) + "' AND region =~ /^us-(west|east)-" + n(9) + "$/"); break;
      case 1: out.push_back("value > " + n(1000) + " AND value < " + n(100000) + ".5 OR \"used %\"::float >= 0.25"); break;
      case 2: out.push_back("time > now() - " + n(48) + "h AND time < '2024-01-0" + n(8) + "T00:00:00Z'"); break;
      default: out.push_back("(a + b * " + n(9) + ") / mean(c) != -" + n(9) + " AND d::tag !~ /x" + n(9) + "/"); break;
    }
  }
  return out;
}

void BM_ParseExpr(benchmark::State& state) {
  const auto corpus = conditions();
  int64_t bytes = 0;
  for (const auto& c : corpus) bytes += int64_t(c.size());
  for (auto _ : state) {
    for (const auto& c : corpus) {
      auto e = ParseExpr(c);
      if (!e) state.SkipWithError(e.error().message().c_str());
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ParseExpr);

// The baseline: the same bytes decoded rune by rune.
void BM_DecodeRunes(benchmark::State& state) {
  const auto corpus = conditions();
  int64_t bytes = 0;
  for (const auto& c : corpus) bytes += int64_t(c.size());
  for (auto _ : state) {
    uint32_t sum = 0;
    for (const auto& c : corpus) {
      std::string_view s = c;
      while (!s.empty()) {
        uint32_t r = 0;
        size_t k = format::DecodeRune(s, &r);
        if (k == 0) k = 1;
        sum += r;
        s.remove_prefix(k);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_DecodeRunes);

// Conditions evaluated for one point: the evaluator over a map of the
// point's values, next to the same test written by hand.
const char* const kConditions[] = {"host = 'a'", "value > 5 AND value < 10", "host =~ /^server0[1-3]$/"};

void reportAllocations(benchmark::State& state, int64_t before) {
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_eval"] =
      benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));
}

void BM_EvalBool(benchmark::State& state) {
  ExprPtr cond = *ParseExpr(kConditions[state.range(0)]);
  const MapValuer point{{"host", Value::StringView("server02")}, {"value", Value::Integer(7)}};
  const ValuerEval eval{&point};
  const int64_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(eval.EvalBool(cond));
  reportAllocations(state, before);
  state.SetLabel(kConditions[state.range(0)]);
}
BENCHMARK(BM_EvalBool)->DenseRange(0, 2);

void BM_EvalByHand(benchmark::State& state) {
  const MapValuer point{{"host", Value::StringView("server02")}, {"value", Value::Integer(7)}};
  const RE2 re("^server0[1-3]$");
  const int which = int(state.range(0));
  auto test = [&]() {
    switch (which) {
      case 0: {
        auto h = point.Value("host");
        return h && h->kind() == Value::Kind::String && h->str() == "a";
      }
      case 1: {
        auto v = point.Value("value");
        return v && v->kind() == Value::Kind::Integer && v->integer() > 5 && v->integer() < 10;
      }
      default: {
        auto h = point.Value("host");
        return h && h->kind() == Value::Kind::String &&
               RE2::PartialMatch(re2::StringPiece(h->str().data(), h->str().size()), re);
      }
    }
  };
  const int64_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(test());
  reportAllocations(state, before);
  state.SetLabel(kConditions[which]);
}
BENCHMARK(BM_EvalByHand)->DenseRange(0, 2);

// The pattern's match alone.
void BM_RE2PartialMatch(benchmark::State& state) {
  const RE2 re("^server0[1-3]$");
  const std::string host = "server02";
  for (auto _ : state) benchmark::DoNotOptimize(RE2::PartialMatch(host, re));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RE2PartialMatch);

}  // namespace
}  // namespace vorn::vornql

BENCHMARK_MAIN();
