#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "pkg/limiter/writer.h"
#include "pkg/pool/signal.h"
#include "query/point.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_test_util.h"
#include "tsdb/engine/tsm1/point_test_util.h"
#include "tsdb/engine/tsm1/reader.h"
#include "tsdb/engine/tsm1/tombstone.h"
#include "tsdb/errors.h"
#include "tsdb/index/inmem/inmem.h"
#include "tsdb/index/tsi1/index.h"
#include "tsdb/series_file.h"
#include "tsdb/series_set.h"
#include "tsdb/series_test_util.h"
#include "vornql/parser.h"

namespace vorn::tsm1 {
namespace {

namespace fs = std::filesystem;
using vornql::DataType;
using Points = std::vector<std::pair<int64_t, double>>;

constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();

// A series element of a test iterator; its tags are views of its own key.
class testElem final : public tsdb::SeriesElem {
 public:
  explicit testElem(std::string key, vornql::ExprPtr expr = nullptr)
      : key_(std::move(key)), parsed_(models::ParseKey(key_)), expr_(std::move(expr)) {}
  std::string_view Name() const override { return parsed_.first; }
  const models::Tags& Tags() const override { return parsed_.second; }
  bool Deleted() const override { return false; }
  vornql::ExprPtr Expr() const override { return expr_; }

 private:
  std::string key_;
  std::pair<std::string, models::Tags> parsed_;
  vornql::ExprPtr expr_;
};

class listIterator final : public tsdb::SeriesIterator {
 public:
  listIterator() = default;
  explicit listIterator(const std::vector<std::string>& keys) {
    for (const std::string& k : keys) Add(k);
  }
  void Add(const std::string& key, vornql::ExprPtr expr = nullptr) {
    elems_.push_back(std::make_unique<testElem>(key, std::move(expr)));
  }
  Result<const tsdb::SeriesElem*> Next() override {
    if (next_ >= elems_.size()) return static_cast<const tsdb::SeriesElem*>(nullptr);
    return static_cast<const tsdb::SeriesElem*>(elems_[next_++].get());
  }
  Error Close() override { return Error(); }

 private:
  std::vector<std::unique_ptr<testElem>> elems_;
  size_t next_ = 0;
};

// The series-ID sets of this shard (its TSI index's, when index is set)
// and of one other shard of the database.
class twoShardSets final : public tsdb::SeriesIDSets {
 public:
  Error ForEach(const std::function<void(tsdb::SeriesIDSet*)>& fn) override {
    std::shared_ptr<tsdb::SeriesIDSet> m = index != nullptr ? index->SeriesIDSet() : mine;
    fn(m.get());
    fn(other.get());
    return Error();
  }
  tsdb::Index* index = nullptr;
  std::shared_ptr<tsdb::SeriesIDSet> mine = std::make_shared<tsdb::SeriesIDSet>();
  std::shared_ptr<tsdb::SeriesIDSet> other = std::make_shared<tsdb::SeriesIDSet>();
};

// Refuses the installation of new files while refuse is set.
class refusingObserver final : public tsdb::FileStoreObserver {
 public:
  Error FileFinishing(const std::string&) override {
    return refuse.load() ? NewError("installation refused") : Error();
  }
  Error FileUnlinking(const std::string&) override { return Error(); }
  std::atomic<bool> refuse{false};
};

// A throughput limit that lets everything pass, except that while hold is
// set a write waits in it (without any engine lock) until release fires.
class holdingRate final : public limiter::Rate {
 public:
  int Burst() override { return 1 << 30; }
  Error WaitN(const context::Context&, int) override {
    if (hold.load()) {
      held.Fire();
      release.Wait();
    }
    return Error();
  }
  std::atomic<bool> hold{false};
  pool::Signal held, release;
};

// An engine with a WAL over an in-memory index (or a TSI index) and a
// series file, holding field v of cpu,host=a, cpu,host=b and mem,host=a.
// Fill spreads their values over a compacted file (times 5..35), a snapshot
// file (45) and the cache (55, 65).
class DeleteShard {
 public:
  explicit DeleteShard(bool tsi = false) {
    EXPECT_TRUE(sfile_.Open().ok());
    if (tsi) {
      tsi_ = std::shared_ptr<tsi1::Index>(tsi1::NewIndex(&sfile_, "db0", {tsi1::WithPath(dir_.Join("index"))}));
      EXPECT_TRUE(tsi_->Open().ok());
      sets_->index = tsi_.get();
      shardIndex_ = tsi_;
    } else {
      idx_ = inmem::NewIndex("db0", &sfile_);
      tsdb::EngineOptions iopt;
      iopt.InmemIndex = idx_;
      shardIndex_ = inmem::NewShardIndex(1, "db0", dir_.Join("index"), sets_->mine, &sfile_, iopt);
    }
    fs::create_directories(shardDir());
    tsdb::EngineOptions opt = TestOptions(true);
    opt.SeriesIDSets = sets_;
    opt.FileStoreObserver = observer_;
    opt.CompactionThroughputLimiter = rate_;
    e_ = NewEngine(1, shardIndex_, shardDir(), dir_.Join("wal"), &sfile_, opt);
    e_->WithClock(clock_);
    EXPECT_TRUE(e_->Open().ok());
  }
  ~DeleteShard() {
    EXPECT_TRUE(e_->Close().ok());
    if (tsi_) {
      EXPECT_TRUE(tsi_->Close().ok());
    }
    shardIndex_.reset();
    tsi_.reset();
    idx_.reset();
    sfile_.Close();
  }

