/*
 * Checks the class-by-class comparison of two heap snapshots. The first two tests build small
 * models from member lists, so each index, count and size can be worked out by hand; the last one
 * compares a before and an after snapshot with a result recomputed from plain id sets. Objects are
 * matched by class name and node id. Lost nodes are named by their index in the base snapshot,
 * gained ones by their index in the newer one.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tamsel/src/worker/heap_snapshot/class_aggregation.h"
#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"
#include "tamsel/src/worker/heap_snapshot/test_snapshot_builder.h"

namespace tamsel {
namespace {

using testing::LoadModel;
using testing::RootedBuilder;
using testing::SnapshotBuilder;

constexpr uint32_t kFields = testing::kBuilderNodeFields;

struct Member {
  std::string name;
  int64_t id;
  uint32_t selfSize;
};

// Objects held by the root, one per member.
std::unique_ptr<testing::LoadedModel> ModelOf(const std::vector<Member>& members) {
  SnapshotBuilder b = RootedBuilder();
  // Nodes are added in member order, and IndexOfId counts on that order.
  for (const Member& m : members) b.AddEdge(0, "shortcut", "m", b.AddNode("object", m.name, m.selfSize, m.id));
  auto loaded = LoadModel(b.Json());
  // An EXPECT, since gtest's ASSERT macros return void and do not compile in a function with a
  // result; the tests check the model before using it.
  EXPECT_FALSE(loaded->status.failed) << loaded->status.message;
  return loaded;
}

// Node index of the object with the id in a model built by ModelOf.
uint32_t IndexOfId(const std::vector<Member>& members, int64_t id) {
  for (size_t i = 0; i < members.size(); ++i) {
    // Two nodes stand before the members, and a node index counts fields, not nodes: the member at
    // i = 1 has index 3 * kFields.
    if (members[i].id == id) return static_cast<uint32_t>(i + 2) * kFields;
  }
  return kNoNode;
}

// The two sides are compared as lists ordered by id, and an id found on one side only is lost or
// gained. Read as a signed 32-bit number, 3000000000 would be negative and come before 5, so the
// lists would no longer line up.
TEST(DiffClassTest, MergeOfAscendingIdsComparedUnsigned) {
  // Ids at and above 2^31 sort after the small ones.
  const std::vector<Member> here = {{"X", 3000000010, 4}, {"X", 5, 1}, {"X", 3000000000, 3}, {"X", 20, 2}};
  auto loaded = ModelOf(here);
  ASSERT_TRUE(loaded->model);
  const JsHeapSnapshot& m = *loaded->model;
  AllNodesFilter all;
  Aggregates a = AggregatesFor(m, true, all);
  const ClassAggregate* x = a.byClassName.at("X");
  const ClassDiffData base{{100, 110, 120, 130}, {5, 10, 3000000000u, 4000000000u}, {10, 20, 30, 40}};

  std::unique_ptr<ClassDiff> d = m.DiffClass(base, x);
  ASSERT_NE(d, nullptr);
  // Ids 5 and 3000000000 are on both sides. Base ids 10 and 4000000000 are gone: indexes 110 and
  // 130, sizes 20 + 40 = 60.
  EXPECT_EQ(d->lostNodeIndexes, (std::vector<uint32_t>{110, 130}));
  EXPECT_EQ(d->lostCount, 2u);
  EXPECT_EQ(d->lostSize, 60u);
  // In id order, not in the order of the member list: 20 with size 2, then 3000000010 with size 4.
  // That makes 6 gained and a size change of 6 - 60 = -54.
  EXPECT_EQ(d->gainedNodeIndexes, (std::vector<uint32_t>{IndexOfId(here, 20), IndexOfId(here, 3000000010)}));
  EXPECT_EQ(d->gainedCount, 2u);
  EXPECT_EQ(d->gainedSize, 6u);
  EXPECT_EQ(d->countChange, 0);
  EXPECT_EQ(d->sizeChange, -54);

  // The same ids on both sides give no record.
  ClassDiffData same{x->nodeIndexes, {5, 20, 3000000000u, 3000000010u}, {1, 2, 3, 4}};
  EXPECT_EQ(m.DiffClass(same, x), nullptr);
  // A class missing here loses every base node; a class missing in the
  // base gains every node here.
  std::unique_ptr<ClassDiff> lost = m.DiffClass(base, nullptr);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->lostNodeIndexes, base.nodeIndexes);
  EXPECT_EQ(lost->countChange, -4);
  EXPECT_EQ(lost->sizeChange, -100);
  EXPECT_EQ(lost->gainedCount, 0u);
  std::unique_ptr<ClassDiff> gained = m.DiffClass(ClassDiffData{}, x);
  ASSERT_NE(gained, nullptr);
  EXPECT_EQ(gained->gainedNodeIndexes, x->nodeIndexes);
  EXPECT_EQ(gained->countChange, 4);
  EXPECT_EQ(gained->sizeChange, 10);
  // Base lists of unequal length are merged over the common length.
  ClassDiffData ragged{{100}, {5, 10}, {10, 20, 30}};
  std::unique_ptr<ClassDiff> r = m.DiffClass(ragged, x);
  ASSERT_NE(r, nullptr);
  // The common length is 1, so only base id 5 is compared, and it matches. Id 10 has no node index
  // and is passed over instead of being lost; the other three ids here are gained.
  EXPECT_EQ(r->lostCount, 0u);
  EXPECT_EQ(r->gainedCount, 3u);
}

TEST(CalculateSnapshotDiffTest, ClassesOfEitherSnapshotAndTheCaches) {
  const std::vector<Member> first = {{"Foo", 3, 1}, {"Foo", 5, 2}, {"Gone", 7, 4}, {"Same", 9, 8}};
  const std::vector<Member> second = {{"Foo", 3, 1}, {"Same", 9, 8}, {"Foo", 13, 16}, {"New", 11, 32}};
  auto one = ModelOf(first);
  auto two = ModelOf(second);
  ASSERT_TRUE(one->model && two->model);

  ClassDiffDataMap base = one->model->BuildClassDiffData();
  ASSERT_EQ(base.size(), 3u);
  EXPECT_EQ(base.at("Foo").nodeIds, (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(base.at("Foo").nodeSelfSizes, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(base.at("Foo").nodeIndexes, (std::vector<uint32_t>{IndexOfId(first, 3), IndexOfId(first, 5)}));
  EXPECT_EQ(one->model->classDiffDataCache.size(), 3u);

  ClassDiffMap diff = two->model->CalculateSnapshotDiff("one", base);
  // Foo, Gone and New. Foo is reported though its count stays at 2, because id 5 went and id 13
  // came: 16 - 2 = 14.
  ASSERT_EQ(diff.size(), 3u);
  EXPECT_FALSE(diff.contains("Same"));
  const ClassDiff& foo = *diff.at("Foo");
  EXPECT_EQ(foo.lostNodeIndexes, (std::vector<uint32_t>{IndexOfId(first, 5)}));
  EXPECT_EQ(foo.gainedNodeIndexes, (std::vector<uint32_t>{IndexOfId(second, 13)}));
  EXPECT_EQ(foo.countChange, 0);
  EXPECT_EQ(foo.sizeChange, 14);
  EXPECT_EQ(diff.at("Gone")->countChange, -1);
  EXPECT_EQ(diff.at("Gone")->lostSize, 4u);
  EXPECT_EQ(diff.at("New")->countChange, 1);
  EXPECT_EQ(diff.at("New")->gainedSize, 32u);

  // A second call for the same base id answers the kept records whatever
  // data it is given; another id is computed afresh.
  ClassDiffMap again = two->model->CalculateSnapshotDiff("one", ClassDiffDataMap{});
  ASSERT_EQ(again.size(), 3u);
  // The size alone would prove nothing, as an empty base also gives 3 classes (see fresh below).
  // Equal pointers show that the first record was answered.
  EXPECT_EQ(again.at("Foo"), diff.at("Foo"));
  ClassDiffMap fresh = two->model->CalculateSnapshotDiff("empty", ClassDiffDataMap{});
  EXPECT_EQ(fresh.size(), 3u);  // Foo, Same and New, all gained
  EXPECT_EQ(fresh.at("Foo")->gainedCount, 2u);
}

// Per class name, id to self size of the nodes that the aggregation takes:
// document-reachable ones with a self size, or native ones.
using IdsByClass = std::map<std::string, std::map<uint32_t, uint32_t>>;
IdsByClass AggregatedIds(const JsHeapSnapshot& m) {
  IdsByClass ids;
  for (uint32_t o = 0; o < m.nodeCount; ++o) {
    JsHeapSnapshotNode node = m.CreateNode(o * m.nodeFieldCount);
    // Without flags every node passes this test. With flags it comes first, so a native node needs
    // the flag too.
    if (!m.nodeFlags.empty() && (m.nodeFlags[o] & kDocumentReachableFlag) == 0) continue;
    if (node.SelfSize() == 0 && node.TypeName() != "native") continue;
    ids[node.ClassName()][node.Id()] = node.SelfSize();
  }
  return ids;
}

TEST(CalculateSnapshotDiffTest, NodeSnapshotsAgreeWithTheIdSets) {
  const testing::BeforeAfterModels* models = testing::NodeBeforeAfterModels();
  if (models == nullptr) GTEST_SKIP() << "node is not available";
  ASSERT_FALSE(models->before->status.failed) << models->before->status.message;
  ASSERT_FALSE(models->after->status.failed) << models->after->status.message;
  JsHeapSnapshot& before = *models->before->model;
  JsHeapSnapshot& after = *models->after->model;
  ClassDiffMap diff = after.CalculateSnapshotDiff("before", before.BuildClassDiffData());

  IdsByClass was = AggregatedIds(before);
  IdsByClass is = AggregatedIds(after);
  std::set<std::string> names;
  for (const auto& [name, ids] : was) names.insert(name);
  for (const auto& [name, ids] : is) names.insert(name);
  size_t changedClasses = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::map<uint32_t, uint32_t> empty;
    const auto& a = was.contains(name) ? was.at(name) : empty;
    const auto& b = is.contains(name) ? is.at(name) : empty;
    uint32_t lost = 0, lostSize = 0, gained = 0, gainedSize = 0;
    for (const auto& [id, size] : a) {
      if (!b.contains(id)) ++lost, lostSize += size;
    }
    for (const auto& [id, size] : b) {
      if (!a.contains(id)) ++gained, gainedSize += size;
    }
    // Only ids decide: a class whose objects kept their ids has no record even if a self size
    // changed.
    if (lost == 0 && gained == 0) {
      EXPECT_FALSE(diff.contains(name));
      continue;
    }
    ++changedClasses;
    ASSERT_TRUE(diff.contains(name));
    const ClassDiff& d = *diff.at(name);
    EXPECT_EQ(d.lostCount, lost);
    EXPECT_EQ(d.lostSize, lostSize);
    EXPECT_EQ(d.gainedCount, gained);
    EXPECT_EQ(d.gainedSize, gainedSize);
    EXPECT_EQ(d.lostNodeIndexes.size(), lost);
    // Each index belongs to its own snapshot: lost ones are looked up in before, gained ones in
    // after.
    for (uint32_t n : d.lostNodeIndexes) EXPECT_FALSE(b.contains(before.CreateNode(n).Id()));
    for (uint32_t n : d.gainedNodeIndexes) EXPECT_FALSE(a.contains(after.CreateNode(n).Id()));
  }
  // Every changed class was found in diff above, so equal sizes rule out records for other
  // classes.
  EXPECT_EQ(diff.size(), changedClasses);
  ASSERT_TRUE(diff.contains("TamselProbe"));
  EXPECT_EQ(diff.at("TamselProbe")->gainedCount, 100u);
  EXPECT_EQ(diff.at("TamselProbe")->lostCount, 0u);
  ASSERT_TRUE(diff.contains("TamselGone"));
  EXPECT_EQ(diff.at("TamselGone")->lostCount, 50u);
  EXPECT_EQ(diff.at("TamselGone")->countChange, -50);
}

}  // namespace
}  // namespace tamsel
