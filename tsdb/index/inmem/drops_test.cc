#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/points.h"
#include "pkg/escape/escape.h"
#include "pkg/estimator/hll/hll.h"
#include "tsdb/index/inmem/inmem.h"
#include "tsdb/index/inmem/inmem_test_util.h"

namespace vorn::inmem {
namespace {

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Whether the sketch holds exactly the items: small sets count exactly, and
// adding the items again changes nothing.
::testing::AssertionResult holds(std::unique_ptr<estimator::Sketch> s, const std::vector<std::string>& items) {
  std::unique_ptr<estimator::Sketch> again = s->Clone();
  for (const std::string& i : items) again->Add(i);
  const uint64_t n = s->Count(), m = again->Count();
  if (n == items.size() && m == items.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "count " << n << ", with the items " << m << ", want " << items.size();
}

struct sketches {
  std::string series, seriesTS, measurements, measurementsTS;
  bool operator==(const sketches&) const = default;
};

sketches sketchesOf(Index& idx) {
  tsdb::SketchPair s = idx.SeriesSketches(), m = idx.MeasurementsSketches();
  return {*s.added->MarshalBinary(), *s.removed->MarshalBinary(), *m.added->MarshalBinary(),
          *m.removed->MarshalBinary()};
}

TEST(DropTest, WhatEachDropAddsToTheTombstoneSketches) {
  testIndex ti;
  ShardIndex& s = ti.shard();
  ASSERT_FALSE(ti.create(s, {"cpu,host=a", "cpu,host=b", "mem,host=a", "mem,host=b", "disk,host=a"}));
  Index& idx = *ti.idx;
  const seriesPtr cpuA = idx.Series("cpu,host=a");

  // Shard drops and drops of nothing add nothing.
  const sketches before = sketchesOf(idx);
  EXPECT_FALSE(s.DropSeries(ti.fileID("disk,host=a"), "disk,host=a", false));
  EXPECT_FALSE(idx.DropSeriesGlobal("cpu,host=z"));
  EXPECT_FALSE(idx.DropSeriesGlobal(std::string_view()));
  EXPECT_FALSE(idx.DropSeriesGlobal(""));
  EXPECT_EQ(sketchesOf(idx), before);
  EXPECT_EQ(idx.SeriesKeys().size(), 5u);

  // A never-existing measurement still enters the measurement tombstones.
  EXPECT_FALSE(idx.DropMeasurement("never"));
  EXPECT_TRUE(holds(std::move(idx.MeasurementsSketches().removed), {"never"}));

  // A measurement: its name and the keys of all its series; the series are
  // not marked deleted.
  EXPECT_FALSE(s.DropMeasurement("cpu"));
  EXPECT_TRUE(holds(std::move(idx.SeriesSketches().removed), {"cpu,host=a", "cpu,host=b"}));
  EXPECT_TRUE(holds(std::move(idx.MeasurementsSketches().removed), {"never", "cpu"}));
  EXPECT_FALSE(idx.MeasurementExists("cpu"));
  EXPECT_EQ(idx.Series("cpu,host=a"), nullptr);
  EXPECT_FALSE(cpuA->Deleted());

  // A series that is not its measurement's last: its key only.
  const seriesPtr memA = idx.Series("mem,host=a");
  EXPECT_FALSE(s.DropSeriesGlobal("mem,host=a"));
  EXPECT_TRUE(holds(std::move(idx.SeriesSketches().removed), {"cpu,host=a", "cpu,host=b", "mem,host=a"}));
  EXPECT_TRUE(holds(std::move(idx.MeasurementsSketches().removed), {"never", "cpu"}));
  EXPECT_TRUE(memA->Deleted());
  EXPECT_TRUE(idx.MeasurementExists("mem"));
  EXPECT_EQ(idx.Series("mem,host=a"), nullptr);

  // The last one takes the measurement along.
  EXPECT_FALSE(s.DropSeriesGlobal("mem,host=b"));
  EXPECT_TRUE(holds(std::move(idx.SeriesSketches().removed), {"cpu,host=a", "cpu,host=b", "mem,host=a", "mem,host=b"}));
  EXPECT_TRUE(holds(std::move(idx.MeasurementsSketches().removed), {"never", "cpu", "mem"}));
  EXPECT_FALSE(idx.MeasurementExists("mem"));
  EXPECT_EQ(join(idx.SeriesKeys()), "disk,host=a");
  // No shard's set changed through the database-wide drops.
  EXPECT_EQ(s.SeriesN(), 4);
}

TEST(DropTest, ShardDropsAndCounts) {
  testIndex ti;
  ShardIndex& s1 = ti.shard();
  ShardIndex& s2 = ti.shard();
  ASSERT_FALSE(ti.create(s1, {"cpu,host=a", "cpu,host=b", "mem,host=a"}));
  ASSERT_FALSE(ti.create(s2, {"cpu,host=a"}));
  const uint64_t a = ti.fileID("cpu,host=a"), b = ti.fileID("cpu,host=b"), m = ti.fileID("mem,host=a");
  EXPECT_EQ(s1.MeasurementSeriesCount("cpu"), 2);

  // An ID the shard does not hold changes nothing, whatever the key says.
  EXPECT_FALSE(s2.DropSeries(b, "cpu,host=b", true));
  EXPECT_EQ(s2.MeasurementSeriesCount("cpu"), 1);
  EXPECT_EQ(s2.SeriesN(), 1);

  // Lists of different lengths fail before anything changes.
  const std::vector<uint64_t> ids = {a, b};
  const std::vector<std::string_view> oneKey = {"cpu,host=a"};
  EXPECT_EQ(s1.DropSeriesList(ids, oneKey, false).message(), "seriesIDs/keys length mismatch in index");
  EXPECT_EQ(s1.SeriesN(), 3);
  EXPECT_EQ(s1.MeasurementSeriesCount("cpu"), 2);

  // cascade set or clear: the same.
  EXPECT_FALSE(s1.DropSeries(a, "cpu,host=a", true));
  EXPECT_EQ(s1.MeasurementSeriesCount("cpu"), 1);
  EXPECT_EQ(*s1.DropMeasurementIfSeriesNotExist("cpu"), false);
  EXPECT_FALSE(s1.DropSeries(b, "cpu,host=b", false));
  EXPECT_EQ(s1.MeasurementSeriesCount("cpu"), 0);
  EXPECT_EQ(s1.SeriesIDSet()->Slice(), std::vector<uint64_t>{m});

  // Dropped for the shard while the database keeps the measurement, of
  // which shard 2 still holds a series.
  EXPECT_EQ(*s1.DropMeasurementIfSeriesNotExist("cpu"), true);
  EXPECT_TRUE(ti.idx->MeasurementExists("cpu"));
  EXPECT_EQ(s2.MeasurementSeriesCount("cpu"), 1);

  // A list drops each pair under one lock.
  const std::vector<uint64_t> both = {m, a};
  const std::vector<std::string_view> keys = {"mem,host=a", "cpu,host=a"};
  EXPECT_FALSE(s2.DropSeriesList(both, keys, false));
  EXPECT_EQ(s2.SeriesN(), 0);
  EXPECT_EQ(s2.MeasurementSeriesCount("cpu"), 0);

  // Database-wide: only a measurement without series goes.
  s1.SetFieldName("fieldsOnly", "f");
  EXPECT_EQ(*ti.idx->DropMeasurementIfSeriesNotExist("cpu"), false);
  EXPECT_EQ(*ti.idx->DropMeasurementIfSeriesNotExist("nope"), false);
  EXPECT_EQ(*s1.DropMeasurementIfSeriesNotExist("fieldsOnly"), true);
  EXPECT_FALSE(ti.idx->MeasurementExists("fieldsOnly"));
}

TEST(DropTest, EscapedNamesCountDownToNothing) {
  testIndex ti;
  ShardIndex& s = ti.shard();
  const std::vector<std::string> keys = {"a\\=b,t=1", "a\\\"b,t=1", "a\\ b,t=1", "a\\,b,t=1", "a\\\\b,t=1"};
  ASSERT_FALSE(ti.create(s, testBatch(keys)));
  for (const std::string& k : keys) {
    std::string buf;
    const std::string name(escape::Unescape(models::RawName(k), &buf));
    ASSERT_EQ(s.MeasurementSeriesCount(name), 1) << k;
    EXPECT_FALSE(s.DropSeries(ti.idx->Series(k)->ID, k, false));
    EXPECT_EQ(s.MeasurementSeriesCount(name), 0) << k;
    EXPECT_EQ(*s.DropMeasurementIfSeriesNotExist(name), true) << k;
  }
  EXPECT_EQ(s.SeriesN(), 0);
}

TEST(RebuildTest, ReplacesOnlyMeasurementsThatLostSeries) {
  testIndex ti;
  ShardIndex& s = ti.shard();
  ASSERT_FALSE(ti.create(s, {"cpu,host=a", "cpu,host=b", "mem,host=a"}));
  Index& idx = *ti.idx;
  const measurementPtr cpu = idx.Measurement("cpu"), mem = idx.Measurement("mem");
  ASSERT_FALSE(idx.DropSeriesGlobal("cpu,host=a"));
  const seriesIDs oldIDs = cpu->SeriesIDs();

  s.Rebuild();
  const measurementPtr rebuilt = idx.Measurement("cpu");
  EXPECT_NE(rebuilt, cpu);
  EXPECT_EQ(idx.Measurement("mem"), mem);
  EXPECT_EQ(rebuilt->SeriesKeys(), std::vector<std::string>{"cpu,host=b"});
  EXPECT_EQ(rebuilt->TagValues(nullptr, "host"), std::vector<std::string>{"b"});
  EXPECT_EQ(idx.Series("cpu,host=b")->Measurement.lock(), rebuilt);
  // A reader of the old measurement keeps it as it was.
  EXPECT_EQ(cpu->SeriesIDs(), oldIDs);
  EXPECT_EQ(cpu->CardinalityBytes("host"), 2);

  // A second rebuild keeps every measurement.
  idx.Rebuild();
  EXPECT_EQ(idx.Measurement("cpu"), rebuilt);
  EXPECT_EQ(idx.Measurement("mem"), mem);
}

// ---- The series-ID iterator ---------------------------------------------------

// The keys of everything the iterator yields.
std::string walk(ShardIndex& s, const query::IteratorOptions& opt, int* errors = nullptr) {
  std::unique_ptr<seriesIDIterator> itr = s.DatabaseIndex().SeriesIDIterator(opt);
  std::vector<std::string> out;
  for (;;) {
    Result<tsdb::SeriesIDElem> e = itr->Next();
    if (!e) {
      if (errors) ++*errors;
      continue;
    }
    if (e->SeriesID == 0) break;
    EXPECT_EQ(e->Expr, nullptr);
    bool found = false;
    for (const std::string& k : s.DatabaseIndex().SeriesKeys()) {
      if (s.DatabaseIndex().Series(k)->ID == e->SeriesID) {
        out.push_back(k);
        found = true;
      }
    }
    if (!found) out.push_back("#" + std::to_string(e->SeriesID));
  }
  // The end again and again.
  EXPECT_EQ(itr->Next()->SeriesID, 0u);
  EXPECT_EQ(itr->Next()->SeriesID, 0u);
  EXPECT_FALSE(itr->Close());
  EXPECT_EQ(itr->Stats().SeriesN, 0);
  return join(out);
}

TEST(SeriesIDIteratorTest, NameThenKeyOrderUnderConditionAndAuthorizer) {
  testIndex ti;
  ShardIndex& s = ti.shard();
  ASSERT_FALSE(ti.create(s, {"b,k=1", "a,k=3", "a,k=2", "a,k=5"}));
  ASSERT_FALSE(ti.create(s, {"a,k=1", "a,k=4", "c,k=2", "d,k=1"}));
  // The fixture's IDs are not in the key order of a.
  std::vector<uint64_t> aIDs;
  for (const char* k : {"a,k=1", "a,k=2", "a,k=3", "a,k=4", "a,k=5"}) aIDs.push_back(ti.fileID(k));
  ASSERT_FALSE(std::is_sorted(aIDs.begin(), aIDs.end()));

  query::IteratorOptions opt;
  EXPECT_EQ(walk(s, opt), "a,k=1 a,k=2 a,k=3 a,k=4 a,k=5 b,k=1 c,k=2 d,k=1");

  // c has no series of the condition and is skipped.
  opt.Condition = parse("k = '1'");
  EXPECT_EQ(walk(s, opt), "a,k=1 b,k=1 d,k=1");

  // One refused series is missing.
  opt.Condition = nullptr;
  opt.Authorizer = std::make_shared<testAuthorizer>([](const models::Tags& t) { return t.Get("k") != "2"; });
  EXPECT_EQ(walk(s, opt), "a,k=1 a,k=3 a,k=4 a,k=5 b,k=1 d,k=1");
  EXPECT_EQ(static_cast<const testAuthorizer&>(*opt.Authorizer).lastDatabase(), "db0");
  EXPECT_EQ(static_cast<const testAuthorizer&>(*opt.Authorizer).lastMeasurement(), "d");

  // The measurements are those of the moment of the call: one created
  // later is not visited, one dropped later is, with the series it holds.
  std::unique_ptr<seriesIDIterator> itr = ti.idx->SeriesIDIterator(query::IteratorOptions{});
  ASSERT_FALSE(ti.create(s, {"e,k=1"}));
  ASSERT_FALSE(ti.idx->DropMeasurement("d"));
  std::vector<uint64_t> ids;
  while (uint64_t id = (*itr->Next()).SeriesID) ids.push_back(id);
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(ids.back(), ti.fileID("d,k=1"));
}

TEST(SeriesIDIteratorTest, SeriesNAndTagSetsOfAShard) {
  testIndex ti;
  ShardIndex& s1 = ti.shard();
  ShardIndex& s2 = ti.shard();
  ASSERT_FALSE(ti.create(s1, {"cpu,host=a", "cpu,host=b", "mem,host=a"}));
  ASSERT_FALSE(ti.create(s2, {"cpu,host=c", "mem,host=b"}));
  EXPECT_EQ(s1.SeriesN(), 3);
  EXPECT_EQ(s2.SeriesN(), 2);
  EXPECT_TRUE(s2.SeriesIDSet()->Contains(ti.fileID("cpu,host=c")));
  EXPECT_TRUE(s2.SeriesIDSet()->Contains(ti.fileID("mem,host=b")));

  // Only the shard's series enter its tag sets.
  query::IteratorOptions opt;
  opt.Dimensions = {"host"};
  Result<std::vector<query::TagSet>> sets = s1.TagSets("cpu", opt);
  ASSERT_TRUE(sets);
  std::vector<std::string> keys;
  for (const query::TagSet& t : *sets) keys.insert(keys.end(), t.SeriesKeys.begin(), t.SeriesKeys.end());
  EXPECT_EQ(join(keys), "cpu,host=a cpu,host=b");
  EXPECT_TRUE(s1.TagSets("nope", opt)->empty());
}

// ---- Concurrency ------------------------------------------------------------

TEST(DropConcurrencyTest, RebuildsAndDropsWithCreationQueriesAndWalks) {
  testIndex ti;
  for (int v = 0; v < 2; ++v) ti.shard();
  auto key = [](int i) { return "m" + std::to_string(i % 4) + ",host=h" + std::to_string(i); };
  std::atomic<int> created{0};
  runWithDeadlockTimeout(6, [&](int t) {
    ShardIndex& view = *ti.shards[size_t(t % 2)];
    switch (t) {
      case 0:
      case 1:
        // Writers: new series, half of them dropped again.
        for (int i = t; i < 240; i += 2) {
          const std::string k = key(i);
          EXPECT_FALSE(ti.create(view, testBatch({k})));
          ++created;
          if (i % 4 < 2) {
            const uint64_t id = ti.idx->Series(k) ? ti.idx->Series(k)->ID : 0;
            EXPECT_FALSE(view.DropSeries(id, k, false));
            EXPECT_FALSE(view.DropSeriesGlobal(k));
          }
        }
        break;
      case 2:
        for (int i = 0; i < 40; ++i) {
          view.Rebuild();
          view.DropMeasurementIfSeriesNotExist("m" + std::to_string(i % 4));
        }
        break;
      case 3:
        for (int i = 0; i < 40; ++i) {
          ti.idx->DropMeasurement("gone");
          EXPECT_TRUE(view.TagSets("m" + std::to_string(i % 4), query::IteratorOptions{}));
          view.SeriesN();
        }
        break;
      default:
        for (int i = 0; i < 20; ++i) {
          query::IteratorOptions opt;
          if (i % 2) opt.Condition = parse("host =~ /1/");
          std::unique_ptr<seriesIDIterator> itr = ti.idx->SeriesIDIterator(opt);
          while (Result<tsdb::SeriesIDElem> e = itr->Next()) {
            if (e->SeriesID == 0) break;
          }
          auto names = *view.MeasurementIterator();
          while (auto n = names->Next()) {
            if (!*n) break;
          }
        }
    }
  });
  ti.idx->Rebuild();

  // Every live series is held by the measurement stored under its name.
  EXPECT_EQ(created.load(), 240);
  const std::vector<std::string> keys = ti.idx->SeriesKeys();
  EXPECT_EQ(keys.size(), 120u);
  for (const std::string& k : keys) {
    const seriesPtr s = ti.idx->Series(k);
    const measurementPtr mm = ti.idx->Measurement(models::ParseKey(k).first);
    ASSERT_NE(mm, nullptr) << k;
    EXPECT_EQ(mm->SeriesByID(s->ID), s) << k;
    EXPECT_EQ(s->Measurement.lock(), mm) << k;
  }
}

}  // namespace
}  // namespace vorn::inmem
