// Small helpers of the engine's query-side tests: conditions from text and
// iterator options over a time range.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "query/iterator_options.h"
#include "vornql/parser.h"

namespace vorn::tsm1::testutil {

// The expression written in text; a parse failure fails the test.
inline vornql::ExprPtr ParseExpr(std::string_view text) {
  auto e = vornql::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text;
  return e ? *e : nullptr;
}

// Options reading [start, end] in the given direction.
inline query::IteratorOptions RangeOptions(int64_t start, int64_t end, bool ascending = true) {
  query::IteratorOptions opt;
  opt.StartTime = start;
  opt.EndTime = end;
  opt.Ascending = ascending;
  return opt;
}

}  // namespace vorn::tsm1::testutil
