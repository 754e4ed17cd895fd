/*
 * Checks that package start-up has registered the group before the test body runs, that its
 * metrics come in the expected order, and that each identifier variable matches its metric. The
 * test calls no registration itself and works on a group instance made from tsmGroup.
 */
#include "tsdb/engine/tsm1/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::tsm1 {
namespace {

TEST(PackageMetrics, GroupHoldsCountersThenTimerInOrder) {
  auto g = metrics::NewGroup(tsmGroup);
  EXPECT_EQ(g->Name(), "tsm1");
  std::vector<std::string> names;
  g->ForEach([&](metrics::Metric& m) { names.emplace_back(m.Name()); });
  // Counters are visited before timers, so planning_time comes last although it is registered
  // fourth.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "cursors_ref", "cursors_aux", "cursors_cond", "float_blocks_decoded",
                       "float_blocks_size_bytes", "integer_blocks_decoded", "integer_blocks_size_bytes",
                       "unsigned_blocks_decoded", "unsigned_blocks_size_bytes", "string_blocks_decoded",
                       "string_blocks_size_bytes", "boolean_blocks_decoded", "boolean_blocks_size_bytes",
                       "planning_time"}));

  const metrics::ID counters[] = {
      numberOfRefCursorsCounter,    numberOfAuxCursorsCounter,   numberOfCondCursorsCounter,
      floatBlocksDecodedCounter,    floatBlocksSizeCounter,      integerBlocksDecodedCounter,
      integerBlocksSizeCounter,     unsignedBlocksDecodedCounter, unsignedBlocksSizeCounter,
      stringBlocksDecodedCounter,   stringBlocksSizeCounter,     booleanBlocksDecodedCounter,
      booleanBlocksSizeCounter};
  for (size_t i = 0; i < std::size(counters); ++i) {
    // An identifier carries the group above gidShift and the index within the group in the low
    // bits; stringBlocksSizeCounter must have index 10.
    EXPECT_EQ(counters[i] >> metrics::gidShift, tsmGroup) << i;
    EXPECT_EQ(counters[i] & metrics::idMask, i) << i;
  }
  // The timer shares index 0 with cursors_ref because each kind counts from 0.
  EXPECT_EQ(planningTimer, (uint64_t(tsmGroup) << metrics::gidShift) | 0);

  // Each variable names its own counter of an instance.
  g->GetCounter(stringBlocksSizeCounter).Add(5);
  EXPECT_EQ(g->GetCounter(stringBlocksSizeCounter).String(), "string_blocks_size_bytes: 5");
}

}  // namespace
}  // namespace vorn::tsm1
