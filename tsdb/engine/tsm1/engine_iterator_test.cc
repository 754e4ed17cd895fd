/*
 * Checks that reads through Engine::CreateIterator return what was written when a series' values
 * are spread over a compacted file, a newer snapshot file and the cache. QueryShard builds that
 * spread and records the surviving values in model while it writes. A test then fills query
 * options, calls run, which creates the iterator and drains it into rows, and compares the rows
 * with ones computed from model. The parameterized tests repeat this over the in-memory and the
 * TSI index. Since drain closes what it reads, a test can afterwards ask FilesInUse whether a file
 * reference was left behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/pool/signal.h"
#include "pkg/tracing/span.h"
#include "pkg/tracing/spancontext.h"
#include "pkg/tracing/trace.h"
#include "pkg/tracing/tree.h"
#include "query/executor.h"
#include "query/point.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_test_util.h"
#include "tsdb/engine/tsm1/point_test_util.h"
#include "tsdb/engine/tsm1/query_test_util.h"
#include "tsdb/index/inmem/inmem.h"
#include "tsdb/index/tsi1/index.h"
#include "tsdb/series_file.h"
#include "tsdb/series_test_util.h"
#include "vornql/parser.h"

namespace vorn::tsm1 {
namespace {

using vornql::DataType;


// One output point: the tags' identity, the time and the value as a number.
using Row = std::tuple<std::string, int64_t, double>;

// Returns false, with out untouched, when itr does not yield points of type P, so a caller can try
// another type. Once the type matches it returns true even if a read fails: the failure is
// recorded by the expectation, and the rows read so far stay in out.
template <typename P>
bool readTyped(query::Iterator& itr, std::vector<Row>& out) {
  auto* typed = dynamic_cast<query::TypedIterator<P>*>(&itr);
  if (typed == nullptr) return false;
  for (;;) {
    Result<P*> r = typed->Next();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    // An error and the end of the data, a null point, both stop the loop. The error must be tested
    // first, because a failed result has no point to dereference.
    if (!r || *r == nullptr) return true;
    out.emplace_back((*r)->Tags.ID(), (*r)->Time, double((*r)->Value));
  }
}

// The points of itr (closed afterwards); none for a null iterator.
std::vector<Row> drain(query::IteratorPtr itr) {
  std::vector<Row> out;
  if (itr == nullptr) return out;
  // The second attempt runs just when the first finds another point type, so no iterator is read
  // twice. A call such as count may yield integer points, while v itself is a float field; both
  // end up as double in a row.
  EXPECT_TRUE(readTyped<query::FloatPoint>(*itr, out) || readTyped<query::IntegerPoint>(*itr, out));
  EXPECT_TRUE(itr->Close().ok());
  return out;
}

// The identity of tags host=h, or of no tags.
std::string hostID(const std::string& h) {
  // Rows are matched by this identity, so expected rows must build it as the query does: with the
  // host tag when the query has host as a dimension, and from empty tags when the series are
  // merged into one set.
  return h.empty() ? query::Tags().ID() : query::NewTags(query::Tags::Map{{"host", h}}).ID();
}

// The shard indexes the engine is read through: the in-memory one, whose
// tag sets the engine asks of its shard view, and the TSI index, whose tag
// sets come from the index set over the series file.
enum class IndexKind { Inmem, TSI };

// The names also become the suffixes of the parameterized tests, where googletest accepts only
// letters, digits and underscores.
std::string kindName(IndexKind k) { return k == IndexKind::Inmem ? "inmem" : "tsi1"; }
// googletest finds this overload by argument-dependent lookup and uses it to show the parameter in
// failure messages, in place of raw bytes.
void PrintTo(IndexKind k, std::ostream* os) { *os << kindName(k); }

// An engine over an index of the given kind and a series file, holding
// fields v and w (float, w = v * 2) of cpu,host=h0..h(n-1) at times 10..50 s,
// read from every place a value can live:
//   - a compacted file: a level compaction of two snapshot files (10, 20 and
//     30, 40);
//   - a snapshot file written after it, overriding the compacted value at 40;
//   - the cache (20, 50), overriding the compacted value at 20.
// model holds what a reader must see.
class QueryShard {
 public:
  // The steps depend on their order: the series file is opened before an index is built over it,
  // and the engine is built over both. The fields are declared and hosts_ is filled before the
  // first write, since write loops over hosts_ and would store nothing if it were empty.
  explicit QueryShard(int hosts = 3, IndexKind kind = IndexKind::Inmem)
      : sfile_(std::make_unique<tsdb::SeriesFile>(dir_.Join("_series"))) {
    EXPECT_TRUE(sfile_->Open().ok());
    if (kind == IndexKind::TSI) {
      tsi_ = tsi1::NewIndex(sfile_.get(), "db0", {tsi1::WithPath(dir_.Join("index")), tsi1::DisableFsync()});
      // The engine hands its field set to the index while it opens.
      Error err = tsi_->Open();
      EXPECT_TRUE(err.ok()) << err.message();
      shardIndex_ = tsi_;
    } else {
      idx_ = inmem::NewIndex("db0", sfile_.get());
      tsdb::EngineOptions iopt;
      iopt.InmemIndex = idx_;
      shardIndex_ = inmem::NewShardIndex(1, "db0", dir_.Join("index"), std::make_shared<tsdb::SeriesIDSet>(),
                                         sfile_.get(), iopt);
    }
    std::filesystem::create_directories(dir_.Join("db/rp/1"));
    e_ = NewEngine(1, shardIndex_, dir_.Join("db/rp/1"), dir_.Join("wal"), sfile_.get(), TestOptions(false));
    e_->WithClock(std::make_shared<FakeClock>());
    EXPECT_TRUE(e_->Open().ok());
    EXPECT_TRUE(e_->MeasurementFields("cpu")->CreateFieldIfNotExists("v", DataType::Float).ok());
    EXPECT_TRUE(e_->MeasurementFields("cpu")->CreateFieldIfNotExists("w", DataType::Float).ok());
    for (int h = 0; h < hosts; ++h) hosts_.push_back("h" + std::to_string(h));
    // The bump shows which write a value came from. For h0 the compacted file holds 10, 20, 30 and
    // 40 at those seconds. The later writes then put 90 at 40 s and 120 at 20 s, and add 150 at 50
    // s, so a reader must see 10, 120, 30, 90, 150.
    write({10, 20}, 0);
    EXPECT_TRUE(e_->WriteSnapshot().ok());
    write({30, 40}, 0);
    EXPECT_TRUE(e_->WriteSnapshot().ok());
    compactAll();
    write({40}, 50);
    EXPECT_TRUE(e_->WriteSnapshot().ok());
    write({20, 50}, 100);
    // The two files are the compacted one and the snapshot with the newer value at 40 s. The last
    // write is not snapshotted, so its values are still in the cache when a test reads.
    EXPECT_EQ(e_->FileStore->Count(), 2);
  }
  ~QueryShard() {
    // Closing runs against the order of construction: the engine first, then the TSI index, and
    // the series file last, after this fixture has dropped its index pointers.
    EXPECT_TRUE(e_->Close().ok());
    if (tsi_ != nullptr) {
      EXPECT_TRUE(tsi_->Close().ok());
    }
    shardIndex_.reset();
    tsi_.reset();
    idx_.reset();
    sfile_->Close();
  }

  Engine& engine() { return *e_; }
  const std::vector<std::string>& hosts() const { return hosts_; }
  // host -> time (ns) -> v; w is v * 2.
  std::map<std::string, std::map<int64_t, double>> model;

  // True while some file still has a reader's reference. Tests call it after the iterators are
  // closed or after a creation has failed, when a true result means that a reference was not given
  // back.
  bool FilesInUse() {
    for (const auto& f : *e_->FileStore->Files()) {
      if (f->InUse()) return true;
    }
    return false;
  }

 private:
  // Writes one point per host and second to the engine and the same value to model. Assigning into
  // model replaces an earlier value at the same time, which is the rule a read must follow: h1 at
  // 20 s is first 1020 and, after the write with bump 100, 1120.
  void write(std::vector<int64_t> secs, double bump) {
    std::vector<std::string> lines;
    for (size_t h = 0; h < hosts_.size(); ++h) {
      const std::string key = "cpu,host=" + hosts_[h];
      EXPECT_TRUE(e_->CreateSeriesIfNotExists(key, "cpu", models::ParseKey(key).second).ok());
      for (int64_t s : secs) {
        const int64_t t = s * 1'000'000'000;
        // The thousands give the host's number and the rest stays below 1000 (at most 50 + 100),
        // so a value alone tells its series. RawReadsMatchTheModel relies on this. The values are
        // whole numbers, so printing them with to_string loses nothing.
        const double v = double(h * 1000 + s) + bump;
        model[hosts_[h]][t] = v;
        lines.push_back(key + " v=" + std::to_string(v) + ",w=" + std::to_string(v * 2) + " " + std::to_string(t));
      }
    }
    EXPECT_TRUE(e_->WritePoints(testutil::Points(lines)).ok());
  }

  // Merges every TSM file into one through a level compaction of the
  // engine, as its compaction task runs one.
  void compactAll() {
    // The group takes the files in the order in which the store lists them. Level 1 is counted at
    // index 0 of TSMCompactions, and the counter reaching 1 shows that the merge took place and
    // was not skipped.
    CompactionGroup group;
    for (const auto& f : *e_->FileStore->Files()) group.push_back(f->Path());
    EXPECT_EQ(group.size(), 2u);
    e_->levelCompactionStrategy(group, false, 1).Apply();
    EXPECT_EQ(e_->stats().TSMCompactions[0].load(), 1);
    ASSERT_EQ(e_->FileStore->Count(), 1);
  }

  // Declared first, so that it exists when the constructor's initializer builds the series file
  // path from it, and is destroyed after the members that keep files in it.
  tsdb::testutil::TempDir dir_;
  // On the heap: the race detector tells a mutex from an earlier one at the
  // same address only when the memory was freed, and a series file on the
  // stack would share the lock history of whatever a previous test kept
  // there.
  std::unique_ptr<tsdb::SeriesFile> sfile_;
  std::shared_ptr<inmem::Index> idx_;
  std::shared_ptr<tsi1::Index> tsi_;
  std::shared_ptr<tsdb::Index> shardIndex_;
  std::shared_ptr<Engine> e_;
  std::vector<std::string> hosts_;
};

// The range runs from 0 to 1000 s in nanoseconds and so covers the points at 10 to 50 s. No
// dimension, limit or condition is set here; tests add those they need.
query::IteratorOptions options(std::string_view expr, bool ascending = true) {
  query::IteratorOptions opt;
  opt.Expr = testutil::ParseExpr(expr);
  opt.StartTime = 0;
  opt.EndTime = 1'000'000'000'000;
  opt.Ascending = ascending;
  return opt;
}

// Lets rows be compared as a set, for tests that do not fix how the points of different series are
// interleaved.
std::vector<Row> sorted(std::vector<Row> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Only a failure to create the iterator is returned as an error. A failure while reading is
// reported by drain as a test failure, so a test that expects an error through run also checks
// that it comes from the creation itself.
Result<std::vector<Row>> run(Engine& e, const query::IteratorOptions& opt,
                             const context::Context& ctx = context::Context::Background()) {
  Result<query::IteratorPtr> itr = e.CreateIterator(ctx, "cpu", opt);
  if (!itr) return Fail(itr.error());
  return drain(std::move(*itr));
}

class CreateIteratorOverIndex : public ::testing::TestWithParam<IndexKind> {};

INSTANTIATE_TEST_SUITE_P(Indexes, CreateIteratorOverIndex, ::testing::Values(IndexKind::Inmem, IndexKind::TSI),
                         [](const ::testing::TestParamInfo<IndexKind>& i) { return kindName(i.param); });

// Runs raw reads in both directions with conditions on the field, on the tag and on both. A field
// condition has to see the overriding values: for v > 1020, h0 gives nothing, h1 gives 1120, 1030,
// 1090 and 1150 but not 1010, and h2 gives its five points, nine rows in all.
TEST_P(CreateIteratorOverIndex, RawReadsMatchTheModel) {
  QueryShard s(3, GetParam());
  // Two workers for three series, so the series cannot be shared out evenly.
  s.engine().setIteratorWorkers(2);
  using Keep = std::function<bool(const std::string& host, double v)>;
  const Keep all = [](const std::string&, double) { return true; };
  struct Case {
    std::string name;
    bool ascending;
    std::string cond;  // "" for none
    Keep keep;         // what cond keeps
    bool byHost;
  };
  for (const Case& c : std::vector<Case>{
           {"asc", true, "", all, false},
           {"desc", false, "", all, false},
           {"field", true, "v > 1020", [](const std::string&, double v) { return v > 1020; }, false},
           {"dims-desc-field", false, "v < 2000", [](const std::string&, double v) { return v < 2000; }, true},
           // Tag conditions pick the series through the index.
           {"tag", true, "host = 'h1'", [](const std::string& h, double) { return h == "h1"; }, false},
           {"tag-regex-desc", false, "host =~ /h[02]/", [](const std::string& h, double) { return h != "h1"; },
            true},
           {"tag-and-field", true, "host != 'h0' AND v >= 2030",
            [](const std::string& h, double v) { return h != "h0" && v >= 2030; }, true}}) {
    query::IteratorOptions opt = options("v", c.ascending);
    if (!c.cond.empty()) opt.Condition = testutil::ParseExpr(c.cond);
    if (c.byHost) opt.Dimensions = {"host"};
    Result<std::vector<Row>> got = run(s.engine(), opt);
    ASSERT_TRUE(got.has_value()) << c.name;

    std::vector<Row> want;
    for (const auto& [h, pts] : s.model) {
      for (const auto& [t, v] : pts) {
        // Without the host dimension the expected rows carry the empty tag identity, although they
        // still come from separate hosts.
        if (c.keep(h, v)) want.emplace_back(hostID(c.byHost ? h : ""), t, v);
      }
    }
    EXPECT_EQ(sorted(*got), sorted(want)) << c.name;
    // Each series' points come in the read's direction.
    for (size_t i = 1; i < got->size(); ++i) {
      const auto& [id0, t0, v0] = (*got)[i - 1];
      const auto& [id1, t1, v1] = (*got)[i];
      // Without dimensions the rows of different hosts share one identity, so the host number is
      // taken back from the value: 1120 / 1000 and 1030 / 1000 are both 1. Neighbours from
      // different series are not compared, as their times may go either way.
      if (id0 == id1 && int64_t(v0) / 1000 == int64_t(v1) / 1000) {
        EXPECT_EQ(t0 < t1, c.ascending) << c.name << " at " << i;
      }
    }
  }
  EXPECT_FALSE(s.FilesInUse());
}

// Because w is twice v in each write, this also checks that both values come from the same place.
// At 20 s h0 must give v 120 with w 240; a w taken from the compacted file would be 40.
TEST_P(CreateIteratorOverIndex, AuxFieldsCarryTheirValues) {
  QueryShard s(2, GetParam());
  query::IteratorOptions opt = options("v");
  opt.Aux = {vornql::VarRef("w", DataType::Float)};
  Result<query::IteratorPtr> itr = s.engine().CreateIterator(context::Context::Background(), "cpu", opt);
  ASSERT_TRUE(itr.has_value() && *itr != nullptr);
  auto* f = dynamic_cast<query::TypedIterator<query::FloatPoint>*>(itr->get());
  ASSERT_NE(f, nullptr);
  int n = 0;
  for (;;) {
    Result<query::FloatPoint*> p = f->Next();
    ASSERT_TRUE(p.has_value());
    if (*p == nullptr) break;
    ASSERT_TRUE((*p)->Aux != nullptr && (*p)->Aux->size() == 1u);
    EXPECT_EQ((*p)->Aux->at(0), vornql::Value::Float((*p)->Value * 2));
    ++n;
  }
  // Two hosts with five distinct times. A time stored in two places, such as 20 s, must come out
  // once.
  EXPECT_EQ(n, 2 * 5);
  EXPECT_TRUE((*itr)->Close().ok());
}

// With the host dimension the limit holds for each series and is exact. Offset 1 skips the point
// at 10 s and limit 2 keeps those at 20 and 30 s, so h0 gives 120 from the cache and then 30 from
// the compacted file.
TEST_P(CreateIteratorOverIndex, LimitAndOffsetPerSeriesWithDimensions) {
  QueryShard s(3, GetParam());
  query::IteratorOptions opt = options("v");
  opt.Dimensions = {"host"};
  opt.Limit = 2;
  opt.Offset = 1;
  Result<std::vector<Row>> got = run(s.engine(), opt);
  ASSERT_TRUE(got.has_value());
  std::vector<Row> want;
  for (const auto& [h, pts] : s.model) {
    auto it = std::next(pts.begin());
    for (int i = 0; i < 2; ++i, ++it) want.emplace_back(hostID(h), it->first, it->second);
  }
  EXPECT_EQ(sorted(*got), sorted(want));
}

TEST_P(CreateIteratorOverIndex, LimitWithoutDimensionsLimitsTheMergedSet) {
  // No per-series limit: the engine's limit iterator on the merge passes
  // Limit + Offset + 1 points of the whole set and leaves the exact cut to
  // the caller.
  QueryShard s(3, GetParam());
  query::IteratorOptions opt = options("v");
  opt.Limit = 10;
  Result<std::vector<Row>> got = run(s.engine(), opt);
  ASSERT_TRUE(got.has_value());
  // The set has 15 points, so 10 + 0 + 1 = 11 is a real cut and not the end of the data. With
  // limit 2 the same sum gives 3.
  EXPECT_EQ(got->size(), 11u);
  opt.Limit = 2;
  got = run(s.engine(), opt);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 3u);
}

// Compares aggregates and selectors with values computed from model, with and without an interval.
// For h0 the count is 5, min and first are 10, max and last are 150, the sum is 400 and the mean
// 80. Overridden values that leaked into the result would change the count and the sum.
TEST_P(CreateIteratorOverIndex, CallsMatchTheModel) {
  QueryShard s(3, GetParam());
  s.engine().setIteratorWorkers(3);
  for (const std::string call : {"count", "min", "max", "sum", "mean", "first", "last"}) {
    for (bool interval : {false, true}) {
      query::IteratorOptions opt = options(call + "(v)");
      opt.Dimensions = {"host"};
      // The last nanosecond before 60 s, so that the range fills exactly one 60 s window. With or
      // without the interval there is then one result per host, and both runs share the same
      // expected values.
      opt.EndTime = 60'000'000'000 - 1;
      if (interval) opt.Interval.Duration = 60'000'000'000;
      Result<std::vector<Row>> got = run(s.engine(), opt);
      ASSERT_TRUE(got.has_value()) << call;
      std::vector<std::pair<std::string, double>> gotValues, want;
      // The times of the results are dropped, since the expected side models only the values.
      for (const auto& [id, t, v] : *got) gotValues.emplace_back(id, v);
      for (const auto& [h, pts] : s.model) {
        double count = 0, sum = 0, mn = 1e300, mx = -1e300;
        for (const auto& [t, v] : pts) {
          count++;
          sum += v;
          mn = std::min(mn, v);
          mx = std::max(mx, v);
        }
        const std::map<std::string, double> byCall{{"count", count},        {"min", mn},
                                                   {"max", mx},             {"sum", sum},
                                                   {"mean", sum / count},   {"first", pts.begin()->second},
                                                   {"last", pts.rbegin()->second}};
        want.emplace_back(hostID(h), byCall.at(call));
      }
      std::sort(gotValues.begin(), gotValues.end());
      // Only the result is sorted. The expected pairs are already in host order because model is
      // an ordered map.
      EXPECT_EQ(gotValues, want) << call << " interval " << interval;
    }
  }
  EXPECT_FALSE(s.FilesInUse());
}

// An unknown measurement is not an error: the call succeeds with a null iterator, which drain
// treats as no points. The expressions cover a raw read, an aggregate, and first and last.
TEST_P(CreateIteratorOverIndex, UnknownMeasurementGivesNothingOnEveryRoad) {
  QueryShard s(3, GetParam());
  for (const char* expr : {"v", "count(v)", "first(v)", "last(v)"}) {
    Result<query::IteratorPtr> itr = s.engine().CreateIterator(context::Context::Background(), "mem", options(expr));
    ASSERT_TRUE(itr.has_value()) << expr;
    EXPECT_EQ(*itr, nullptr) << expr;
  }
}

// A descending read needs the series keys themselves in reverse order, not just the points. The
// filters must stay as many as the keys even when the query has no condition.
TEST_P(CreateIteratorOverIndex, TagSetsReversedWhenDescending) {
  QueryShard s(3, GetParam());
  query::IteratorOptions opt = options("v", false);
  Result<std::vector<query::TagSet>> sets = s.engine().iteratorTagSets("cpu", opt);
  ASSERT_TRUE(sets.has_value());
  ASSERT_EQ(sets->size(), 1u);
  EXPECT_THAT((*sets)[0].SeriesKeys, ::testing::ElementsAre("cpu,host=h2", "cpu,host=h1", "cpu,host=h0"));
  EXPECT_EQ((*sets)[0].Filters.size(), 3u);
}

TEST_P(CreateIteratorOverIndex, SLimitAndSOffsetCutTheTagSets) {
  QueryShard s(5, GetParam());
  struct Case {
    int64_t slimit, soffset;
    std::vector<std::string> want;
  };
  // With host as dimension each of the five series is a tag set of its own. Limit 2 with offset 1
  // keeps h1 and h2. An offset equal to the number of sets, or past it, leaves none. Limit 0 with
  // offset 2 also leaves none, while 0 and 0 mean no cut at all.
  for (const Case& c : std::vector<Case>{{2, 1, {"cpu,host=h1", "cpu,host=h2"}},
                                         {2, 5, {}},
                                         {2, 6, {}},
                                         {0, 2, {}},
                                         {0, 0, {"cpu,host=h0", "cpu,host=h1", "cpu,host=h2", "cpu,host=h3",
                                                 "cpu,host=h4"}}}) {
    query::IteratorOptions opt = options("v");
    opt.Dimensions = {"host"};
    opt.SLimit = c.slimit;
    opt.SOffset = c.soffset;
    Result<std::vector<query::TagSet>> sets = s.engine().iteratorTagSets("cpu", opt);
    ASSERT_TRUE(sets.has_value());
    std::vector<std::string> got;
    for (const query::TagSet& t : *sets) got.insert(got.end(), t.SeriesKeys.begin(), t.SeriesKeys.end());
    EXPECT_EQ(got, c.want) << c.slimit << "/" << c.soffset;
  }
}

// The limit is compared with the series one worker handles, not with the total. One worker gets
// all three and exceeds 2; with three workers no share is above 2, and the same query returns all
// 15 points. The failed creation must give back the files it had already referenced.
TEST_P(CreateIteratorOverIndex, MaxSeriesIsCountedPerWorkerShare) {
  QueryShard s(3, GetParam());
  query::IteratorOptions opt = options("v");
  opt.MaxSeriesN = 2;
  s.engine().setIteratorWorkers(1);
  Result<std::vector<Row>> got = run(s.engine(), opt);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "max-select-series limit exceeded: (3/2)");
  EXPECT_FALSE(s.FilesInUse());

  s.engine().setIteratorWorkers(3);
  got = run(s.engine(), opt);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 15u);
}

// The signal fires before the iterator is asked for, so the creation has to fail and no iterator
// is handed out to be closed. The engine itself must therefore release its file references, with
// one worker as well as with several.
TEST_P(CreateIteratorOverIndex, InterruptBeforeTheCallFailsEveryRoad) {
  QueryShard s(3, GetParam());
  auto signal = std::make_shared<pool::Signal>();
  signal->Fire();
  for (const char* expr : {"v", "count(v)", "first(v)"}) {
    for (int workers : {1, 3}) {
      s.engine().setIteratorWorkers(workers);
      query::IteratorOptions opt = options(expr);
      opt.InterruptCh = signal;
      Result<query::IteratorPtr> itr = s.engine().CreateIterator(context::Context::Background(), "cpu", opt);
      ASSERT_FALSE(itr.has_value()) << expr;
      EXPECT_EQ(itr.error(), query::ErrQueryInterrupted) << expr;
      EXPECT_FALSE(s.FilesInUse()) << expr;
    }
  }
}

TEST(CreateIterator, TracedRequestOpensOneSpan) {
  QueryShard s;
  tracing::Trace trace;
  std::shared_ptr<tracing::Span> root = trace.startSpan("q", {});
  const context::Context ctx = tracing::NewContextWithSpan(context::Context::Background(), root);
  query::IteratorOptions opt = options("v");
  opt.Condition = testutil::ParseExpr("v > 1");
  Result<std::vector<Row>> got = run(s.engine(), opt, ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 15u);

  // The root span is finished before the tree is taken from it. The single child is the span that
  // the engine opened under the root carried by the context.
  root->Finish();
  std::unique_ptr<tracing::TreeNode> tree = root->Tree();
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->Children.size(), 1u);
  const tracing::RawSpan& span = tree->Children[0]->Raw;
  EXPECT_EQ(span.Name, "create_iterator");
  EXPECT_EQ(span.Labels, tracing::labels::New({"shard_id", "1", "measurement", "cpu", "cond", "v > 1"}));
  std::map<std::string, std::string> fields;
  // String() gives the key and the value together, which is why the reference count is compared
  // with "cursors_ref: 3", one for each of the three series. The planning time varies from run to
  // run, so only its presence is checked.
  for (const tracing::fields::Field& f : span.Fields) fields[std::string(f.Key())] = f.String();
  EXPECT_TRUE(fields.contains("planning_time"));
  EXPECT_EQ(fields["cursors_ref"], "cursors_ref: 3");

  // Without a condition there is no "cond" label.
  tracing::Trace trace2;
  std::shared_ptr<tracing::Span> root2 = trace2.startSpan("q", {});
  ASSERT_TRUE(run(s.engine(), options("count(v)"), tracing::NewContextWithSpan(context::Context::Background(), root2))
                  .has_value());
  root2->Finish();
  tree = root2->Tree();
  ASSERT_EQ(tree->Children.size(), 1u);
  EXPECT_EQ(tree->Children[0]->Raw.Labels, tracing::labels::New({"shard_id", "1", "measurement", "cpu"}));
}

// Uses more series than workers, so that a worker handles several. The raw read must lose or
// repeat none of the 40 * 5 = 200 points, and the sum without dimensions must join the workers'
// partial results into one value.
TEST_P(CreateIteratorOverIndex, ManySeriesOnManyWorkers) {
  QueryShard s(40, GetParam());
  s.engine().setIteratorWorkers(6);
  for (const char* expr : {"v", "sum(v)"}) {
    Result<std::vector<Row>> got = run(s.engine(), options(expr));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), std::string(expr) == "v" ? 40u * 5 : 1u) << expr;
  }
}

// The mock calls itself inmem but is not the shard view that can answer for tag sets, and the
// engine stops the process instead of returning an error. The measurement must be reported as
// existing, or the call could end early with a null iterator, as it does for an unknown
// measurement.
TEST(CreateIteratorDeathTest, InmemIndexWithoutTagSetsStops) {
  tsm1::TempDir tmp;
  auto idx = std::make_shared<::testing::NiceMock<MockIndex>>();
  ON_CALL(*idx, Type()).WillByDefault(::testing::Return("inmem"));
  ON_CALL(*idx, MeasurementExists(::testing::_)).WillByDefault(::testing::Return(Result<bool>(true)));
  std::filesystem::create_directories(tmp.path() + "/db/rp/1");
  std::shared_ptr<Engine> e = NewEngine(1, idx, tmp.path() + "/db/rp/1", tmp.path() + "/wal", nullptr,
                                        TestOptions(false));
  EXPECT_DEATH((void)e->CreateIterator(context::Context::Background(), "cpu", options("v")),
               "index of type inmem does not answer TagSets");
}

}  // namespace
}  // namespace vorn::tsm1