  void Fill() {
    Write({5, 15});
    EXPECT_TRUE(e_->WriteSnapshot().ok());
    Write({25, 35});
    EXPECT_TRUE(e_->WriteSnapshot().ok());
    CompactionGroup group;
    for (const auto& f : *e_->FileStore->Files()) group.push_back(f->Path());
    e_->fullCompactionStrategy(group, false).Apply();
    EXPECT_EQ(e_->FileStore->Count(), 1);
    Write({45});
    EXPECT_TRUE(e_->WriteSnapshot().ok());
    EXPECT_EQ(e_->FileStore->Count(), 2);
    Write({55, 65});
  }

  // Writes v = time + 100 * series number at the given times.
  void Write(const std::vector<int64_t>& times, const std::vector<std::string>& keys = Keys()) {
    std::vector<std::string> lines;
    for (size_t k = 0; k < keys.size(); ++k) {
      const auto [name, tags] = models::ParseKey(keys[k]);
      EXPECT_TRUE(e_->CreateSeriesIfNotExists(keys[k], name, tags).ok());
      EXPECT_TRUE(e_->MeasurementFields(name)->CreateFieldIfNotExists("v", DataType::Float).ok());
      for (int64_t t : times) lines.push_back(fmt::format("{} v={} {}", keys[k], t + 100 * int64_t(k), t));
    }
    EXPECT_TRUE(e_->WritePoints(testutil::Points(lines)).ok());
  }
  static std::vector<std::string> Keys() { return {"cpu,host=a", "cpu,host=b", "mem,host=a"}; }

  // The points of one series read back through CreateIterator, ascending.
  Points Read(std::string_view measurement, std::string_view host) {
    query::IteratorOptions opt;
    opt.Expr = *vornql::ParseExpr("v");
    opt.Condition = *vornql::ParseExpr(fmt::format("host = '{}'", host));
    opt.StartTime = kMinInt;
    opt.EndTime = kMaxInt;
    opt.Ascending = true;
    Points out;
    Result<query::IteratorPtr> itr = e_->CreateIterator(context::Context::Background(), measurement, opt);
    EXPECT_TRUE(itr.has_value());
    if (!itr || *itr == nullptr) return out;
    auto* f = dynamic_cast<query::TypedIterator<query::FloatPoint>*>(itr->get());
    EXPECT_NE(f, nullptr);
    for (;;) {
      Result<query::FloatPoint*> p = f->Next();
      EXPECT_TRUE(p.has_value());
      if (!p || *p == nullptr) break;
      out.emplace_back((*p)->Time, (*p)->Value);
    }
    EXPECT_TRUE((*itr)->Close().ok());
    return out;
  }
  // The points of series k of Keys() written by Fill, within [min, max]
  // left out.
  static Points Expected(size_t k, int64_t min = 1, int64_t max = 0) {
    Points out;
    for (int64_t t : {5, 15, 25, 35, 45, 55, 65}) {
      if (t < min || t > max) out.emplace_back(t, double(t + 100 * int64_t(k)));
    }
    return out;
  }

  Error Delete(const std::vector<std::string>& keys, int64_t min, int64_t max) {
    listIterator itr(keys);
    return e_->DeleteSeriesRange(itr, min, max);
  }

