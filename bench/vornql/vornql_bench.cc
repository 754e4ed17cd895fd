// Printing of long conditions: a chain of n comparisons joined by AND must
// print in time proportional to n, so the per-term rate of 10,000 terms
// matches that of 1,000.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "vornql/ast.h"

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

}  // namespace
}  // namespace vorn::vornql

BENCHMARK_MAIN();
