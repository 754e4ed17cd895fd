/*
 * Checks the comparison of two snapshots at each stage: the map of changes, its filtered copy, the
 * JSON text and the printed table. The early cases use tables written by hand or small models of
 * equal Foo objects, so the expected figures can be worked out on paper. The last case loads a
 * pair of models from a real node process and checks chosen rows and properties that hold whatever
 * else the heap contains. Rows of a diff map come in no fixed order, so tests with several rows
 * look them up by name or sort the lines first.
 */
#include "tamsel/src/worker/heap_snapshot/comparison.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <rapidjson/document.h>

#include "tamsel/src/worker/heap_snapshot/test_snapshot_builder.h"

namespace tamsel {
namespace {

using testing::LoadModel;
using testing::RootedBuilder;
using testing::SnapshotBuilder;

// The columns form three groups: the first table's figures, the changes, then the second table's
// figures. Both lines end in a line feed, so the table's rows start right at kHeading.size().
const std::string kHeading =
    "         constructor     Count    Shallow Size   Retained Size     Count diff    Shallow diff   Retained diff"
    "     Count    Shallow Size   Retained Size\n"
    "         -----------     -----    ------------   -------------     ----------    ------------   -------------"
    "     -----    ------------   -------------\n";

// `count` objects of class Foo with self size 5, each held by the root.
std::unique_ptr<testing::LoadedModel> FooModel(int count) {
  // None of the objects has edges of its own, so each retains just itself: two of them give a
  // shallow and a retained size of 10.
  SnapshotBuilder b = RootedBuilder();
  for (int i = 0; i < count; ++i) b.AddEdge(0, "shortcut", "f", b.AddNode("object", "Foo", 5));
  auto loaded = LoadModel(b.Json());
  // A failed expectation does not stop the test, so the callers assert that the model exists
  // before they dereference it.
  EXPECT_FALSE(loaded->status.failed) << loaded->status.message;
  return loaded;
}

// Lets two tables be compared whatever order their rows were printed in, while repeated or missing
// lines still show up as a difference.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line feed, and a feed at the very end adds no empty last line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Covers a constructor found in the first table alone, in the second alone, in both with a change
// and in both without one.
TEST(DiffTablesTest, RowsOfEitherTableWithWrappingChanges) {
  AggregateTable first = {{"Only1", 2, 10, 20}, {"Both", 1, 5, 0}, {"Same", 3, 3, 3}};
  AggregateTable second = {{"Both", 1, 4, 3000000000u}, {"Same", 3, 3, 3}, {"Only2", 7, 8, 9}};
  DiffMap full = DiffTables(first, second);
  // Both and Same occur in the two tables but get one row each, which leaves four names.
  ASSERT_EQ(full.size(), 4u);
  auto expect = [&](const DiffMap& map, const std::string& name, int32_t c, int32_t s, int32_t r) {
    SCOPED_TRACE(name);
    // The assertion leaves only this lambda when the name is absent, which keeps at() from
    // throwing; the test then goes on with the next row.
    ASSERT_TRUE(map.contains(name));
    EXPECT_EQ(map.at(name).count, c);
    EXPECT_EQ(map.at(name).shallowSize, s);
    EXPECT_EQ(map.at(name).retainedSize, r);
  };
  expect(full, "Only1", -2, -10, -20);
  expect(full, "Only2", 7, 8, 9);
  // The retained size goes from 0 to 3000000000, which is above 2^31 - 1 and so reads as
  // 3000000000 - 4294967296 = -1294967296.
  expect(full, "Both", 0, -1, -1294967296);
  expect(full, "Same", 0, 0, 0);
  DiffMap changed = ChangedDiffs(full);
  // Both stays although its count is unchanged, since one non-zero member is enough to keep a row.
  EXPECT_EQ(changed.size(), 3u);
  EXPECT_FALSE(changed.contains("Same"));
  expect(changed, "Both", 0, -1, -1294967296);
}

// A single constructor leaves one possible row order, so the whole text can be compared, including
// the order of the keys.
TEST(DiffToJsonTest, ExactTextInBothDirections) {
  auto one = FooModel(1);
  auto two = FooModel(2);
  ASSERT_TRUE(one->model && two->model);
  const std::string agg1 = R"j([{"constructor":"Foo","count":1,"shallowSize":5,"retainedSize":5}])j";
  const std::string agg2 = R"j([{"constructor":"Foo","count":2,"shallowSize":10,"retainedSize":10}])j";
  EXPECT_EQ(DiffToJson(*one->model, *two->model),
            R"j({"diffResult":{"aggregate1":)j" + agg1 + R"j(,"aggregate2":)j" + agg2 +
                R"j(,"diff":[{"constructor":"Foo","count":1,"shallowSize":5,"retainedSize":5}]}})j");
  // Swapping the arguments swaps the two aggregate arrays and turns the sign of every change.
  EXPECT_EQ(DiffToJson(*two->model, *one->model),
            R"j({"diffResult":{"aggregate1":)j" + agg2 + R"j(,"aggregate2":)j" + agg1 +
                R"j(,"diff":[{"constructor":"Foo","count":-1,"shallowSize":-5,"retainedSize":-5}]}})j");
}

TEST(DiffToJsonTest, EqualSnapshotsHaveNoDiffRowsAndOnlyTheHeading) {
  auto one = FooModel(1);
  auto again = FooModel(1);
  ASSERT_TRUE(one->model && again->model);
  const std::string agg = R"j([{"constructor":"Foo","count":1,"shallowSize":5,"retainedSize":5}])j";
  EXPECT_EQ(DiffToJson(*one->model, *again->model),
            R"j({"diffResult":{"aggregate1":)j" + agg + R"j(,"aggregate2":)j" + agg + R"j(,"diff":[]}})j");
  // With no changed constructor the table still has its header and rule lines.
  EXPECT_EQ(DiffTableText(BuildDiff(*one->model, *again->model)), kHeading);
}

TEST(DiffTableTextTest, ColumnFormats) {
  // The tables are filled in by hand because these sizes are far beyond what the small models
  // reach.
  DiffResult result;
  result.aggregate1 = {{"Big", 1, 2147483648u, 4000000000u}, {"Gone", 2, 10, 20}, {"Same", 3, 5, 5},
                       {"SizeOnly", 4, 8, 8}};
  // For Big, the shallow change is 3000000000 - 2147483648 = 852516352. In the last group its
  // retained size 4000000001 prints as 4000000001 - 4294967296 = -294967295.
  result.aggregate2 = {{"Big", 2, 3000000000u, 4000000001u}, {"Same", 3, 5, 5}, {"SizeOnly", 4, 9, 12},
                       {"New", 1, 7, 3000000000u}, {"AConstructorNameOver20", 1, 1, 1}};
  // Same is in both tables but is filtered out here, so no line is expected for it.
  result.diff = ChangedDiffs(DiffTables(result.aggregate1, result.aggregate2));
  std::string text = DiffTableText(result);
  // This has to stop the test on a mismatch: substr from kHeading.size() throws when the text is
  // shorter than that.
  ASSERT_EQ(text.substr(0, kHeading.size()), kHeading);
  // Sizes of 2^31 and more print unsigned in the first group and signed in
  // the second; changes always carry a sign; a long name widens its column.
  EXPECT_EQ(SortedLines(text.substr(kHeading.size())),
            SortedLines("                 Big         1      2147483648      4000000000             +1      +852516352"
                        "              +1         2     -1294967296      -294967295\n"
                        "                Gone         2              10              20             -2             -10"
                        "             -20         0               0               0\n"
                        "            SizeOnly         4               8               8             +0              +1"
                        "              +4         4               9              12\n"
                        "                 New         0               0               0             +1              +7"
                        "     -1294967296         1               7     -1294967296\n"
                        "AConstructorNameOver20         0               0               0             +1              +1"
                        "              +1         1               1               1\n"));
}

TEST(PrintDiffTableTest, WritesTheTableOnStandardOutput) {
  DiffResult result;
  // The first table stays empty, so New is a change from a zero row.
  result.aggregate2 = {{"New", 1, 2, 3}};
  result.diff = ChangedDiffs(DiffTables(result.aggregate1, result.aggregate2));
  ::testing::internal::CaptureStdout();
  PrintDiffTable(result);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), DiffTableText(result));
}

