// Costs of the query language: printing long conditions (a chain of n
// comparisons joined by AND must print in time proportional to n, so the
// per-term rate of 10,000 terms matches that of 1,000), and parsing
// conditions next to decoding the same bytes as UTF-8 alone.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/format/format.h"
#include "vornql/ast.h"
#include "vornql/parser.h"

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

}  // namespace
}  // namespace vorn::vornql

BENCHMARK_MAIN();
