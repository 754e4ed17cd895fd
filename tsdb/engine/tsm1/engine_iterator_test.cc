#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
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
#include "tsdb/index/inmem/inmem.h"
#include "tsdb/index_set_test_util.h"
#include "tsdb/series_file.h"
#include "tsdb/series_test_util.h"
#include "vornql/parser.h"

namespace vorn::tsm1 {
namespace {

using vornql::DataType;

vornql::ExprPtr parse(std::string_view text) {
  auto e = vornql::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text;
  return e ? *e : nullptr;
}

// One output point: the tags' identity, the time and the value as a number.
using Row = std::tuple<std::string, int64_t, double>;

template <typename P>
bool readTyped(query::Iterator& itr, std::vector<Row>& out) {
  auto* typed = dynamic_cast<query::TypedIterator<P>*>(&itr);
  if (typed == nullptr) return false;
  for (;;) {
    Result<P*> r = typed->Next();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    if (!r || *r == nullptr) return true;
    out.emplace_back((*r)->Tags.ID(), (*r)->Time, double((*r)->Value));
  }
}

// The points of itr (closed afterwards); none for a null iterator.
std::vector<Row> drain(query::IteratorPtr itr) {
  std::vector<Row> out;
  if (itr == nullptr) return out;
  EXPECT_TRUE(readTyped<query::FloatPoint>(*itr, out) || readTyped<query::IntegerPoint>(*itr, out));
  EXPECT_TRUE(itr->Close().ok());
  return out;
}

// The identity of tags host=h, or of no tags.
std::string hostID(const std::string& h) {
  return h.empty() ? query::Tags().ID() : query::NewTags(query::Tags::Map{{"host", h}}).ID();
}

// An engine over an in-memory index (or, with disk set, a disk-like index
// of the "tsi1" type answered through the index set) and a series file,
// holding field v
// (float) of cpu,host=h0..h(n-1): times 10..50 s spread over two snapshot
// files and the cache, the cache overriding one value of the first file.
// model holds what a reader must see.
class QueryShard {
 public:
  explicit QueryShard(int hosts = 3, bool disk = false) : sfile_(dir_.Path("_series")) {
    EXPECT_TRUE(sfile_.Open().ok());
    if (disk) {
      disk_ = std::make_shared<tsdb::testutil::FakeIndex>("db0", true);
      shardIndex_ = disk_;
    } else {
      idx_ = inmem::NewIndex("db0", &sfile_);
      tsdb::EngineOptions iopt;
      iopt.InmemIndex = idx_;
      shardIndex_ = inmem::NewShardIndex(1, "db0", dir_.Path("index"), std::make_shared<tsdb::SeriesIDSet>(),
                                         &sfile_, iopt);
    }
    std::filesystem::create_directories(dir_.Path("db/rp/1"));
    e_ = NewEngine(1, shardIndex_, dir_.Path("db/rp/1"), dir_.Path("wal"), &sfile_, TestOptions(false));
    e_->WithClock(std::make_shared<FakeClock>());
    EXPECT_TRUE(e_->Open().ok());
    EXPECT_TRUE(e_->MeasurementFields("cpu")->CreateFieldIfNotExists("v", DataType::Float).ok());
    EXPECT_TRUE(e_->MeasurementFields("cpu")->CreateFieldIfNotExists("w", DataType::Float).ok());
    for (int h = 0; h < hosts; ++h) hosts_.push_back("h" + std::to_string(h));
    write({10, 20}, 0);
    EXPECT_TRUE(e_->WriteSnapshot().ok());
    write({30, 40}, 0);
    EXPECT_TRUE(e_->WriteSnapshot().ok());
    write({20, 50}, 100);  // 20 overrides the first file's value
  }
  ~QueryShard() {
    EXPECT_TRUE(e_->Close().ok());
    shardIndex_.reset();
    disk_.reset();
    idx_.reset();
    sfile_.Close();
  }

  Engine& engine() { return *e_; }
  const std::vector<std::string>& hosts() const { return hosts_; }
  // host -> time (ns) -> v; w is v * 2.
  std::map<std::string, std::map<int64_t, double>> model;

  bool FilesInUse() {
    for (const auto& f : *e_->FileStore->Files()) {
      if (f->InUse()) return true;
    }
    return false;
  }

