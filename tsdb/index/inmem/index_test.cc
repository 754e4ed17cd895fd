/*
 * Drives a database-wide series index and the shard views on top of it, and checks that both give
 * the same answers. Most tests build a fixture, create series through one or more views, and then
 * compare what the views say with what the shared index and the series file hold. Fixtures share
 * nothing, so counts, sketches and limits start afresh in each test; index registration is the
 * exception, since it is process-wide and may happen only once. Broken preconditions are checked
 * as process deaths with their messages. The last test runs threads on overlapping batches and
 * compares the result with a record of what each view was given.
 */
#include "tsdb/index/inmem/inmem.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/estimator/hll/hll.h"
#include "roaring/container_testing.h"
#include "tsdb/index/inmem/inmem_test_util.h"
#include "tsdb/registry.h"
#include "tsdb/shard.h"

namespace vorn::inmem {
namespace {

// These overloads turn answers of different types into text, so that one table can compare them
// all. The two wrappers read truth in opposite ways: a Result is true when it holds a value, an
// Error is true when it holds a failure.
std::string str(bool b) { return b ? "true" : "false"; }
std::string str(const Result<bool>& b) { return b ? str(*b) : "error: " + b.error().message(); }
std::string str(const Error& e) { return e ? "error: " + e.message() : "ok"; }
// The separator depends on the text so far being empty, so an empty first element leaves no trace.
// Names with spaces run together as well: "a" and "a b" join to "a a b", which the expected
// strings below take into account.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The names that ForEachMeasurementName visits, joined.
template <typename I>
std::string visitedNames(I& idx) {
  // Works for the index and for a shard view alike. When the visit fails, the names gathered up to
  // then are discarded and only the error text is returned.
  std::vector<std::string> names;
  Error err = idx.ForEachMeasurementName([&](std::string_view n) {
    names.emplace_back(n);
    return Error();
  });
  return err ? "error: " + err.message() : join(names);
}

// The two shards are given different measurements, so a view that answers for a measurement only
// the other one created, such as s2 for "cpu" or s1 for "mem", shows that these lookups reach the
// shared index and not the shard's own series.
TEST(IndexTest, AnswersOfTheIndexAndItsShardViews) {
  testIndex ti;
  ShardIndex& s1 = ti.shard();
  ShardIndex& s2 = ti.shard();
  ASSERT_FALSE(ti.create(s1, {"cpu,host=a,region=x", "cpu,host=b"}));
  ASSERT_FALSE(ti.create(s2, {"mem,host=a"}));
  // A field name of a measurement without series creates the measurement.
  s2.SetFieldName("disk", "free");
  Index& idx = *ti.idx;

  // SeriesKeys returns the keys in the order of the index's map, so they are sorted before being
  // compared with a fixed string.
  std::vector<std::string> keys = idx.SeriesKeys();
  std::sort(keys.begin(), keys.end());
  // The unknown name sits in the middle to show that it is skipped without leaving a gap, and
  // "mem" comes before "cpu" to show that the result follows the order of the request, not that of
  // the names.
  const std::vector<std::string> names = {"mem", "nope", "cpu"};
  std::vector<std::string> byName;
  for (const measurementPtr& mm : idx.MeasurementsByName(names)) byName.push_back(mm->Name);
  const seriesPtr cpuA = idx.Series("cpu,host=a,region=x");
  ASSERT_NE(cpuA, nullptr);
  // The returned pointer shares ownership of the whole series and points at its tag list, so the
  // tags live as long as the caller holds it. The table compares the addresses to show that
  // nothing was copied.
  std::shared_ptr<const models::Tags> tags = idx.TagsForSeries("cpu,host=a,region=x");
  std::vector<std::string> tagKeys;
  EXPECT_FALSE(idx.ForEachMeasurementTagKey("cpu", [&](std::string_view k) {
    tagKeys.emplace_back(k);
    return Error();
  }));
  // The callback returns an error, so a single call would make the visit fail. Success therefore
  // shows that an unknown measurement leads to no call at all.
  EXPECT_FALSE(idx.ForEachMeasurementTagKey("nope", [&](std::string_view) { return NewError("called"); }));

  struct Case {
    std::string what, got, want;
  };
  // Every answer is computed while the table is built, hence before SetFieldSet runs further down;
  // moving that call up would break the last row. The cardinality of 2 for "host" comes from its
  // values a and b.
  const std::vector<Case> cases = {
      {"Type", s1.Type(), "inmem"},
      {"Open", str(s1.Open()), "ok"},
      {"Close", str(s1.Close()), "ok"},
      {"DiskSizeBytes", std::to_string(s1.DiskSizeBytes()), "0"},
      {"Database", s2.Database(), "db0"},
      {"Series ID is the series file's", str(cpuA->ID == ti.fileID("cpu,host=a,region=x")), "true"},
      {"Series missing", str(idx.Series("cpu,host=c") == nullptr), "true"},
      {"Measurement", idx.Measurement("cpu")->Name, "cpu"},
      {"MeasurementExists", str(s1.MeasurementExists("mem")), "true"},
      {"MeasurementExists of a field-only measurement", str(s1.MeasurementExists("disk")), "true"},
      {"MeasurementExists missing", str(s1.MeasurementExists("nope")), "false"},
      {"MeasurementsByName", join(byName), "mem cpu"},
      {"SeriesKeys", join(keys), "cpu,host=a,region=x cpu,host=b mem,host=a"},
      {"TagsForSeries", tags ? tags->String() : "none", "[{host a} {region x}]"},
      {"TagsForSeries is the stored list", str(tags.get() == &cpuA->Tags), "true"},
      {"TagsForSeries missing", str(idx.TagsForSeries("cpu,host=c") == nullptr), "true"},
      {"HasTagKey", str(s2.HasTagKey("cpu", "region")), "true"},
      {"HasTagKey missing key", str(s2.HasTagKey("cpu", "zone")), "false"},
      {"HasTagKey missing measurement", str(s2.HasTagKey("nope", "host")), "false"},
      {"HasTagValue", str(s1.HasTagValue("cpu", "host", "b")), "true"},
      {"HasTagValue missing value", str(s1.HasTagValue("cpu", "host", "c")), "false"},
      {"HasTagValue missing measurement", str(s1.HasTagValue("nope", "host", "a")), "false"},
      {"TagValueN", std::to_string(idx.TagValueN("cpu", "host")), "2"},
      {"TagValueN missing key", std::to_string(idx.TagValueN("cpu", "zone")), "0"},
      {"TagValueN missing measurement", std::to_string(idx.TagValueN("nope", "host")), "0"},
      {"TagKeyCardinality", std::to_string(s2.TagKeyCardinality("cpu", "host")), "2"},
      {"TagKeyCardinality missing", std::to_string(s2.TagKeyCardinality("nope", "host")), "0"},
      {"ForEachMeasurementTagKey", join(tagKeys), "host region"},
      {"ForEachMeasurementName of a view", visitedNames(s2), "cpu disk mem"},
      {"field name recorded", str(idx.Measurement("disk")->HasField("free")), "true"},
      {"FieldSet before SetFieldSet", str(s1.FieldSet() == nullptr), "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // The field set is given to one view and read back through the other and through the index:
  // there is one pointer for the whole database, not one for each shard.
  auto fs = std::make_shared<tsdb::MeasurementFieldSet>("");
  s1.SetFieldSet(fs);
  EXPECT_EQ(s2.FieldSet(), fs);
  EXPECT_EQ(idx.FieldSet(), fs);
}

TEST(IndexTest, UniqueReferenceIDIsTheDatabaseWideIndex) {
  testIndex a, b;
  ShardIndex& a1 = a.shard();
  ShardIndex& a2 = a.shard();
  ShardIndex& b1 = b.shard();
  EXPECT_EQ(a1.UniqueReferenceID(), a2.UniqueReferenceID());
  EXPECT_EQ(a1.UniqueReferenceID(), a.idx->UniqueReferenceID());
  EXPECT_NE(a1.UniqueReferenceID(), b1.UniqueReferenceID());
}

TEST(IndexTest, ForEachMeasurementNameIsAscendingAndStopsAtTheFirstError) {
  testIndex ti;
  // The last literal is a, backslash, space, b, and it is stored unescaped as "a b". Names sort by
  // byte, so "B" comes before the lower-case names, and "a b" comes before "ab" because a space is
  // less than 'b'.
  for (const char* name : {"b", "a", "B", "ab", "a\\ b"}) ti.idx->CreateMeasurementIndexIfNotExists(name);
  EXPECT_EQ(visitedNames(*ti.idx), "B a a b ab b");

  std::vector<std::string> seen;
  const Error stop = NewError("stop");
  // The callback records a name before it decides to stop, so "ab" is in the list although its
  // call failed, while "b" is never reached. The caller gets back the callback's own error.
  Error err = ti.idx->ForEachMeasurementName([&](std::string_view n) {
    seen.emplace_back(n);
    return n == "ab" ? stop : Error();
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(join(seen), "B a a b ab");

  // The callback may call the index: no lock is held while it runs.
  EXPECT_FALSE(ti.idx->ForEachMeasurementName([&](std::string_view n) {
    // Creating a measurement takes the index's write lock, which would block forever if the visit
    // still held its shared lock. The visit walks a snapshot of the measurements, so the names
    // added here are not visited in turn and the loop ends.
    ti.idx->SetFieldName(std::string(n) + "2", "f");
    return Error();
  }));
  EXPECT_TRUE(ti.idx->MeasurementExists("ab2"));
}

// ---- Registration ---------------------------------------------------------

void registerOnce() {
  // A second call to Register ends the process, so tests that need the registration go through
  // this flag and can run in any order or alone.
  static std::once_flag once;
  std::call_once(once, Register);
}

TEST(RegisterTest, RegistersTheShardViewAndTheMakerOfDatabaseIndexes) {
  registerOnce();
  const std::vector<std::string> kinds = tsdb::RegisteredIndexes();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "inmem"), kinds.end());

  ASSERT_TRUE(tsdb::NewInmemIndex());
  Result<std::any> made = tsdb::NewInmemIndex()("db1", nullptr);
  ASSERT_TRUE(made);
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. The value must
  // hold exactly a shared_ptr<Index>, the same type that the options carry to NewShardIndex below.
  const auto* idx = std::any_cast<std::shared_ptr<Index>>(&*made);
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ((*idx)->Database(), "db1");

  tsdb::EngineOptions opt;
  opt.InmemIndex = *made;
  auto set = std::make_shared<tsdb::SeriesIDSet>();
  // The view takes its identity from the index in the options, which is why placeholder names and
  // a null series file are enough here. It also keeps the very ID set it was given, not a copy.
  std::shared_ptr<tsdb::Index> view = NewShardIndex(7, "ignored", "ignored", set, nullptr, opt);
  EXPECT_EQ(view->UniqueReferenceID(), (*idx)->UniqueReferenceID());
  EXPECT_EQ(view->SeriesIDSet(), set);
}

TEST(RegisterDeathTest, SecondRegistrationStops) {
  // The statement runs in a child process, so the parent's registration is left alone. Calling
  // registerOnce first makes the direct call the second one, even when this test runs by itself.
  EXPECT_DEATH(
      {
        registerOnce();
        Register();
      },
      "index already registered: inmem");
}

TEST(RegisterDeathTest, OptionsWithoutADatabaseIndexStop) {
  auto set = std::make_shared<tsdb::SeriesIDSet>();
  tsdb::EngineOptions opt;
  // Three wrong contents are tried in turn: a value of another type, the right type holding a null
  // pointer, and an empty std::any, whose type is reported as void.
  opt.InmemIndex = 5;
  EXPECT_DEATH(NewShardIndex(1, "db", "p", set, nullptr, opt), "engine options hold int where a database-wide");
  opt.InmemIndex = std::shared_ptr<Index>();
  EXPECT_DEATH(NewShardIndex(1, "db", "p", set, nullptr, opt), "hold a null index");
  opt.InmemIndex.reset();
  EXPECT_DEATH(NewShardIndex(1, "db", "p", set, nullptr, opt), "hold void where");
}

TEST(IndexDeathTest, BatchListsOfDifferentLengthsStop) {
  testIndex ti;
  ShardIndex& s = ti.shard();
  testBatch b{"cpu,host=a", "cpu,host=b"};
  // Only the list of names is cut to one entry; keys and tags keep two. The message must give all
  // three lengths.
  EXPECT_DEATH(s.CreateSeriesListIfNotExists(b.keys, std::span(b.names).first(1), b.tags),
               "batch of 2 keys, 1 names and 2 tag lists");
}

// ---- Series creation ------------------------------------------------------

// The partial write that err carries; fails the test when there is none.
tsdb::PartialWriteError partialWrite(const Error& err) {
  // As gives null when the error carries no such detail. The check is not fatal and an empty value
  // is returned, so the caller's own comparisons still run and report without a null dereference.
  const tsdb::PartialWriteError* p = err.As<tsdb::PartialWriteError>();
  EXPECT_NE(p, nullptr) << err.message();
  return p ? *p : tsdb::PartialWriteError{};
}

// The shard's set as a sorted list of its IDs.
std::vector<uint64_t> setIDs(ShardIndex& s) { return s.SeriesIDSet()->Slice(); }

TEST(CreateSeriesTest, DatabaseLimitCountsTheWholeBatch) {
  testIndex ti;
  // The limit compares the stored series plus the whole batch with 3. Going from 1 to 3 is
  // allowed, while the next key makes 3 + 1 = 4 and is refused.
  ShardIndex& s = ti.shard(3);
  ASSERT_FALSE(ti.create(s, {"cpu,host=a"}));
  // 1 + 2 is the limit itself, which passes.
  ASSERT_FALSE(ti.create(s, {"cpu,host=b", "cpu,host=c"}));

  Error err = ti.create(s, {"cpu,host=d"});
  tsdb::PartialWriteError pwe = partialWrite(err);
  EXPECT_EQ(err.message(), "partial write: max-series-per-database limit exceeded: (3) dropped=1");
  EXPECT_EQ(pwe.DroppedKeys, std::vector<std::string>{"cpu,host=d"});

  // The database-wide creation gives the limit's own error.
  testBatch b{"cpu,host=d"};
  tsdb::EngineOptions opt;
  opt.Config.MaxSeriesPerDatabase = 3;
  auto set = std::make_shared<tsdb::SeriesIDSet>();
  shardMeasurementCounts counts;
  // With ignoreLimits false, the limit is checked before the series file is called and before the
  // index or the set is touched. That order is why the refusal leaves no series, no member in the
  // set and no ID in the file.
  err = ti.idx->CreateSeriesListIfNotExists(*set, counts, b.keys, b.names, b.tags, opt, false);
  EXPECT_EQ(err.message(), "max-series-per-database limit exceeded: (3)");
  ASSERT_NE(err.As<errMaxSeriesPerDatabaseExceeded>(), nullptr);
  EXPECT_EQ(err.As<errMaxSeriesPerDatabaseExceeded>()->limit, 3);
  EXPECT_EQ(ti.idx->Series("cpu,host=d"), nullptr);
  EXPECT_EQ(set->Cardinality(), 0u);
  // The series file was not asked either.
  EXPECT_EQ(ti.fileID("cpu,host=d"), 0u);
}

TEST(CreateSeriesTest, AtTheLimitAnExistingSeriesJoinsThroughTheBatchOnly) {
  testIndex ti;
  ShardIndex& s1 = ti.shard(2);
  ShardIndex& s2 = ti.shard(2);
  ASSERT_FALSE(ti.create(s1, {"cpu,host=a", "cpu,host=b"}));
  models::Tags tags = models::ParseKey("cpu,host=a").second;
  // The single-series call is refused at the limit even though the series exists. The batch call
  // further down succeeds: the database-wide creation would count 2 + 1 > 2 and refuse it, so the
  // view must deal with known keys before it gets that far.
  EXPECT_EQ(s2.CreateSeriesIfNotExists("cpu,host=a", "cpu", tags).message(),
            "max-series-per-database limit exceeded: (2)");
  EXPECT_EQ(s2.SeriesN(), 0);
  EXPECT_FALSE(ti.create(s2, {"cpu,host=a"}));
  EXPECT_EQ(setIDs(s2), std::vector<uint64_t>{ti.fileID("cpu,host=a")});
  EXPECT_EQ(s2.MeasurementSeriesCount("cpu"), 1);
}

TEST(CreateSeriesTest, RepeatedKeyInABatchIsOneSeries) {
  testIndex ti;
  ShardIndex& s = ti.shard();
  // Both copies of the key are unknown at first. The second one is found once the first has been
  // stored under the write lock, so its ID is queued for the shard twice but added and counted
  // once. The "mem" entry after the repeat checks that IDs still match their keys by position.
  ASSERT_FALSE(ti.create(s, {"cpu,host=a", "cpu,host=a", "mem,host=a"}));
  EXPECT_EQ(ti.idx->SeriesKeys().size(), 2u);
  EXPECT_EQ(s.MeasurementSeriesCount("cpu"), 1);
  EXPECT_EQ(s.MeasurementSeriesCount("mem"), 1);
  EXPECT_EQ(ti.idx->Series("cpu,host=a")->ID, ti.fileID("cpu,host=a"));
  EXPECT_EQ(ti.idx->Series("mem,host=a")->ID, ti.fileID("mem,host=a"));
  EXPECT_EQ(ti.idx->Measurement("cpu")->SeriesIDs(), seriesIDs{ti.fileID("cpu,host=a")});
  EXPECT_EQ(ti.idx->SeriesSketches().added->Count(), 2u);
}

TEST(CreateSeriesTest, SeriesOfAnotherShardJoinsWithoutTheSeriesFile) {
  testIndex ti;
  ShardIndex& s1 = ti.shard();
  ShardIndex& s2 = ti.shard();
  ASSERT_FALSE(ti.create(s1, {"cpu,host=a", "cpu,host=b"}));
  const std::vector<uint64_t> ids = setIDs(s1);
  // With the series file closed, any call to it fails.
  ASSERT_FALSE(ti.sfile().Close());
  // The keys are given in the reverse of their creation order; the ID lists still compare equal
  // because the set returns its IDs sorted.
  EXPECT_FALSE(ti.create(s2, {"cpu,host=b", "cpu,host=a"}));
  EXPECT_EQ(setIDs(s2), ids);
  EXPECT_EQ(s2.MeasurementSeriesCount("cpu"), 2);
  // Joining again counts nothing.
  EXPECT_FALSE(ti.create(s2, {"cpu,host=a"}));
  EXPECT_EQ(s2.MeasurementSeriesCount("cpu"), 2);
  EXPECT_EQ(s1.MeasurementSeriesCount("cpu"), 2);
}

TEST(CreateSeriesTest, PerTagLimitRefusesOnlyTheEntriesThatBreakIt) {
  testIndex ti;
  // A database limit of 0 means no limit, so only the limit of 2 values per tag can refuse
  // anything in this test.
  ShardIndex& s = ti.shard(0, 2);
  ASSERT_FALSE(ti.create(s, {"cpu,host=a", "cpu,host=b"}));

  // Host already has a and b, so c would be a third value. The other entry reuses a and brings the
  // first value of region, so it is created and raises the shard's count for "cpu" to 3.
  Error err = ti.create(s, {"cpu,host=c", "cpu,host=a,region=x"});
  EXPECT_EQ(err.message(),
            "partial write: max-values-per-tag limit exceeded (2/2): measurement=\"cpu\" tag=\"host\" "
            "value=\"c\" dropped=1");
  EXPECT_EQ(partialWrite(err).DroppedKeys, std::vector<std::string>{"cpu,host=c"});
  EXPECT_NE(ti.idx->Series("cpu,host=a,region=x"), nullptr);
  EXPECT_EQ(ti.idx->Series("cpu,host=c"), nullptr);
  EXPECT_EQ(s.MeasurementSeriesCount("cpu"), 3);

  // Two entries break it: the reason names the first, both keys are
  // dropped. Both new values meet the count of 2 before the batch.
  err = ti.create(s, {"cpu,host=e", "mem,host=z", "cpu,host=d", "cpu,host=a,region=y"});
  tsdb::PartialWriteError pwe = partialWrite(err);
  EXPECT_EQ(pwe.Reason,
            "max-values-per-tag limit exceeded (2/2): measurement=\"cpu\" tag=\"host\" value=\"e\"");
  EXPECT_EQ(pwe.Dropped, 2);
  EXPECT_EQ(pwe.DroppedKeys, (std::vector<std::string>{"cpu,host=d", "cpu,host=e"}));
  EXPECT_NE(ti.idx->Series("mem,host=z"), nullptr);
  EXPECT_NE(ti.idx->Series("cpu,host=a,region=y"), nullptr);

  // One key twice: counted twice, listed once. Quoting escapes the value.
  err = ti.create(s, {"cpu,host=q\"", "cpu,host=q\""});
  pwe = partialWrite(err);
  EXPECT_EQ(pwe.Reason,
            "max-values-per-tag limit exceeded (2/2): measurement=\"cpu\" tag=\"host\" value=\"q\\\"\"");
  EXPECT_EQ(pwe.Dropped, 2);
  EXPECT_EQ(pwe.DroppedKeys, std::vector<std::string>{"cpu,host=q\""});
}

TEST(CreateSeriesTest, SeriesFileFailureRefusesTheNewKeys) {
  testIndex ti;
  ShardIndex& s1 = ti.shard();
  ShardIndex& s2 = ti.shard();
  ASSERT_FALSE(ti.create(s1, {"cpu,host=a"}));
  const std::string tooLong = "cpu,host=" + std::string(70000, 'x');

  // The database-wide creation returns the series file's error and changes
  // nothing.
  testBatch b({tooLong, "cpu,host=b"});
  tsdb::EngineOptions opt;
  auto set = std::make_shared<tsdb::SeriesIDSet>();
  shardMeasurementCounts counts;
  // The series file is called before anything is stored, so its failure for the long key also
  // keeps out the valid key next to it. Limits are ignored here, so the error can't come from
  // them.
  Error direct = ti.idx->CreateSeriesListIfNotExists(*set, counts, b.keys, b.names, b.tags, opt, true);
  ASSERT_TRUE(direct);
  EXPECT_EQ(ti.idx->SeriesKeys().size(), 1u);
  EXPECT_EQ(set->Cardinality(), 0u);

  // Through a shard: the known series joins first; every new key is refused
  // with the series file's text as the reason.
  Error err = ti.create(s2, testBatch({tooLong, "cpu,host=a", "cpu,host=b"}));
  tsdb::PartialWriteError pwe = partialWrite(err);
  EXPECT_EQ(pwe.Reason, direct.message());
  EXPECT_EQ(pwe.Dropped, 2);
  EXPECT_EQ(pwe.DroppedKeys, (std::vector<std::string>{"cpu,host=b", tooLong}));
  EXPECT_EQ(setIDs(s2), std::vector<uint64_t>{ti.fileID("cpu,host=a")});
}

TEST(CreateSeriesTest, MeasurementNamesAreStoredSketchedAndCountedWithoutEscapes) {
  testIndex ti;
  ShardIndex& s = ti.shard();
  // Each name escapes a different character: space, equals sign, quote and comma. The visit below
  // returns them in byte order, which puts the equals sign last.
  ASSERT_FALSE(ti.create(s, {"a\\ b,t=1", "a\\=b,t=1", "a\\\"b,t=1", "a\\,b,t=1"}));
  EXPECT_EQ(visitedNames(*ti.idx), "a b a\"b a,b a=b");
  for (const char* name : {"a b", "a\"b", "a,b", "a=b"}) {
    EXPECT_TRUE(ti.idx->MeasurementExists(name)) << name;
    EXPECT_EQ(s.MeasurementSeriesCount(name), 1) << name;
  }
  // Lookups take the name as it is stored; only creation removes the escapes, so the escaped
  // spelling finds nothing.
  EXPECT_FALSE(ti.idx->MeasurementExists("a\\ b"));

  // The sketch holds the unescaped names: it equals one fed with them.
  hll::Plus want = *hll::NewPlus(16);
  for (const char* name : {"a b", "a=b", "a\"b", "a,b"}) want.Add(name);
  // Comparing the serialised bytes is stricter than comparing estimates: a sketch fed with the
  // four escaped names would hold four entries too.
  EXPECT_EQ(*ti.idx->MeasurementsSketches().added->MarshalBinary(), *want.MarshalBinary());
}

TEST(CreateSeriesTest, InitializeSeriesIgnoresBothLimits) {
  testIndex ti;
  // Both limits are 1, so an ordinary creation of these three hosts would break each of them.
  ShardIndex& s = ti.shard(1, 1);
  testBatch b{"cpu,host=a", "cpu,host=b", "cpu,host=c"};
  EXPECT_FALSE(s.InitializeSeries(b.keys, b.names, b.tags));
  EXPECT_EQ(s.SeriesN(), 3);
  EXPECT_EQ(ti.idx->TagValueN("cpu", "host"), 3);
  for (const std::string& k : b.keyText) EXPECT_EQ(ti.idx->Series(k)->ID, ti.fileID(k)) << k;
}

// ---- Memory estimate and sketches -----------------------------------------

TEST(IndexTest, BytesIsTheSumOfItsTerms) {
  testIndex ti;
  ShardIndex& s = ti.shard();
  ASSERT_FALSE(ti.create(s, {"cpu,host=a"}));
  const Index& idx = *ti.idx;
  const measurementPtr mm = idx.Measurement("cpu");
  const seriesPtr sr = idx.Series("cpu,host=a");
  // Sketches fed as the index's were: one series key, one name, two empty.
  hll::Plus seriesSketch = *hll::NewPlus(16), measurementsSketch = *hll::NewPlus(16);
  seriesSketch.Add("cpu,host=a");
  measurementsSketch.Add("cpu");
  const int64_t sketches = int64_t(seriesSketch.Bytes() + measurementsSketch.Bytes() + 2 * hll::NewPlus(16)->Bytes());
  // The terms follow the order in Index::Bytes: a fixed 80 plus the 3 bytes of "db0", then 8 and
  // an entry of 24 plus the 3 bytes of "cpu", then 8 and an entry of 24 plus the 10 bytes of the
  // series key, each with its object's own size. A change to the estimate must be made here as
  // well.
  const int64_t base = (80 + 3) + 8 + (24 + 3 + mm->bytes()) + 8 + (24 + 10 + sr->bytes()) + sketches;
  EXPECT_EQ(idx.Bytes(), base + 40);

  auto fs = std::make_shared<tsdb::MeasurementFieldSet>("");
  ASSERT_FALSE(fs->CreateFieldsIfNotExists("cpu")->CreateFieldIfNotExists("v", vornql::DataType::Float));
  s.SetFieldSet(fs);
  // Setting a field set replaces the flat 40 with 48 plus the set's own size. The view reports the
  // estimate of the whole shared index.
  EXPECT_EQ(s.Bytes(), base + 48 + fs->Bytes());
}

TEST(IndexTest, SketchCopiesAreIndependent) {
  testIndex ti;
  ShardIndex& s = ti.shard();
  ASSERT_FALSE(ti.create(s, {"cpu,host=a"}));
  // Independence is checked in both directions. The copy starts with 1 key and grows to 3 while
  // the index stays at 1; the index then grows to 4 while the copy stays at 3.
  tsdb::SketchPair copy = *s.SeriesSketches();
  copy.added->Add("x");
  copy.added->Add("y");
  copy.removed->Add("x");
  EXPECT_EQ(s.SeriesSketches()->added->Count(), 1u);
  EXPECT_EQ(s.SeriesSketches()->removed->Count(), 0u);
  ASSERT_FALSE(ti.create(s, {"cpu,host=b", "cpu,host=c", "cpu,host=d"}));
  EXPECT_EQ(copy.added->Count(), 3u);
  EXPECT_EQ(s.SeriesSketches()->added->Count(), 4u);
  EXPECT_EQ(s.MeasurementsSketches()->added->Count(), 1u);
}

TEST(IndexTest, SeriesSketchEstimatesManySeries) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  testIndex ti;
  ShardIndex& s = ti.shard();
  constexpr int kSeries = 100000;
  std::vector<std::string> keys;
  // The id makes every key distinct while the names cycle through ten measurements: 23 gives
  // "m3,id=23".
  for (int i = 0; i < kSeries; ++i) keys.push_back("m" + std::to_string(i % 10) + ",id=" + std::to_string(i));
  testBatch b(keys);
  ASSERT_FALSE(s.CreateSeriesListIfNotExists(b.keys, b.names, b.tags));
  EXPECT_EQ(s.SeriesN(), kSeries);
  // Precision 16: a standard error of 1.04 / 256, about 0.4%.
  const double got = double(s.SeriesSketches()->added->Count());
  // The bound of 1.5% is a little under four standard errors, so for 100000 series the estimate
  // may be off by less than 1500.
  EXPECT_LT(std::abs(got - kSeries) / kSeries, 0.015) << got;
  EXPECT_EQ(s.MeasurementsSketches()->added->Count(), 10u);
}

// ---- Concurrency ------------------------------------------------------------

TEST(IndexConcurrencyTest, BatchesOnManyViewsCreateEachSeriesOnce) {
  testIndex ti;
  constexpr int kViews = 4, kThreads = 8, kKeys = 200, kBatches = 40;
  // All views are made before the threads start, so the threads only read the list of shards. With
  // 8 threads on 4 views, each view serves two of them; threads 1 and 5 share view 1, for example.
  for (int v = 0; v < kViews; ++v) ti.shard();
  std::vector<std::string> pool;
  for (int i = 0; i < kKeys; ++i) pool.push_back("m" + std::to_string(i % 5) + ",k=" + std::to_string(i));

  // What each view was given, by key.
  std::vector<std::set<std::string>> given(kViews);
  std::mutex givenMu;
  runWithDeadlockTimeout(kThreads, [&](int t) {
    // The seed is the thread's number, so each thread draws the same keys on every run; only the
    // interleaving varies.
    std::mt19937 rng{uint32_t(t)};
    ShardIndex& view = *ti.shards[size_t(t % kViews)];
    for (int n = 0; n < kBatches; ++n) {
      // Overlapping windows of the pool, some keys repeated: new keys,
      // existing ones and ones other threads create at the same time.
      std::vector<std::string> keys;
      const int start = int(rng() % kKeys);
      // Twelve draws from a window of 20 keys make repeats within a batch likely. The window wraps
      // around the end of the pool: start 195 with offset 7 gives key 2.
      for (int i = 0; i < 12; ++i) keys.push_back(pool[size_t((start + int(rng() % 20)) % kKeys)]);
      testBatch b(keys);
      EXPECT_FALSE(view.CreateSeriesListIfNotExists(b.keys, b.names, b.tags));
      // The lock guards only the test's own record and is taken after the creation, so it does not
      // keep the batches from overlapping.
      std::lock_guard lock(givenMu);
      given[size_t(t % kViews)].insert(keys.begin(), keys.end());
    }
  });

  std::set<std::string> all;
  for (const auto& g : given) all.insert(g.begin(), g.end());
  EXPECT_EQ(ti.idx->SeriesKeys().size(), all.size());
  for (const std::string& k : all) {
    const seriesPtr s = ti.idx->Series(k);
    ASSERT_NE(s, nullptr) << k;
    EXPECT_EQ(s->ID, ti.fileID(k)) << k;
    // Looking the ID up through the measurement stored under the name shows that the series was
    // attached to that measurement and not to a duplicate made by a losing thread.
    EXPECT_NE(ti.idx->Measurement(models::ParseKey(k).first)->SeriesByID(s->ID), nullptr) << k;
  }
  for (int v = 0; v < kViews; ++v) {
    std::vector<uint64_t> want;
    std::map<std::string, int> counts;
    // The record is a set, so a key counts once for the view however many batches or threads gave
    // it.
    for (const std::string& k : given[size_t(v)]) {
      want.push_back(ti.fileID(k));
      ++counts[models::ParseKey(k).first];
    }
    std::sort(want.begin(), want.end());
    ShardIndex& view = *ti.shards[size_t(v)];
    EXPECT_EQ(setIDs(view), want) << "view " << v;
    for (int m = 0; m < 5; ++m) {
      const std::string name = "m" + std::to_string(m);
      // Indexing the map yields 0 for a measurement the view was never given, which is then the
      // count expected of the view.
      EXPECT_EQ(view.MeasurementSeriesCount(name), counts[name]) << "view " << v << " " << name;
    }
  }
}

}  // namespace
}  // namespace vorn::inmem
