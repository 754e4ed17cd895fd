/*
 * Checks the series, value index and measurement records directly, without a database-wide index
 * around them. Most measurement tests start from a fixture of four cpu series and then add,
 * delete, drop or rebuild. Exact byte totals also reveal whether a cached list has been built,
 * since each cached ID adds 8 bytes. The last tests check that lists already handed out survive
 * later changes, and that readers, writers and rebuilds can run together without deadlock.
 */
#include "tsdb/index/inmem/meta.h"

#include <atomic>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/points.h"
#include "tsdb/index/inmem/inmem_test_util.h"

namespace vorn::inmem {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(SeriesTest, DeleteIsPermanentAndBytesFollowTheKeyAndTags) {
  // A 10-byte key and one tag of a 4-byte key and a 1-byte value.
  series s(1, "cpu,host=a", models::Tags{models::Tag{"host", "a"}});
  EXPECT_EQ(s.Key.size(), 10u);
  // The sum is 73 fixed, 10 for the key, and 48 + 4 + 1 for the tag.
  EXPECT_EQ(s.bytes(), 136);
  EXPECT_FALSE(s.Deleted());
  s.Delete();
  // The second call must leave the mark set, since Delete only ever sets it.
  s.Delete();
  EXPECT_TRUE(s.Deleted());
}

TEST(SeriesTest, TagsAreCopied) {
  std::string key = "cpu,host=a";
  auto s = newTestSeries(1, key);
  // The new text has the same length and overwrites the old characters, so a tag still pointing
  // into key would read x instead of a.
  key.assign(key.size(), 'x');
  EXPECT_EQ(s->Tags.GetString("host"), "a");
}

TEST(TagKeyValueTest, LoadRangeAndBytes) {
  tagKeyValue v;
  EXPECT_EQ(v.bytes(), 32);
  v.InsertSeriesIDByte("a", 9);
  v.InsertSeriesIDByte("a", 2);
  // One 1-byte value with 2 IDs: the cached list is not built yet.
  EXPECT_EQ(v.bytes(), 105);
  EXPECT_EQ(v.Load("a"), (seriesIDs{2, 9}));
  // Load built the cached list, whose two IDs add 16 bytes to the earlier 105.
  EXPECT_EQ(v.bytes(), 121);
  EXPECT_EQ(v.Load("zz"), seriesIDs());
  EXPECT_TRUE(v.Contains("a"));
  EXPECT_FALSE(v.Contains("b"));

  v.InsertSeriesIDByte("b", 4);
  // The cached list for a is {2, 9} at this point. The third ID makes the set longer than the
  // cache, so RangeAll must build {2, 5, 9}.
  v.InsertSeriesIDByte("a", 5);
  EXPECT_EQ(v.Cardinality(), 2);
  std::map<std::string, std::vector<uint64_t>> seen;
  v.RangeAll([&](std::string_view value, const seriesIDs& ids) {
    seen[std::string(value)] = {ids.begin(), ids.end()};
  });
  EXPECT_THAT(seen["a"], ElementsAre(2, 5, 9));
  EXPECT_THAT(seen["b"], ElementsAre(4));
  int calls = 0;
  // The callback answers false on its first call, so only one of the two values is visited.
  v.Range([&](std::string_view, const seriesIDs&) { return ++calls < 1; });
  EXPECT_EQ(calls, 1);
}

class MeasurementTest : public ::testing::Test {
 protected:
  // cpu with host a (IDs 1, 3), host b (ID 2) and ID 7 with host a and
  // region x.
  void SetUp() override {
    for (auto [id, key] : {std::pair<uint64_t, const char*>{1, "cpu,host=a"},
                           {2, "cpu,host=b"},
                           {3, "cpu,host=a"},
                           {7, "cpu,host=a,region=x"}}) {
      auto s = newTestSeries(id, key);
      // AddSeries does not set this back reference, so the fixture does; the rebuild test relies
      // on it to see which series get re-pointed.
      s->Measurement = m;
      series_[id] = s;
      ASSERT_TRUE(m->AddSeries(s));
    }
  }