 private:
  void write(std::vector<int64_t> secs, double bump) {
    std::vector<std::string> lines;
    for (size_t h = 0; h < hosts_.size(); ++h) {
      const std::string key = "cpu,host=" + hosts_[h];
      const models::Tags tags = models::ParseKey(key).second;
      EXPECT_TRUE(e_->CreateSeriesIfNotExists(key, "cpu", tags).ok());
      if (disk_ != nullptr) {
        const std::string_view name = "cpu";
        Result<std::vector<uint64_t>> ids = sfile_.CreateSeriesListIfNotExists({&name, 1}, {&tags, 1});
        EXPECT_TRUE(ids.has_value() && ids->size() == 1);
        if (ids && !ids->empty()) disk_->Add((*ids)[0], name, tags);
      }
      for (int64_t s : secs) {
        const int64_t t = s * 1'000'000'000;
        const double v = double(h * 1000 + s) + bump;
        model[hosts_[h]][t] = v;
        lines.push_back(key + " v=" + std::to_string(v) + ",w=" + std::to_string(v * 2) + " " + std::to_string(t));
      }
    }
    EXPECT_TRUE(e_->WritePoints(testutil::Points(lines)).ok());
  }

  tsdb::testutil::TempDir dir_;
  tsdb::SeriesFile sfile_;
  std::shared_ptr<inmem::Index> idx_;
  std::shared_ptr<tsdb::testutil::FakeIndex> disk_;
  std::shared_ptr<tsdb::Index> shardIndex_;
  std::shared_ptr<Engine> e_;
  std::vector<std::string> hosts_;
};

query::IteratorOptions options(std::string_view expr, bool ascending = true) {
  query::IteratorOptions opt;
  opt.Expr = parse(expr);
  opt.StartTime = 0;
  opt.EndTime = 1'000'000'000'000;
  opt.Ascending = ascending;
  return opt;
}

std::vector<Row> sorted(std::vector<Row> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

Result<std::vector<Row>> run(Engine& e, const query::IteratorOptions& opt,
                             const context::Context& ctx = context::Context::Background()) {
  Result<query::IteratorPtr> itr = e.CreateIterator(ctx, "cpu", opt);
  if (!itr) return Fail(itr.error());
  return drain(std::move(*itr));
}

class CreateIteratorOverIndex : public ::testing::TestWithParam<bool> {};

TEST_P(CreateIteratorOverIndex, RawReadsMatchTheModel) {
  QueryShard s(3, GetParam());
  s.engine().setIteratorWorkers(2);
  struct Case {
    std::string name;
    bool ascending;
    std::string cond;  // on v; "" for none
    bool byHost;
  };
  for (const Case& c : std::vector<Case>{{"asc", true, "", false},
                                         {"desc", false, "", false},
                                         {"cond", true, "v > 1020", false},
                                         {"dims-desc-cond", false, "v < 2000", true}}) {
    query::IteratorOptions opt = options("v", c.ascending);
    if (!c.cond.empty()) opt.Condition = parse(c.cond);
    if (c.byHost) opt.Dimensions = {"host"};
    Result<std::vector<Row>> got = run(s.engine(), opt);
    ASSERT_TRUE(got.has_value()) << c.name;

    std::vector<Row> want;
    for (const auto& [h, pts] : s.model) {
      for (const auto& [t, v] : pts) {
        if (c.cond == "v > 1020" && !(v > 1020)) continue;
        if (c.cond == "v < 2000" && !(v < 2000)) continue;
        want.emplace_back(hostID(c.byHost ? h : ""), t, v);
      }
    }
    EXPECT_EQ(sorted(*got), sorted(want)) << c.name;
    // Each series' points come in the read's direction.
    std::map<double, int64_t> last;
    for (size_t i = 1; i < got->size(); ++i) {
      const auto& [id0, t0, v0] = (*got)[i - 1];
      const auto& [id1, t1, v1] = (*got)[i];
      if (id0 == id1 && int64_t(v0) / 1000 == int64_t(v1) / 1000) {
        EXPECT_EQ(t0 < t1, c.ascending) << c.name << " at " << i;
      }
    }
  }
  EXPECT_FALSE(s.FilesInUse());
}

TEST(CreateIterator, AuxFieldsCarryTheirValues) {
  QueryShard s(2);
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
  EXPECT_EQ(n, 2 * 5);
  EXPECT_TRUE((*itr)->Close().ok());
}

TEST(CreateIterator, LimitAndOffsetPerSeriesWithDimensions) {
  QueryShard s;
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

TEST(CreateIterator, LimitWithoutDimensionsLimitsTheMergedSet) {
  // No per-series limit: the engine's limit iterator on the merge passes
  // Limit + Offset + 1 points of the whole set and leaves the exact cut to
  // the caller.
  QueryShard s;
  query::IteratorOptions opt = options("v");
  opt.Limit = 10;
  Result<std::vector<Row>> got = run(s.engine(), opt);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 11u);
  opt.Limit = 2;
  got = run(s.engine(), opt);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 3u);
}

TEST_P(CreateIteratorOverIndex, CallsMatchTheModel) {
  QueryShard s(3, GetParam());
  s.engine().setIteratorWorkers(3);
  for (const std::string call : {"count", "min", "max", "sum", "mean", "first", "last"}) {
    for (bool interval : {false, true}) {
      query::IteratorOptions opt = options(call + "(v)");
      opt.Dimensions = {"host"};
      opt.EndTime = 60'000'000'000 - 1;
      if (interval) opt.Interval.Duration = 60'000'000'000;
      Result<std::vector<Row>> got = run(s.engine(), opt);
      ASSERT_TRUE(got.has_value()) << call;
      std::vector<std::pair<std::string, double>> gotValues, want;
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
      EXPECT_EQ(gotValues, want) << call << " interval " << interval;
    }
  }
  EXPECT_FALSE(s.FilesInUse());
}

INSTANTIATE_TEST_SUITE_P(Indexes, CreateIteratorOverIndex, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "disk" : "inmem"; });

TEST_P(CreateIteratorOverIndex, UnknownMeasurementGivesNothingOnEveryRoad) {
  QueryShard s(3, GetParam());
  for (const char* expr : {"v", "count(v)", "first(v)", "last(v)"}) {
    Result<query::IteratorPtr> itr = s.engine().CreateIterator(context::Context::Background(), "mem", options(expr));
    ASSERT_TRUE(itr.has_value()) << expr;
    EXPECT_EQ(*itr, nullptr) << expr;
  }
}

TEST(CreateIterator, TagSetsReversedWhenDescending) {
  QueryShard s;
  query::IteratorOptions opt = options("v", false);
  Result<std::vector<query::TagSet>> sets = s.engine().iteratorTagSets("cpu", opt);
  ASSERT_TRUE(sets.has_value());
  ASSERT_EQ(sets->size(), 1u);
  EXPECT_THAT((*sets)[0].SeriesKeys, ::testing::ElementsAre("cpu,host=h2", "cpu,host=h1", "cpu,host=h0"));
  EXPECT_EQ((*sets)[0].Filters.size(), 3u);
}

TEST(CreateIterator, SLimitAndSOffsetCutTheTagSets) {
  QueryShard s(5);
  struct Case {
    int64_t slimit, soffset;
    std::vector<std::string> want;
  };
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

TEST(CreateIterator, MaxSeriesIsCountedPerWorkerShare) {
  QueryShard s;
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

TEST(CreateIterator, InterruptBeforeTheCallFailsEveryRoad) {
  QueryShard s;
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
  opt.Condition = parse("v > 1");
  Result<std::vector<Row>> got = run(s.engine(), opt, ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 15u);

  root->Finish();
  std::unique_ptr<tracing::TreeNode> tree = root->Tree();
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->Children.size(), 1u);
  const tracing::RawSpan& span = tree->Children[0]->Raw;
  EXPECT_EQ(span.Name, "create_iterator");
  EXPECT_EQ(span.Labels, tracing::labels::New({"shard_id", "1", "measurement", "cpu", "cond", "v > 1"}));
  std::map<std::string, std::string> fields;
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

TEST(CreateIterator, ManySeriesOnManyWorkers) {
  QueryShard s(40);
  s.engine().setIteratorWorkers(6);
  for (const char* expr : {"v", "sum(v)"}) {
    Result<std::vector<Row>> got = run(s.engine(), options(expr));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), std::string(expr) == "v" ? 40u * 5 : 1u) << expr;
  }
}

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