// The JSON array of `key` inside `json`, as compact text.
std::string ArrayText(const std::string& json, const char* outer, const char* key) {
  std::string start = std::string("\"") + key + "\":[";
  // The search starts at `outer`, which skips an earlier match of the key; an empty `outer` starts
  // at the beginning. If either text is absent the result is an empty string.
  size_t at = json.find(start, json.find(outer));
  if (at == std::string::npos) return "";
  // Moves to the opening bracket itself, so that the loop counts it as depth 1 and the copy
  // includes it.
  at += start.size() - 1;
  size_t depth = 0;
  for (size_t i = at; i < json.size(); ++i) {
    // Nested arrays raise the depth, so only the bracket that closes the first one ends the copy.
    if (json[i] == '[') ++depth;
    if (json[i] == ']' && --depth == 0) return json.substr(at, i - at + 1);
  }
  return "";
}

TEST(DiffToJsonTest, NodeSnapshotsBeforeAndAfterAllocating) {
  const testing::BeforeAfterModels* models = testing::NodeBeforeAfterModels();
  // A null result means there is no node program to take snapshots with, which skips the test
  // instead of failing it.
  if (models == nullptr) GTEST_SKIP() << "node is not available";
  // The status is checked before the models are dereferenced below.
  ASSERT_FALSE(models->before->status.failed) << models->before->status.message;
  ASSERT_FALSE(models->after->status.failed) << models->after->status.message;
  const JsHeapSnapshot& before = *models->before->model;
  const JsHeapSnapshot& after = *models->after->model;
  std::string json = DiffToJson(before, after);

  // The two aggregate arrays are the ones the aggregate answer holds.
  EXPECT_EQ(ArrayText(json, "\"aggregate1\"", "aggregate1"), ArrayText(before.AggregateToJson(), "", "aggregate"));
  EXPECT_EQ(ArrayText(json, "\"aggregate2\"", "aggregate2"), ArrayText(after.AggregateToJson(), "", "aggregate"));

  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  ASSERT_FALSE(doc.HasParseError());
  ASSERT_TRUE(doc.IsObject() && doc.MemberCount() == 1 && doc.HasMember("diffResult"));
  const rapidjson::Value& diff = doc["diffResult"]["diff"];
  ASSERT_TRUE(diff.IsArray());
  // Returns a pointer into `doc`, or null when no row has that name, so callers must check it
  // before use.
  auto rowNamed = [&](const char* name) -> const rapidjson::Value* {
    for (const rapidjson::Value& row : diff.GetArray()) {
      if (row["constructor"].IsString() && std::string(row["constructor"].GetString()) == name) return &row;
    }
    return nullptr;
  };
  const rapidjson::Value* probe = rowNamed("TamselProbe");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->MemberCount(), 4u);
  // IsInt comes first because GetInt may be called only on a value that holds an int. The expected
  // changes are 100 more TamselProbe objects and 50 fewer TamselGone objects.
  EXPECT_TRUE((*probe)["count"].IsInt() && (*probe)["count"].GetInt() == 100);
  // Only the sign of the size is checked, as the bytes per object depend on the node build.
  EXPECT_TRUE((*probe)["shallowSize"].IsInt() && (*probe)["shallowSize"].GetInt() > 0);
  const rapidjson::Value* gone = rowNamed("TamselGone");
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE((*gone)["count"].IsInt() && (*gone)["count"].GetInt() == -50);
  EXPECT_TRUE((*gone)["shallowSize"].IsInt() && (*gone)["shallowSize"].GetInt() < 0);
  // On a real heap too, rows without any change must have been filtered out.
  for (const rapidjson::Value& row : diff.GetArray()) {
    bool changed = row["count"].GetInt() != 0 || row["shallowSize"].GetInt() != 0 || row["retainedSize"].GetInt() != 0;
    EXPECT_TRUE(changed) << row["constructor"].GetString();
  }
}

}  // namespace
}  // namespace tamsel