  measurementPtr m = newMeasurement("db", "cpu");
  std::map<uint64_t, seriesPtr> series_;
};

TEST_F(MeasurementTest, AddSeriesTwiceChangesNothing) {
  EXPECT_FALSE(m->AddSeries(series_[1]));
  // This is a different series object under a held ID. It is refused before its tags are indexed,
  // which is why the value zzz must be missing below.
  EXPECT_FALSE(m->AddSeries(newTestSeries(1, "cpu,host=zzz")));
  EXPECT_FALSE(m->AddSeries(nullptr));
  EXPECT_FALSE(m->HasTagKeyValue("host", "zzz"));
  EXPECT_EQ(m->SeriesIDs(), (seriesIDs{1, 2, 3, 7}));
  EXPECT_EQ(m->SeriesByTagKeyValue("host")->Load("a"), (seriesIDs{1, 3, 7}));
}

TEST(MeasurementOrderTest, OutOfOrderIDsDeferTheSort) {
  auto m = newMeasurement("db", "cpu");
  m->AddSeries(newTestSeries(5, "cpu,host=a"));
  const seriesIDs first = m->SeriesIDs();
  // 3 is below the list's last ID 5, so it goes into the map but not into the sorted list.
  m->AddSeries(newTestSeries(3, "cpu,host=b"));
  EXPECT_EQ(first, (seriesIDs{5}));
  // The cached list still holds only 5; SeriesIDs rebuilds it, one element
  // (8 bytes) longer.
  const int64_t before = m->bytes();
  EXPECT_EQ(m->SeriesIDs(), (seriesIDs{3, 5}));
  EXPECT_EQ(m->bytes(), before + 8);
}

TEST_F(MeasurementTest, DropOfASeriesNotHeldKeepsTheMeasurement) {
  series other(42, "cpu,host=q", models::Tags{models::Tag{"host", "q"}});
  m->DropSeries(other);
  // Dropping an unknown ID does not mark the measurement dirty, so Rebuild returns the same
  // object.
  EXPECT_EQ(m->Rebuild(), m);
}

TEST_F(MeasurementTest, DropThenRebuild) {
  m->SetFieldName("value");
  series_[7]->Delete();
  m->DropSeries(*series_[7]);
  // The value index still names 7 until the rebuild.
  EXPECT_EQ(m->SeriesByTagKeyValue("host")->Load("a"), (seriesIDs{1, 3, 7}));
  EXPECT_EQ(m->SeriesByID(7), nullptr);
  EXPECT_EQ(m->CardinalityBytes("region"), 1);
  EXPECT_TRUE(m->HasTagKey("region"));
  // The drop cleared the cached list, so this call builds it again from the map.
  EXPECT_EQ(m->SeriesIDs(), (seriesIDs{1, 2, 3}));

  // A deleted series still in the map is left out of the rebuild too.
  series_[2]->Delete();
  measurementPtr r = m->Rebuild();
  ASSERT_NE(r, m);
  EXPECT_EQ(r->Database, "db");
  EXPECT_EQ(r->Name, "cpu");
  EXPECT_EQ(r->SeriesIDs(), (seriesIDs{1, 3}));
  EXPECT_EQ(r->SeriesByTagKeyValue("host")->Load("a"), (seriesIDs{1, 3}));
  // Series 2 was the only one with host b, so the rebuilt index has no entry for that value.
  EXPECT_FALSE(r->HasTagKeyValue("host", "b"));
  EXPECT_FALSE(r->HasTagKey("region"));
  EXPECT_EQ(r->CardinalityBytes("region"), 0);
  EXPECT_EQ(r->SeriesByID(7), nullptr);
  EXPECT_EQ(series_[1]->Measurement.lock(), r);
  // Only live series are re-pointed; the deleted series 2 still refers to the old measurement.
  EXPECT_EQ(series_[2]->Measurement.lock(), m);
  EXPECT_EQ(r->Rebuild(), r);
  // The old measurement is unchanged and still dirty.
  EXPECT_EQ(m->SeriesByTagKeyValue("host")->Load("a"), (seriesIDs{1, 3, 7}));
  EXPECT_NE(m->Rebuild(), m);

  // Old and new share their field names.
  EXPECT_TRUE(r->HasField("value"));
  r->SetFieldName("usage");
  EXPECT_TRUE(m->HasField("usage"));
}

TEST_F(MeasurementTest, LookupsOfAMissingKey) {
  EXPECT_FALSE(m->HasTagKeyValue("dc", "a"));
  EXPECT_EQ(m->CardinalityBytes("dc"), 0);
  EXPECT_EQ(m->SeriesByTagKeyValue("dc"), nullptr);
  EXPECT_FALSE(m->HasTagKey("dc"));
  EXPECT_TRUE(m->HasTagKeyValue("host", "b"));
  EXPECT_EQ(m->CardinalityBytes("host"), 2);
}

TEST_F(MeasurementTest, SeriesLookupsSkipDeletedSeries) {
  series_[3]->Delete();
  const seriesIDs ids{7, 3, 99, 1};  // not ascending on purpose: the order of ids is kept
  // The slice keeps one element for each ID asked for: series 3 is deleted but still held, so it
  // is returned, and the unknown 99 gives null.
  auto slice = m->SeriesByIDSlice(ids);
  ASSERT_EQ(slice.size(), 4u);
  EXPECT_EQ(slice[0], series_[7]);
  EXPECT_EQ(slice[1], series_[3]);
  EXPECT_EQ(slice[2], nullptr);
  EXPECT_EQ(slice[3], series_[1]);
  EXPECT_THAT(m->AppendSeriesKeysByID({"x"}, ids), ElementsAre("x", "cpu,host=a,region=x", "cpu,host=a"));
  EXPECT_THAT(m->SeriesKeysByID(ids), ElementsAre("cpu,host=a", "cpu,host=a,region=x"));
  EXPECT_THAT(m->SeriesKeys(), ElementsAre("cpu,host=a", "cpu,host=a,region=x", "cpu,host=b"));
  EXPECT_TRUE(m->HasSeries());
  EXPECT_FALSE(newMeasurement("db", "x")->HasSeries());
  // Delete only marks a series, so the map still holds all four.
  EXPECT_EQ(m->SeriesByIDMap().size(), 4u);
}

TEST_F(MeasurementTest, Authorized) {
  const testAuthorizer onlyB([](const models::Tags& t) { return t.GetString("host") == "b"; });
  const testAuthorizer none([](const models::Tags&) { return false; });
  EXPECT_TRUE(m->Authorized(nullptr));
  EXPECT_TRUE(m->Authorized(&query::OpenAuthorizer));
  EXPECT_TRUE(m->Authorized(&onlyB));
  EXPECT_FALSE(m->Authorized(&none));
  EXPECT_EQ(onlyB.lastDatabase(), "db");
  EXPECT_EQ(onlyB.lastMeasurement(), "cpu");
  series_[2]->Delete();
  // Series 2 was the only one with host b, and deleted series are never put to the authorizer.
  EXPECT_FALSE(m->Authorized(&onlyB));
  for (auto& [id, s] : series_) s->Delete();
  EXPECT_FALSE(m->Authorized(nullptr));
  EXPECT_FALSE(m->Authorized(&query::OpenAuthorizer));
}

TEST(MeasurementBytesTest, FollowsTheFields) {
  // A 2-byte database, a 3-byte name, nothing else.
  auto m = newMeasurement("db", "cpu");
  // The names give 18 + 19 + 27, the lock and field set 32, the two empty maps 8 + 8, the empty
  // sorted list 24 and the dirty flag 1, in all 137.
  EXPECT_EQ(m->bytes(), 137);
  m->SetFieldName("value");
  EXPECT_EQ(m->bytes(), 137 + 16 + 5);
  // One series: 16 for the map entry, 8 for the sorted list, the tag key
  // "host" (24 + 4) and its value index with the value "a" and one ID
  // (32 + 56 + 1 + 8).
  m->AddSeries(newTestSeries(1, "cpu,host=a"));
  EXPECT_EQ(m->bytes(), 137 + 21 + 16 + 8 + 28 + 97);
}

TEST(MeasurementsTest, SortByName) {
  measurements ms{newMeasurement("db", "mem"), newMeasurement("db", "cpu"), newMeasurement("db", "disk")};
  ms.Sort();
  EXPECT_EQ(ms[0]->Name, "cpu");
  EXPECT_EQ(ms[1]->Name, "disk");
  EXPECT_EQ(ms[2]->Name, "mem");
}

TEST_F(MeasurementTest, HandedOutListsNeverChange) {
  const seriesIDs ids = m->SeriesIDs();
  const uint64_t* idsData = ids.begin();
  const seriesIDs values = m->SeriesByTagKeyValue("host")->Load("a");
  const uint64_t* valuesData = values.begin();
  seriesIDs ranged;
  m->SeriesByTagKeyValue("host")->RangeAll([&](std::string_view v, const seriesIDs& l) {
    if (v == "b") ranged = l;
  });

  // These ascending IDs extend the measurement's sorted list in place of a rebuild, while the tag
  // value lists go stale and are rebuilt by the next Load.
  for (uint64_t id = 8; id < 300; ++id) m->AddSeries(newTestSeries(id, id % 2 ? "cpu,host=a" : "cpu,host=b"));
  m->SeriesIDs();
  m->SeriesByTagKeyValue("host")->Load("a");
  // 4 is below the last ID 299, so this add forces the other path, a full rebuild of the sorted
  // list.
  m->AddSeries(newTestSeries(4, "cpu,host=b"));
  m->SeriesIDs();
  m->DropSeries(*series_[1]);
  m->Rebuild()->SeriesIDs();

  EXPECT_EQ(ids, (seriesIDs{1, 2, 3, 7}));
  // The address is compared as well as the contents, so the held list must still use the same
  // storage.
  EXPECT_EQ(ids.begin(), idsData);
  EXPECT_EQ(values, (seriesIDs{1, 3, 7}));
  EXPECT_EQ(values.begin(), valuesData);
  EXPECT_EQ(ranged, (seriesIDs{2}));
}

TEST(MeasurementConcurrencyTest, ReadersWritersAndRebuilds) {
  auto m = newMeasurement("db", "cpu");
  std::atomic<uint64_t> next{1};
  runWithDeadlockTimeout(4, [&](int worker) {
    for (int i = 0; i < 300; ++i) {
      // The workers start at different cases, and each runs every case 75 times in its 300 rounds.
      switch ((worker + i) % 4) {
        case 0: {
          const uint64_t id = next.fetch_add(1);
          auto s = newTestSeries(id, id % 3 ? "cpu,host=a" : "cpu,host=b,region=x");
          m->AddSeries(s);
          // Dropping every seventh ID marks m dirty, so that the rebuilds in the default case have
          // real work to do.
          if (id % 7 == 0) {
            s->Delete();
            m->DropSeries(*s);
          }
          break;
        }
        case 1: {
          auto values = m->SeriesByTagKeyValue("host");
          // The index for host does not exist until the first series is added, and a reader may
          // get here before that.
          if (values) {
            values->Range([&](std::string_view, const seriesIDs& l) {
              EXPECT_TRUE(std::is_sorted(l.begin(), l.end()));
              return true;
            });
            // Load takes the lock that Range holds while its callback runs, so it is called only
            // after Range has returned.
            const seriesIDs a = values->Load("a");
            EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
          }
          break;
        }
        case 2: {
          const seriesIDs ids = m->SeriesIDs();
          // adjacent_find looks for a neighbour pair whose left ID is not smaller; finding none
          // proves the list strictly ascending, without duplicates.
          EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end());
          m->SetFieldName(i % 2 ? "value" : "usage");
          m->HasField("value");
          break;
        }
        default: {
          auto r = m->Rebuild();
          r->SeriesIDs();
          r->bytes();
          m->Authorized(nullptr);
          break;
        }
      }
    }
  });
  EXPECT_TRUE(m->HasField("usage"));
  // Four workers add 75 series each, so next ends at 301, which is above the number of IDs that
  // can remain.
  EXPECT_LE(m->SeriesIDs().size(), next.load());
}

}  // namespace
}  // namespace vorn::inmem