  // Whether the series is in the shard's index, the database-wide index
  // (a TSI index has none: the shard's answer again) and the series file.
  std::tuple<bool, bool, bool> Has(const std::string& key) {
    const auto [name, tags] = models::ParseKey(key);
    std::string buf;
    const uint64_t id = sfile_.SeriesID(name, tags, &buf);
    if (tsi_) {
      const bool inShard = id != 0 && tsi_->SeriesIDSet()->Contains(id);
      return {inShard, inShard, id != 0};
    }
    const bool inShard = id != 0 && sets_->mine->Contains(id);
    return {inShard, idx_->Series(key) != nullptr, id != 0};
  }
  bool tsi() const { return tsi_ != nullptr; }
  uint64_t ID(const std::string& key) {
    const auto [name, tags] = models::ParseKey(key);
    std::string buf;
    return sfile_.SeriesID(name, tags, &buf);
  }

  Engine& engine() { return *e_; }
  std::string shardDir() const { return dir_.Join("db/rp/1"); }
  twoShardSets& sets() { return *sets_; }
  refusingObserver& observer() { return *observer_; }
  holdingRate& rate() { return *rate_; }
  FakeClock& clock() { return *clock_; }
  tsdb::Index& index() { return *shardIndex_; }

 private:
  tsdb::testutil::TempDir dir_;
  // On the heap: see engine_test_util.h.
  std::unique_ptr<tsdb::SeriesFile> sfileOwned_ = std::make_unique<tsdb::SeriesFile>(dir_.Join("_series"));
  tsdb::SeriesFile& sfile_ = *sfileOwned_;
  std::shared_ptr<twoShardSets> sets_ = std::make_shared<twoShardSets>();
  std::shared_ptr<refusingObserver> observer_ = std::make_shared<refusingObserver>();
  std::shared_ptr<holdingRate> rate_ = std::make_shared<holdingRate>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<inmem::Index> idx_;
  std::shared_ptr<tsi1::Index> tsi_;
  std::shared_ptr<tsdb::Index> shardIndex_;
  std::shared_ptr<Engine> e_;
};

// Each case over the in-memory index and over a TSI index.
class EngineDeleteOverIndex : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Index, EngineDeleteOverIndex, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tsi1" : "inmem"; });

TEST_P(EngineDeleteOverIndex, RangesLeaveOutExactlyTheDeletedValues) {
  struct Case {
    int64_t min, max;
    bool seriesStays;
  };
  // The file parts: compacted 5..35, snapshot 45, cache 55 and 65.
  for (const Case& c : std::vector<Case>{{10, 20, true},
                                         {0, 50, true},
                                         {50, 60, true},
                                         {36, 44, true},
                                         {0, 100, false},
                                         {kMinInt, kMaxInt, false}}) {
    SCOPED_TRACE(fmt::format("[{}, {}]", c.min, c.max));
    DeleteShard s(GetParam());
    s.Fill();
    ASSERT_TRUE(s.Delete({"cpu,host=a"}, c.min, c.max).ok());
    EXPECT_EQ(s.Read("cpu", "a"), DeleteShard::Expected(0, c.min, c.max));
    EXPECT_EQ(s.Read("cpu", "b"), DeleteShard::Expected(1));
    EXPECT_EQ(s.Read("mem", "a"), DeleteShard::Expected(2));
    EXPECT_EQ(s.Has("cpu,host=a"), std::make_tuple(c.seriesStays, c.seriesStays, c.seriesStays));
    EXPECT_EQ(s.Has("cpu,host=b"), std::make_tuple(true, true, true));

    // Still gone once the cache has landed in a file and everything is
    // compacted into one.
    ASSERT_TRUE(s.engine().WriteSnapshot().ok());
    CompactionGroup group;
    for (const auto& f : *s.engine().FileStore->Files()) group.push_back(f->Path());
    s.engine().fullCompactionStrategy(group, false).Apply();
    EXPECT_EQ(s.engine().FileStore->Count(), 1);
    EXPECT_EQ(s.Read("cpu", "a"), DeleteShard::Expected(0, c.min, c.max));
    EXPECT_EQ(s.Read("cpu", "b"), DeleteShard::Expected(1));
  }
}

TEST(EngineDelete, MinTimeToMaxTimeIsTheWhole64BitRange) {
  // Values outside [MinTime, MaxTime] itself, in a file and in the cache.
  DeleteShard s;
  const std::string key = "cpu,host=a#!~#v";
  s.Write({5}, {"cpu,host=a"});
  ASSERT_TRUE(s.engine().Cache->Write(key, {NewFloatValue(kMinInt + 1, 1), NewFloatValue(kMaxInt, 2)}).ok());
  ASSERT_TRUE(s.engine().WriteSnapshot().ok());
  ASSERT_TRUE(s.engine().Cache->Write(key, {NewFloatValue(kMinInt, 3), NewFloatValue(kMaxInt - 1, 4)}).ok());
  ASSERT_TRUE(s.Delete({"cpu,host=a"}, vornql::MinTime, vornql::MaxTime).ok());
  EXPECT_TRUE(s.engine().Cache->Values(key).empty());
  EXPECT_FALSE(s.engine().FileStore->Files()->front()->Contains(key));
  EXPECT_EQ(s.Has("cpu,host=a"), std::make_tuple(false, false, false));
}

TEST_P(EngineDeleteOverIndex, ARangeThatNothingHoldsLeavesTheIndexAlone) {
  DeleteShard s(GetParam());
  s.Write({100, 200}, {"cpu,host=b"});
  ASSERT_TRUE(s.engine().WriteSnapshot().ok());
  // A series of the index with no data anywhere.
  ASSERT_TRUE(s.engine().CreateSeriesIfNotExists("cpu,host=a", "cpu", models::ParseKey("cpu,host=a").second).ok());
  ASSERT_TRUE(s.Delete({"cpu,host=a", "cpu,host=b"}, 0, 10).ok());
  EXPECT_EQ(s.Has("cpu,host=a"), std::make_tuple(true, true, true));
  EXPECT_EQ(s.Read("cpu", "b"), (Points{{100, 100}, {200, 200}}));

  // With data in range somewhere, the empty series goes.
  ASSERT_TRUE(s.Delete({"cpu,host=a", "cpu,host=b"}, 0, 150).ok());
  EXPECT_EQ(s.Has("cpu,host=a"), std::make_tuple(false, false, false));
  EXPECT_EQ(s.Has("cpu,host=b"), std::make_tuple(true, true, true));
}

TEST_P(EngineDeleteOverIndex, TheLastSeriesOfAMeasurementTakesItsFields) {
  for (bool otherShardHolds : {false, true}) {
    SCOPED_TRACE(otherShardHolds ? "held by another shard" : "held by this shard only");
    DeleteShard s(GetParam());
    s.Fill();
    if (otherShardHolds) s.sets().other->Add(s.ID("mem,host=a"));
    ASSERT_TRUE(s.engine().MeasurementFieldSet()->Save().ok());
    ASSERT_TRUE(s.Delete({"mem,host=a"}, kMinInt, kMaxInt).ok());

    // The database-wide in-memory index keeps what another shard holds.
    const bool kept = otherShardHolds && !s.tsi();
    EXPECT_EQ(*s.engine().MeasurementExists("mem"), kept);
    EXPECT_TRUE(*s.engine().MeasurementExists("cpu"));
    EXPECT_EQ(s.engine().MeasurementFieldSet()->Fields("mem"), nullptr);
    EXPECT_NE(s.engine().MeasurementFieldSet()->Fields("cpu"), nullptr);
    // fields.idx was written again.
    auto [saved, err] = tsdb::NewMeasurementFieldSet(s.shardDir() + "/" + std::string(tsdb::FieldsFileName));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(saved->Fields("mem"), nullptr);
    EXPECT_NE(saved->Fields("cpu"), nullptr);
    // Another shard's set keeps the series in the series file and in the
    // database-wide index.
    EXPECT_EQ(s.Has("mem,host=a"), std::make_tuple(false, kept, otherShardHolds));
  }
}

TEST_P(EngineDeleteOverIndex, DeleteMeasurementTakesEverySeriesOfIt) {
  DeleteShard s(GetParam());
  s.Fill();
  ASSERT_TRUE(s.engine().DeleteMeasurement("cpu").ok());
  EXPECT_FALSE(*s.engine().MeasurementExists("cpu"));
  EXPECT_EQ(s.Has("cpu,host=a"), std::make_tuple(false, false, false));
  EXPECT_EQ(s.Has("cpu,host=b"), std::make_tuple(false, false, false));
  EXPECT_EQ(s.Read("mem", "a"), DeleteShard::Expected(2));
  EXPECT_TRUE(s.engine().Cache->Values("cpu,host=b#!~#v").empty());
  // An unknown measurement is no failure.
  EXPECT_TRUE(s.engine().DeleteMeasurement("disk").ok());
}

TEST(EngineDelete, APredicateChoosesRangesAndBatchesFollowThem) {
  DeleteShard s;
  s.Fill();
  std::vector<std::tuple<std::vector<std::string>, int64_t, int64_t>> batches;
  s.engine().setDeleteBatchHook(
      [&](const std::vector<std::string>& keys, int64_t min, int64_t max) { batches.emplace_back(keys, min, max); });
  listIterator itr({"cpu,host=a", "mem,host=a", "cpu,host=b", "mem,host=a", "disk,host=a"});
  const tsdb::DeletePredicate pred = [](std::string_view name, const models::Tags&) {
    if (name == "disk") return std::tuple<int64_t, int64_t, bool>{0, 0, false};
    return std::tuple<int64_t, int64_t, bool>{0, name == "cpu" ? 10 : 20, true};
  };
  ASSERT_TRUE(s.engine().DeleteSeriesRangeWithPredicate(itr, pred).ok());
  using B = std::tuple<std::vector<std::string>, int64_t, int64_t>;
  EXPECT_EQ(batches, (std::vector<B>{B{{"cpu,host=a"}, 0, 10},
                                     B{{"mem,host=a"}, 0, 20},
                                     B{{"cpu,host=b"}, 0, 10},
                                     B{{"mem,host=a"}, 0, 20}}));
  EXPECT_EQ(s.Read("cpu", "a"), DeleteShard::Expected(0, 0, 10));
  EXPECT_EQ(s.Read("mem", "a"), DeleteShard::Expected(2, 0, 20));
}

TEST(EngineDelete, BatchesEndOnceTheirKeysReach50MiB) {
  DeleteShard s;
  std::vector<size_t> sizes;
  s.engine().setDeleteBatchHook([&](const std::vector<std::string>& keys, int64_t, int64_t) {
    sizes.push_back(keys.size());
  });
  // Keys of just under 1 MiB: 50 stay below the limit, the 51st passes it.
  const size_t len = 1024 * 1024 - 64;
  listIterator itr;
  for (int i = 0; i < 60; ++i) {
    std::string key = fmt::format("cpu,host={:02d}", i);
    key += ",pad=" + std::string(len - key.size() - 5, 'x');
    ASSERT_EQ(key.size(), len);
    itr.Add(key);
  }
  ASSERT_TRUE(s.engine().DeleteSeriesRange(itr, 0, 10).ok());
  EXPECT_EQ(sizes, (std::vector<size_t>{51, 9}));
}

TEST(EngineDelete, OnlyTheTrueConditionIsAccepted) {
  DeleteShard s;
  s.Fill();
  {
    listIterator itr;
    itr.Add("cpu,host=a", *vornql::ParseExpr("true"));
    EXPECT_TRUE(s.engine().DeleteSeriesRange(itr, 0, 10).ok());
    EXPECT_EQ(s.Read("cpu", "a"), DeleteShard::Expected(0, 0, 10));
  }
  for (const char* cond : {"false", "v > 1", "host = 'a'"}) {
    listIterator itr;
    itr.Add("cpu,host=b");
    itr.Add("mem,host=a", *vornql::ParseExpr(cond));
    Error err = s.engine().DeleteSeriesRange(itr, 0, 100);
    EXPECT_EQ(err.message(), "fields not supported in WHERE clause during deletion") << cond;
    EXPECT_EQ(s.Read("mem", "a"), DeleteShard::Expected(2)) << cond;
  }
  EXPECT_EQ(s.engine().levelWorkers(), 0);
}

TEST(EngineDelete, AnEmptyIteratorStillRebuildsTheIndex) {
  tsm1::TempDir tmp;
  auto index = std::make_shared<::testing::NiceMock<MockIndex>>();
  EXPECT_CALL(*index, Rebuild()).Times(1);
  auto e = NewEngine(1, index, tmp.path() + "/db/rp/1", tmp.path() + "/wal", nullptr, TestOptions(false));
  ASSERT_TRUE(e->Open().ok());
  listIterator itr;
  EXPECT_TRUE(e->DeleteSeriesRange(itr, 0, 10).ok());
  EXPECT_EQ(e->levelWorkers(), 0);
  EXPECT_TRUE(e->Close().ok());
}

TEST_P(EngineDeleteOverIndex, AFailureAtEachStepIsReturnedAndEveryPauseEnds) {
  for (const char* step :
       {"tombstone", "wal", "mark", "drop-series", "drop-measurement", "save-fields", "series-file"}) {
    SCOPED_TRACE(step);
    DeleteShard s(GetParam());
    s.Fill();
    ASSERT_TRUE(s.engine().levelCompactionsRunning());
    s.engine().setDeleteFailpoint([&](std::string_view at) {
      return at == step ? Errorf("injected at {}", at) : Error();
    });
    Error err = s.engine().DeleteMeasurement("mem");
    EXPECT_EQ(err.message(), fmt::format("injected at {}", step));
    EXPECT_EQ(s.engine().levelWorkers(), 0);
    EXPECT_TRUE(s.engine().levelCompactionsRunning());
    // No snapshot hold is left behind.
    EXPECT_TRUE(s.engine().WriteSnapshot().ok());
    // Nothing is rolled back: the tombstones stay whatever failed after them.
    if (std::string_view(step) != "tombstone") {
      EXPECT_EQ(s.Read("mem", "a"), Points{});
    }
  }
}

TEST(EngineDelete, TombstonesReadBackFromTheFiles) {
  DeleteShard s;
  s.Fill();
  ASSERT_TRUE(s.Delete({"cpu,host=a"}, kMinInt, kMaxInt).ok());
  ASSERT_TRUE(s.Delete({"cpu,host=b"}, 10, 20).ok());

  // Both TSM files have a tombstone file; each records the delete of a,
  // and only one the delete of b (the snapshot file's value, at 45, is
  // outside [10, 20]).
  std::map<std::string, int> files;
  for (const auto& entry : fs::directory_iterator(s.shardDir())) {
    if (entry.path().extension() != ".tombstone") continue;
    Tombstoner ts(entry.path().string());
    ASSERT_TRUE(ts.Walk([&](const Tombstone& t) {
                    ++files[std::string(t.Key)];
                    return Error();
                  })
                    .ok());
    ++files["(files)"];
  }
  EXPECT_EQ(files, (std::map<std::string, int>{{"(files)", 2}, {"cpu,host=a#!~#v", 2}, {"cpu,host=b#!~#v", 1}}));

  // A reader opening a file afresh applies its tombstones: a is gone from
  // every index, b is left.
  for (const auto& f : *s.engine().FileStore->Files()) {
    auto file = OSFile::Open(f->Path());
    ASSERT_TRUE(file.has_value()) << file.error().message();
    auto r = NewTSMReader(std::move(*file));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE((*r)->Contains("cpu,host=a#!~#v")) << f->Path();
    EXPECT_TRUE((*r)->Contains("cpu,host=b#!~#v")) << f->Path();
    EXPECT_FALSE((*r)->Close());
  }
}

TEST(EngineDelete, ASnapshotBeingWrittenLandsBeforeTheDelete) {
  DeleteShard s;
  s.Write({5, 15}, {"cpu,host=a"});
  // The snapshot's values are out of the live cache and not yet in a file.
  s.rate().hold = true;
  std::thread snap([&] { EXPECT_TRUE(s.engine().WriteSnapshot().ok()); });
  s.rate().held.Wait();

  // The delete waits for the snapshot (the hook tells when), or, without
  // the hold, ends while the snapshot is still out.
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false, done = false;
  s.engine().setSnapshotHoldWaitHook([&] {
    std::lock_guard<std::mutex> lock(mu);
    waiting = true;
    cv.notify_all();
  });
  std::thread del([&] {
    EXPECT_TRUE(s.Delete({"cpu,host=a"}, 10, 20).ok());
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return waiting || done; });
    EXPECT_TRUE(waiting && !done);
  }
  s.rate().hold = false;
  s.rate().release.Fire();
  snap.join();
  del.join();
  EXPECT_EQ(s.Read("cpu", "a"), (Points{{5, 5}}));
}

// The files below dir with their sizes, sorted.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    out.push_back(fs::relative(entry.path(), dir).string() + " " + std::to_string(entry.file_size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A delete that runs when Close begins ends before Close returns: held in
// its first batch and let go once Close has begun, it still writes its WAL
// record. A delete that comes after Close is refused and changes no file.
TEST(EngineDelete, CloseWaitsForADeleteAndRefusesLaterOnes) {
  pool::Signal inBatch, release, closing;  // declared before the engine, which calls them
  DeleteShard s;
  s.Write({5, 15}, {"cpu,host=a"});
  s.engine().setDeleteBatchHook([&](const std::vector<std::string>&, int64_t, int64_t) {
    inBatch.Fire();
    release.Wait();
  });
  s.engine().setCloseWaitHook([&] { closing.Fire(); });
  Error delErr, closeErr;
  std::thread del([&] { delErr = s.Delete({"cpu,host=a"}, 10, 20); });
  inBatch.Wait();
  std::vector<std::string> shardAtClose, walAtClose;
  std::thread closer([&] {
    closeErr = s.engine().Close();
    shardAtClose = FilesBelow(s.shardDir());
    walAtClose = FilesBelow(s.engine().WAL->Path());
  });
  closing.Wait();
  release.Fire();
  closer.join();
  del.join();
  EXPECT_FALSE(closeErr);
  EXPECT_FALSE(delErr) << delErr.message();

  s.engine().setDeleteBatchHook(nullptr);
  s.engine().setCloseWaitHook(nullptr);
  EXPECT_EQ(s.Delete({"cpu,host=a"}, 1, 6), tsdb::ErrEngineClosed);
  EXPECT_EQ(FilesBelow(s.shardDir()), shardAtClose);
  EXPECT_EQ(FilesBelow(s.engine().WAL->Path()), walAtClose);
}

TEST(EngineDelete, ASnapshotKeptAfterAFailedWriteIsDeletedFromToo) {
  DeleteShard s;
  s.Write({5, 15}, {"cpu,host=a", "cpu,host=b"});
  s.observer().refuse = true;
  EXPECT_FALSE(s.engine().WriteSnapshot().ok());
  s.Write({25}, {"cpu,host=a"});
  ASSERT_TRUE(s.Delete({"cpu,host=a"}, 10, 30).ok());
  EXPECT_EQ(s.Read("cpu", "a"), (Points{{5, 5}}));

  s.observer().refuse = false;
  ASSERT_TRUE(s.engine().WriteSnapshot().ok());
  ASSERT_TRUE(s.engine().WriteSnapshot().ok());
  EXPECT_EQ(s.engine().Cache->Size(), 0u);
  EXPECT_EQ(s.Read("cpu", "a"), (Points{{5, 5}}));
  EXPECT_EQ(s.Read("cpu", "b"), (Points{{5, 105}, {15, 115}}));

  // A series whose only values sit in the kept snapshot is not dropped.
  DeleteShard k;
  k.Write({5}, {"cpu,host=a"});
  k.observer().refuse = true;
  EXPECT_FALSE(k.engine().WriteSnapshot().ok());
  ASSERT_TRUE(k.Delete({"cpu,host=a"}, 10, 30).ok());
  EXPECT_EQ(k.Has("cpu,host=a"), std::make_tuple(true, true, true));
}

TEST_P(EngineDeleteOverIndex, DeletesRaceWritesSnapshotsAndCompactions) {
  DeleteShard s(GetParam());
  s.Fill();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int64_t t = 100; !stop.load(); t += 10) s.Write({t}, {"cpu,host=b", "mem,host=a"});
  });
  std::thread snapshots([&] {
    while (!stop.load()) (void)s.engine().WriteSnapshot();
  });
  // Ticks of the background tasks: the compaction task plans and starts
  // compactions of the files the snapshots write.
  std::thread ticks([&] {
    while (!stop.load()) s.clock().Advance(std::chrono::seconds(1));
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(s.Delete({"cpu,host=a", "cpu,host=b"}, 0, 50 + i).ok());
  }
  stop = true;
  writer.join();
  snapshots.join();
  ticks.join();
  EXPECT_EQ(s.Read("cpu", "a"), Points{});
  // What the writer wrote is all there, and nothing of cpu,host=b older.
  const Points b = s.Read("cpu", "b");
  ASSERT_FALSE(b.empty());
  for (const auto& [t, v] : b) EXPECT_GE(t, 100);
  EXPECT_EQ(int64_t(b.size()), (b.back().first - 100) / 10 + 1);
  EXPECT_EQ(s.engine().levelWorkers(), 0);
}

}  // namespace
}  // namespace vorn::tsm1
