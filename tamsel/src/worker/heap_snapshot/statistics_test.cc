/*
 * Checks both summaries on small hand-built graphs with known sizes. LoadModel parses and
 * initializes a model, and the tests then read `statistics` and `sampleTotals` from it without
 * calling the calculations themselves.
 */
#include <gtest/gtest.h>

#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"
#include "tamsel/src/worker/heap_snapshot/test_snapshot_builder.h"

namespace tamsel {
namespace {

using testing::LoadModel;
using testing::RootedBuilder;
using testing::SnapshotBuilder;

TEST(StatisticsTest, SizesBySortOfNode) {
  uint32_t gc = 0;
  SnapshotBuilder b = RootedBuilder(&gc);
  // Apart from the system node, sizes are powers of two, so a wrong sum shows which node was added
  // or left out.
  uint32_t global = b.AddNode("object", "Window", 1);
  b.AddEdge(0, "shortcut", "global", global);
  uint32_t system = b.AddNode("string", "held by a GC root", 1000);  // distance 100000000: system only
  b.AddEdge(gc, "element", "0", system);
  uint32_t text = b.AddNode("string", "s", 2);
  uint32_t cons = b.AddNode("concatenated string", "c", 4);
  uint32_t native = b.AddNode("native", "N", 8);
  uint32_t code = b.AddNode("code", "f", 16);
  uint32_t array = b.AddNode("object", "Array", 32);
  uint32_t elements = b.AddNode("array", "", 64);
  uint32_t shared = b.AddNode("object", "Array", 128);
  uint32_t sharedElements = b.AddNode("array", "", 256);
  for (uint32_t n : {text, cons, native, code, array, shared}) b.AddEdge(global, "property", "p", n);
  b.AddEdge(array, "internal", "elements", elements);
  b.AddEdge(shared, "internal", "elements", sharedElements);
  b.AddEdge(global, "property", "e", sharedElements);  // two retainers: not counted with its array
  auto loaded = LoadModel(b.Json());
  ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
  const HeapStatistics& s = *loaded->model->statistics;
  EXPECT_EQ(s.system, 1000u);
  // Plain and concatenated strings share one group: 2 + 4.
  EXPECT_EQ(s.stringSizes, 6u);
  EXPECT_EQ(s.native, 8u);
  EXPECT_EQ(s.code, 16u);
  // The first array brings its elements, 32 + 64; the second counts 128 alone, because its
  // elements have two retainers.
  EXPECT_EQ(s.jsArrays, 32u + 64 + 128);
  EXPECT_EQ(s.total, 1u + 1000 + 2 + 4 + 8 + 16 + 32 + 64 + 128 + 256);
  // Only native bytes are subtracted, so the 1000 system bytes remain in v8heap.
  EXPECT_EQ(s.v8heap, s.total - 8);
}

TEST(StatisticsTest, SamplesTakeTheSizesOfOddIds) {
  SnapshotBuilder b = RootedBuilder();
  // The explicit even id 2 keeps this node out of the ranges.
  uint32_t global = b.AddNode("object", "Window", 1, 2);
  b.AddEdge(0, "shortcut", "global", global);
  // Sizes are 17, 18 and 21. Id 8 is even and id 11 lies past the last sample, which leaves 17.
  for (int64_t id : {7, 8, 11}) b.AddEdge(global, "property", "p", b.AddNode("object", "X", 10 + id, id));
  b.samples = {1000, 3, 5000, 9};
  auto loaded = LoadModel(b.Json());
  ASSERT_FALSE(loaded->status.failed) << loaded->status.message;
  const SampleTotals& t = *loaded->model->sampleTotals;
  EXPECT_EQ(t.timestampsMs, (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(t.lastAssignedIds, (std::vector<uint32_t>{3, 9}));
  // Ids 1 and 3 (root, "(GC roots)") fall into the first sample, 7 into the second.
  EXPECT_EQ(t.rangeSelfSizes, (std::vector<uint32_t>{0, 17}));

  // Without samples no totals are created, and the pointer stays null.
  SnapshotBuilder none = RootedBuilder();
  none.AddEdge(0, "shortcut", "g", none.AddNode("object", "W", 1));
  auto without = LoadModel(none.Json());
  ASSERT_FALSE(without->status.failed);
  EXPECT_EQ(without->model->sampleTotals, nullptr);
}

}  // namespace
}  // namespace tamsel
