#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <snappy.h>

#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_test_util.h"
#include "tsdb/engine/tsm1/point_test_util.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"
#include "tsdb/engine/tsm1/wal_entry.h"
#include "tsdb/engine/tsm1/wal_segment.h"
#include "tsdb/engine/tsm1/wal_test_util.h"
#include "tsdb/errors.h"
#include "tsdb/index_set_shards_test_util.h"
#include "vornql/ast.h"
#include "vornql/parser.h"

namespace vorn::tsm1 {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using testutil::Points;

// An engine over a fresh shard, opened without background tasks, on a
// fake clock and a capturing logger; the series type check on when asked.
struct WriteFixture {
  explicit WriteFixture(bool typeCheck = false, bool wal = true, std::shared_ptr<tsdb::Index> idx = nullptr,
                        tsdb::SeriesFile* sfile = nullptr, bool trace = false)
      : index(idx ? std::move(idx) : mock) {
    tsdb::EngineOptions opt = TestOptions(wal);
    opt.Config.TraceLoggingEnabled = trace;
    if (typeCheck) ::setenv(seriesTypeCheckEnv, "1", 1);
    e = NewEngine(1, index, dir, walDir, sfile, opt);
    ::unsetenv(seriesTypeCheckEnv);
    e->WithClock(std::make_shared<FakeClock>());
    e->WithLogger(CaptureLogger(out));
    e->SetEnabled(false);
  }
  ~WriteFixture() {
    if (e) (void)e->Close();
  }
  void Open() { ASSERT_FALSE(e->Open()); }

  // Puts v into a new TSM file, past the point writes.
  void Flush(const std::map<std::string, Values>& v) {
    ASSERT_FALSE(e->Cache->WriteMulti(v));
    ASSERT_FALSE(e->WriteSnapshot());
  }
  Error Write(const std::vector<std::string>& lines) { return e->WritePoints(Points(lines)); }
  size_t Logged(const std::string& msg) { return LinesWith(out, msg).size(); }

  TempDir tmp;
  std::string dir = tmp.path() + "/data/db/rp/1";
  std::string walDir = tmp.path() + "/wal/db/rp/1";
  std::shared_ptr<NiceMock<MockIndex>> mock = std::make_shared<NiceMock<MockIndex>>();
  std::shared_ptr<tsdb::Index> index;
  // On the heap: see engine_test_util.h.
  std::unique_ptr<CaptureOutput> captured = std::make_unique<CaptureOutput>();
  CaptureOutput& out = *captured;
  std::shared_ptr<Engine> e;
};

// ---- Point writes ------------------------------------------------------------------

TEST(EngineWrite, FieldsBecomeTypedValuesInTheCacheAndTheWAL) {
  WriteFixture f;
  f.Open();
  auto points = std::make_shared<int64_t>(-1), values = std::make_shared<int64_t>(-1);
  const context::Context ctx = context::Context::Background()
                                   .WithValue(&tsdb::StatPointsWritten, points)
                                   .WithValue(&tsdb::StatValuesWritten, values);
  ASSERT_FALSE(f.e->WritePointsWithContext(
      ctx, Points({"cpu,host=a f=1.5,i=-2i,u=3u,b=true,s=\"x\" 10", "cpu,host=a f=0.5 5", "cpu,host=b time=1i 7"})));
  EXPECT_EQ(*points, 3);
  EXPECT_EQ(*values, 6);
  // Two values of one key share an entry, in point order (unsorted).
  auto entry = f.e->Cache->values("cpu,host=a#!~#f");
  ASSERT_NE(entry, nullptr);
  Values inOrder;
  entry->appendTo(inOrder);
  EXPECT_EQ(inOrder, (Values{NewFloatValue(10, 1.5), NewFloatValue(5, 0.5)}));
  EXPECT_EQ(f.e->Cache->Values("cpu,host=a#!~#i"), (Values{NewIntegerValue(10, -2)}));
  EXPECT_EQ(f.e->Cache->Values("cpu,host=a#!~#u"), (Values{NewUnsignedValue(10, 3)}));
  EXPECT_EQ(f.e->Cache->Values("cpu,host=a#!~#b"), (Values{NewBooleanValue(10, true)}));
  EXPECT_EQ(f.e->Cache->Values("cpu,host=a#!~#s"), (Values{NewStringValue(10, "x")}));
  // A field named "time" is no field.
  EXPECT_EQ(f.e->Cache->Count(), 5u);

  // Everything went to the WAL too: a new engine replays it.
  ASSERT_FALSE(f.e->Close());
  WriteFixture g;
  g.dir = f.dir;
  g.walDir = f.walDir;
  g.e = NewEngine(1, g.index, g.dir, g.walDir, nullptr, TestOptions());
  g.e->WithClock(std::make_shared<FakeClock>());
  g.e->SetEnabled(false);
  g.Open();
  EXPECT_EQ(g.e->Cache->Values("cpu,host=a#!~#f"), (Values{NewFloatValue(5, 0.5), NewFloatValue(10, 1.5)}));
  EXPECT_EQ(g.e->Cache->Count(), 5u);
}

TEST(EngineWrite, BadFieldsWriteNothing) {
  struct Case {
    std::string line, want;
  };
  const std::vector<Case> cases = {
      {"cpu,host=a v=! 3", "unknown field type for v: cpu,host=a v=! 3"},
      {"cpu,host=a v=abc 3", "invalid float abc"},
  };
  for (const Case& c : cases) {
    WriteFixture f;
    f.Open();
    auto points = std::make_shared<int64_t>(-1);
    const context::Context ctx = context::Context::Background().WithValue(&tsdb::StatPointsWritten, points);
    const int64_t walBytes = f.e->WAL->DiskSizeBytes();
    Error err = f.e->WritePointsWithContext(ctx, Points({"cpu,host=a ok=1 1", c.line}));
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(f.e->Cache->Size(), 0u) << c.line;
    EXPECT_EQ(*points, -1) << c.line;
    EXPECT_EQ(f.e->WAL->DiskSizeBytes(), walBytes) << c.line;
  }
}

TEST(EngineWrite, TheTypeCheckDropsConflictingFieldsAndWritesTheRest) {
  WriteFixture f(/*typeCheck=*/true);
  f.Open();
  ASSERT_TRUE(f.e->seriesTypeCheck());
  ASSERT_FALSE(f.Write({"cpu,host=a v=1i 1"}));

  auto points = std::make_shared<int64_t>(-1), values = std::make_shared<int64_t>(-1);
  const context::Context ctx = context::Context::Background()
                                   .WithValue(&tsdb::StatPointsWritten, points)
                                   .WithValue(&tsdb::StatValuesWritten, values);
  Error err = f.e->WritePointsWithContext(ctx, Points({"cpu,host=a v=2.5,w=1 2"}));
  EXPECT_EQ(err, tsdb::ErrFieldTypeConflict);
  EXPECT_EQ(err.message(), "field type conflict");
  EXPECT_EQ(*points, 1);
  EXPECT_EQ(*values, 1);
  EXPECT_EQ(f.e->Cache->Values("cpu,host=a#!~#v"), (Values{NewIntegerValue(1, 1)}));
  EXPECT_EQ(f.e->Cache->Values("cpu,host=a#!~#w"), (Values{NewFloatValue(2, 1)}));

  ASSERT_FALSE(f.Write({"cpu,host=a v=3i 3"}));
  EXPECT_EQ(f.e->Cache->Values("cpu,host=a#!~#v"), (Values{NewIntegerValue(1, 1), NewIntegerValue(3, 3)}));
}

TEST(EngineWrite, TheTypeCheckKnowsTheTypesOfTheFiles) {
  WriteFixture f(/*typeCheck=*/true);
  f.Open();
  f.Flush({{"cpu,host=a#!~#v", {NewFloatValue(1, 1)}}});
  EXPECT_EQ(f.Write({"cpu,host=a v=2i 2"}), tsdb::ErrFieldTypeConflict);
  EXPECT_EQ(f.Write({"cpu,host=a v=3i 3"}), tsdb::ErrFieldTypeConflict);  // the float is remembered
  EXPECT_FALSE(f.Write({"cpu,host=a v=4 4"}));
  EXPECT_EQ(f.e->Cache->Values("cpu,host=a#!~#v"), (Values{NewFloatValue(4, 4)}));
}

TEST(EngineWrite, WithoutTheTypeCheckTheCacheRefusesTheMismatch) {
  WriteFixture f;
  f.Open();
  ASSERT_FALSE(f.e->seriesTypeCheck());
  ASSERT_FALSE(f.Write({"cpu,host=a v=1i 1"}));
  const int64_t walBytes = f.e->WAL->DiskSizeBytes();
  auto points = std::make_shared<int64_t>(-1);
  const context::Context ctx = context::Context::Background().WithValue(&tsdb::StatPointsWritten, points);
  Error err = f.e->WritePointsWithContext(ctx, Points({"cpu,host=a v=2,w=1 2"}));
  EXPECT_EQ(err.message(), "field type conflict");
  EXPECT_EQ(*points, -1);
  EXPECT_EQ(f.e->Cache->Values("cpu,host=a#!~#v"), (Values{NewIntegerValue(1, 1)}));
  EXPECT_EQ(f.e->Cache->Values("cpu,host=a#!~#w"), (Values{NewFloatValue(2, 1)}));
  EXPECT_EQ(f.e->WAL->DiskSizeBytes(), walBytes);  // the WAL was not written
}

// A write is answered only once its WAL frame is in the file and synced:
// the sync sees the frame, and a failed sync fails the write.
TEST(EngineWrite, AWriteIsAnsweredAfterItsWALFrameIsSynced) {
  // Declared before the engine, whose Close syncs too.
  std::vector<int64_t> synced;  // the segment's size at each sync
  bool fail = false;
  WriteFixture f;
  f.e->WAL->SetSyncFunc([&](SegmentFile& file) -> Error {
    Result<int64_t> size = file.Size();
    synced.push_back(size ? *size : -1);
    if (fail) return NewError("disk on fire");
    return file.Sync();
  });
  f.Open();
  ASSERT_FALSE(f.Write({"cpu,host=a v=1 1"}));
  ASSERT_EQ(synced.size(), 1u);
  const int64_t first = f.e->WAL->DiskSizeBytes();
  EXPECT_GT(first, 0);
  EXPECT_EQ(synced[0], first);

  fail = true;
  Error err = f.Write({"cpu,host=a v=2 2"});
  EXPECT_EQ(err.message(), "disk on fire");
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_GT(synced[1], first);
}

// A write that Close waits for is done with the engine when Close goes on,
// so the owner may delete the engine as soon as Close returns. The write is
// held in its WAL fsync while Close starts; a use of the engine by the
// write after it let the lock go races with the deletion, which the thread
// sanitizer reports.
TEST(EngineWrite, AWriteThatCloseWaitsForIsDoneWithTheEngine) {
  pool::Signal syncing, release;  // declared before the engine, which syncs with them
  std::atomic<bool> first{true};
  WriteFixture f;
  f.e->WAL->SetSyncFunc([&](SegmentFile& file) -> Error {
    if (first.exchange(false)) {
      syncing.Fire();
      release.Wait();
    }
    return file.Sync();
  });
  f.Open();
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; i++) lines.push_back("cpu,host=h" + std::to_string(i) + " v=1 1");
  const auto points = Points(lines);
  Engine* e = f.e.get();
  Error writeErr, closeErr;
  std::thread writer([&] { writeErr = e->WritePoints(points); });
  syncing.Wait();
  std::thread owner([&] {
    closeErr = f.e->Close();
    f.e.reset();  // the only reference: the engine is deleted here
  });
  release.Fire();
  owner.join();
  writer.join();
  EXPECT_FALSE(writeErr);
  EXPECT_FALSE(closeErr);
}

// The payloads of the write frames of a WAL segment, decompressed.
std::vector<std::string> WritePayloads(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  std::vector<std::string> out;
  for (size_t pos = 0; pos + kWALFrameHeaderSize <= bytes.size();) {
    const auto* h = reinterpret_cast<const uint8_t*>(bytes.data() + pos);
    const size_t len = (size_t(h[1]) << 24) | (size_t(h[2]) << 16) | (size_t(h[3]) << 8) | size_t(h[4]);
    if (len > bytes.size() - pos - kWALFrameHeaderSize) {
      ADD_FAILURE() << path << ": frame at " << pos << " runs past the end";
      break;
    }
    std::string payload;
    EXPECT_TRUE(snappy::Uncompress(bytes.data() + pos + kWALFrameHeaderSize, len, &payload)) << pos;
    if (h[0] == WriteWALEntryType) out.push_back(std::move(payload));
    pos += kWALFrameHeaderSize + len;
  }
  return out;
}

// Random batches of points of every field type, a series' fields mostly
// keeping their type: each written batch makes one frame whose payload is
// the encoding of a WriteWALEntry of the batch's values gathered in an
// ordered map; a batch that the cache refuses in part (a key whose values
// are of two kinds, or of a kind other than the cached one) adds no frame,
// and its other keys are cached; the cache ends up with every value taken.
TEST(EngineWrite, EachBatchIsTheWALEntryOfItsValuesByKey) {
  WriteFixture f;
  f.Open();
  std::mt19937 rng(11);
  const char* fields[] = {"f", "i", "u", "b", "s"};
  std::vector<std::string> want;
  std::map<std::string, Values> cached;
  std::map<std::string, size_t> kinds;  // the variant index of each cached key
  int conflicts = 0;
  for (int batch = 0; batch < 60; batch++) {
    std::vector<std::string> lines;
    std::map<std::string, Values> values;
    const int n = 1 + int(rng() % 60);
    for (int i = 0; i < n; i++) {
      const std::string series = "cpu,host=h" + std::to_string(rng() % 30);
      const int64_t t = int64_t(batch) * 1000 + int64_t(rng() % 50);
      std::string line = series + " ";
      const int nf = 1 + int(rng() % 3);
      for (int k = 0; k < nf; k++) {
        const int field = int(rng() % 5);
        // Once in a while a field comes as another type than its own.
        const int typ = rng() % 100 == 0 ? (field + 1) % 5 : field;
        const int64_t x = int64_t(rng() % 1000);
        std::string text;
        Value v;
        switch (typ) {
          case 0: text = std::to_string(x) + ".5", v = NewFloatValue(t, double(x) + 0.5); break;
          case 1: text = std::to_string(x - 500) + "i", v = NewIntegerValue(t, x - 500); break;
          case 2: text = std::to_string(x) + "u", v = NewUnsignedValue(t, uint64_t(x)); break;
          case 3: text = x % 2 ? "true" : "false", v = NewBooleanValue(t, x % 2 == 1); break;
          default:
            text = "\"" + std::string(size_t(x % 9), 'z') + "\"";
            v = NewStringValue(t, std::string(size_t(x % 9), 'z'));
        }
        line += std::string(k ? "," : "") + fields[field] + "=" + text;
        values[series + "#!~#" + fields[field]].push_back(v);
      }
      lines.push_back(line + " " + std::to_string(t));
    }
    bool conflict = false;
    for (const auto& [key, list] : values) {
      const size_t kind = kinds.count(key) ? kinds[key] : list.front().variant().index();
      if (!std::all_of(list.begin(), list.end(), [&](const Value& v) { return v.variant().index() == kind; })) {
        conflict = true;
        continue;
      }
      kinds[key] = kind;
      cached[key].insert(cached[key].end(), list.begin(), list.end());
    }
    Error err = f.Write(lines);
    if (conflict) {
      conflicts++;
      EXPECT_EQ(err, tsdb::ErrFieldTypeConflict) << "batch " << batch;
      continue;
    }
    ASSERT_FALSE(err) << "batch " << batch << ": " << err.message();
    Result<std::string> payload = WriteWALEntry(values).MarshalBinary();
    ASSERT_TRUE(payload.has_value());
    want.push_back(*payload);
  }
  EXPECT_GT(conflicts, 0);
  EXPECT_EQ(WritePayloads(f.walDir + "/_00001.wal"), want);
  for (auto& [key, list] : cached) {
    Deduplicate(list);
    EXPECT_EQ(f.e->Cache->Values(key), list) << key;
  }
}

TEST(EngineWrite, WriteToIsNotImplemented) {
  WriteFixture f;
  // Nothing may reach the output.
  struct refuse : tar::Output {
    Error Write(std::string_view) override {
      ADD_FAILURE() << "written";
      return Error();
    }
  } out;
  auto r = f.e->WriteTo(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "not implemented");
}

// ---- Stored types ---------------------------------------------------------------------

TEST(EngineType, TheCacheAnswersBeforeTheFiles) {
  WriteFixture f;
  f.Open();
  f.Flush({{"f", {NewFloatValue(1, 1)}},
           {"i", {NewIntegerValue(1, 1)}},
           {"b", {NewBooleanValue(1, true)}},
           {"s", {NewStringValue(1, "x")}},
           {"u", {NewUnsignedValue(1, 1)}}});
  const std::vector<std::pair<std::string, models::FieldType>> want = {
      {"f", models::Float}, {"i", models::Integer}, {"b", models::Boolean},
      {"s", models::String}, {"u", models::Unsigned}};
  for (const auto& [key, typ] : want) {
    auto t = f.e->Type(key);
    ASSERT_TRUE(t.has_value()) << key;
    EXPECT_EQ(*t, typ) << key;
  }
  ASSERT_FALSE(f.e->Cache->WriteMulti({{"f", {NewIntegerValue(2, 2)}}}));
  EXPECT_EQ(f.e->Type("f").value(), models::Integer);
  auto missing = f.e->Type("none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "unknown type for [110 111 110 101]");
}

// Changes the block type recorded in the index of the TSM file for key.
void SetIndexBlockType(const std::string& path, const std::string& key, uint8_t typ) {
  std::string b = testutil::ReadFile(path);
  const size_t at = b.rfind(key);
  ASSERT_NE(at, std::string::npos);
  b[at + key.size()] = char(typ);
  testutil::WriteFile(path, b);
}

// ---- Cost estimates --------------------------------------------------------------------

// A shard whose index is the index-set tests' small index, with cpu series
// host=a and host=b.
struct CostFixture {
  CostFixture()
      : f(false, true, std::shared_ptr<tsdb::Index>(std::shared_ptr<tsdb::Index>(), &shards.Index(0)),
          &shards.File()) {
    shards.Add("cpu", "host=a");
    shards.Add("cpu", "host=b");
    shards.Index(0).type = "inmem";
    f.Open();
  }

  query::IteratorCost Cost(const std::string& m, query::IteratorOptions opt) {
    auto c = f.e->IteratorCost(m, opt);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.value_or(query::IteratorCost{});
  }

  tsdb::testutil::Shards shards{1};
  WriteFixture f;
};

query::IteratorOptions Range(int64_t min, int64_t max) {
  query::IteratorOptions opt;
  opt.StartTime = min;
  opt.EndTime = max;
  return opt;
}

TEST(EngineCost, CountsSeriesCachedValuesAndBlocks) {
  CostFixture c;
  c.f.Flush({{"cpu,host=a#!~#v", {NewFloatValue(1, 1), NewFloatValue(2, 2)}}});
  ASSERT_FALSE(c.f.Write({"cpu,host=a v=10 10", "cpu,host=a v=20 20", "cpu,host=a v=30 30", "cpu,host=b w=15 15"}));

  EXPECT_EQ(c.Cost("mem", Range(0, 100)), query::IteratorCost{});  // unknown: all zeros

  query::IteratorOptions opt = Range(10, 20);  // both ends count
  opt.Expr = std::make_shared<vornql::VarRef>("v");
  EXPECT_EQ(c.Cost("cpu", opt), (query::IteratorCost{1, 2, 2, 0, 0, 0}));
  opt.Aux = {vornql::VarRef("v")};  // read and auxiliary: counted twice
  EXPECT_EQ(c.Cost("cpu", opt), (query::IteratorCost{1, 2, 4, 0, 0, 0}));

  // A call's first argument is read; without arguments only the auxiliary
  // and filter fields count.
  opt = Range(0, 100);
  opt.Expr = std::make_shared<vornql::Call>("count", std::vector<vornql::ExprPtr>{std::make_shared<vornql::VarRef>("v")});
  const query::IteratorCost files = c.f.e->FileStore->Cost("cpu,host=a#!~#v", 0, 100);
  ASSERT_EQ(files.NumFiles, 1);
  ASSERT_EQ(files.BlocksRead, 1);
  EXPECT_EQ(c.Cost("cpu", opt), (query::IteratorCost{1, 2, 3, 1, 1, files.BlockSize}));
  opt.Expr = std::make_shared<vornql::Call>("count");
  opt.Aux = {vornql::VarRef("w")};
  EXPECT_EQ(c.Cost("cpu", opt), (query::IteratorCost{1, 2, 1, 0, 0, 0}));
}

TEST(EngineCost, FilterFieldsCountAndAKnownMeasurementWithoutSeriesCostsOneShard) {
  CostFixture c;
  ASSERT_FALSE(c.f.Write({"cpu,host=a v=10,w=1 10"}));
  query::IteratorOptions opt = Range(0, 100);
  opt.Condition = vornql::ParseExpr("host = 'a' AND w > 0").value();
  EXPECT_EQ(c.Cost("cpu", opt), (query::IteratorCost{1, 1, 1, 0, 0, 0}));

  c.shards.Delete(c.shards.Add("gpu", "host=z"));  // gone from the series file: no tag set holds it
  EXPECT_EQ(c.Cost("gpu", Range(0, 100)), (query::IteratorCost{1, 0, 0, 0, 0, 0}));
}

TEST(EngineCost, IndexFailuresAreReturned) {
  WriteFixture f;
  f.Open();
  EXPECT_CALL(*f.mock, MeasurementExists(_)).WillOnce(Return(Fail(Errorf("index down"))));
  auto c = f.e->IteratorCost("cpu", query::IteratorOptions{});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "index down");
}

// ---- Metadata load ---------------------------------------------------------------------

// Keys "m,k=<i>#!~#v" for i in [from, to), float values.
std::map<std::string, Values> Keys(int from, int to) {
  std::map<std::string, Values> m;
  for (int i = from; i < to; i++) m["m,k=" + std::to_string(i) + "#!~#v"] = {NewFloatValue(1, 1)};
  return m;
}

// Records the sizes of the batches that reach the index.
struct Recorder {
  explicit Recorder(MockIndex& idx, const std::string& type) {
    ON_CALL(idx, Type()).WillByDefault(Return(type));
    auto record = [this](std::span<const std::string_view> keys, std::span<const std::string_view> names,
                         std::span<const models::Tags> tags) {
      EXPECT_EQ(keys.size(), names.size());
      EXPECT_EQ(keys.size(), tags.size());
      sizes.push_back(keys.size());
      if (!keys.empty()) first.emplace_back(std::string(keys[0]) + " " + std::string(names[0]) + " " + tags[0].String());
      return Error();
    };
    ON_CALL(idx, InitializeSeries(_, _, _)).WillByDefault([this, record](auto k, auto n, auto t) {
      inits++;
      return record(k, n, t);
    });
    ON_CALL(idx, CreateSeriesListIfNotExists(_, _, _)).WillByDefault([this, record](auto k, auto n, auto t) {
      creates++;
      return record(k, n, t);
    });
  }
  std::vector<size_t> sizes;
  std::vector<std::string> first;
  int inits = 0, creates = 0;
};

TEST(EngineMetadata, KeysReachTheIndexInBatchesOf10000) {
  WriteFixture f(false, true, nullptr, nullptr, /*trace=*/true);
  Recorder rec(*f.mock, "inmem");
  f.Open();
  f.Flush(Keys(0, 25000));
  ASSERT_FALSE(f.e->Cache->WriteMulti(Keys(30000, 30003)));
  ASSERT_FALSE(f.e->LoadMetadataIndex(7, f.mock.get()));
  EXPECT_EQ(rec.sizes, (std::vector<size_t>{10000, 10000, 5000, 3}));
  EXPECT_EQ(rec.inits, 4);
  EXPECT_EQ(rec.creates, 0);
  EXPECT_EQ(rec.first[0], "m,k=0 m [{k 0}]");
  auto loaded = LinesWith(f.out, "Meta data index for shard loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_NE(loaded[0].find(" id=7"), std::string::npos) << loaded[0];
  EXPECT_NE(loaded[0].find(" duration="), std::string::npos) << loaded[0];
  EXPECT_EQ(f.e->MeasurementFieldSet()->Fields("m")->Field("v")->Type, vornql::DataType::Float);
  EXPECT_TRUE(fs::exists(f.dir + "/fields.idx"));
}

TEST(EngineMetadata, ExactlyOneFullBatchAndADiskIndex) {
  WriteFixture f;
  Recorder rec(*f.mock, "tsi1");
  f.Open();
  f.Flush(Keys(0, 10000));
  ASSERT_FALSE(f.e->LoadMetadataIndex(1, f.mock.get()));
  EXPECT_EQ(rec.sizes, std::vector<size_t>{10000});
  EXPECT_EQ(rec.creates, 1);
  EXPECT_EQ(rec.inits, 0);
  EXPECT_EQ(f.Logged("Meta data index for shard loaded"), 0u);  // trace logging is off
}

TEST(EngineMetadata, ADiskIndexWithFieldsNeedsNothing) {
  WriteFixture f;
  Recorder rec(*f.mock, "tsi1");
  fs::create_directories(f.dir);
  {
    tsdb::MeasurementFieldSet fields(f.dir + "/fields.idx");
    ASSERT_FALSE(fields.CreateFieldsIfNotExists("m")->CreateFieldIfNotExists("v", vornql::DataType::Float));
    ASSERT_FALSE(fields.Save());
  }
  const std::string before = testutil::ReadFile(f.dir + "/fields.idx");
  const auto mtime = fs::last_write_time(f.dir + "/fields.idx");
  f.Open();
  ASSERT_FALSE(f.e->Cache->WriteMulti(Keys(0, 3)));
  ASSERT_FALSE(f.e->LoadMetadataIndex(1, f.mock.get()));
  EXPECT_TRUE(rec.sizes.empty());
  EXPECT_TRUE(LoggedMessages(f.out).empty());
  EXPECT_EQ(testutil::ReadFile(f.dir + "/fields.idx"), before);
  EXPECT_EQ(fs::last_write_time(f.dir + "/fields.idx"), mtime);
}

// Saving an empty field set removes "fields.idx": here a damaged one,
// which opening set aside for an empty set.
TEST(EngineMetadata, AnEmptyShardStillSaves) {
  WriteFixture f;
  Recorder rec(*f.mock, "tsi1");
  fs::create_directories(f.dir);
  testutil::WriteFile(f.dir + "/fields.idx", "damaged");
  f.Open();
  ASSERT_TRUE(fs::exists(f.dir + "/fields.idx"));
  ASSERT_FALSE(f.e->LoadMetadataIndex(1, f.mock.get()));
  EXPECT_TRUE(rec.sizes.empty());
  EXPECT_FALSE(fs::exists(f.dir + "/fields.idx"));
}

TEST(EngineMetadata, BadTypesStopTheLoadUnsaved) {
  for (const std::string which : {"block type", "conflict"}) {
    WriteFixture f;
    Recorder rec(*f.mock, "inmem");
    f.Open();
    f.Flush({{"m,k=1#!~#v", {NewFloatValue(1, 1)}}});
    std::string want;
    if (which == "block type") {
      const std::string path = f.e->FileStore->Files()->front()->Path();
      ASSERT_FALSE(f.e->Close());
      SetIndexBlockType(path, "m,k=1#!~#v", 5);
      f.e = NewEngine(1, f.index, f.dir, f.walDir, nullptr, TestOptions());
      f.e->WithClock(std::make_shared<FakeClock>());
      f.e->SetEnabled(false);
      f.Open();
      want = "unknown block type: 5";
      // The stored type of that key is no field type either.
      auto t = f.e->Type("m,k=1#!~#v");
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error(), tsdb::ErrUnknownFieldType);
    } else if (which == "conflict") {
      f.Flush({{"m,k=2#!~#v", {NewIntegerValue(1, 1)}}});
      want = "field type conflict";
    }
    Error err = f.e->LoadMetadataIndex(1, f.mock.get());
    EXPECT_EQ(err.message(), want) << which;
    EXPECT_TRUE(rec.sizes.empty()) << which;
    EXPECT_FALSE(fs::exists(f.dir + "/fields.idx")) << which;
  }
}

// ---- Many writers -----------------------------------------------------------------------

// Writers, snapshots and compactions at tiny thresholds all at once: every
// value of an acknowledged write reads back afterwards.
TEST(EngineConcurrency, EveryAcknowledgedValueReadsBack) {
  WriteFixture f;
  auto clock = std::make_shared<FakeClock>();
  f.e->WithClock(clock);
  f.e->SetEnabled(true);
  f.Open();
  clock->WaitForTickers(2);
  f.e->CacheFlushMemorySizeThreshold = 1;

  constexpr int kWriters = 4, kBatches = 30;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int b = 0; b < kBatches; b++) {
        const int64_t t = b * kWriters + w;
        if (f.Write({"cpu,host=" + std::to_string(w) + " v=" + std::to_string(t) + "i " + std::to_string(t)})) {
          failures++;
        }
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done.load()) clock->Advance(std::chrono::seconds(1));
  });
  for (auto& t : writers) t.join();
  done = true;
  ticker.join();
  f.e->SetCompactionsEnabled(false);
  EXPECT_EQ(failures.load(), 0);

  for (int w = 0; w < kWriters; w++) {
    const std::string key = "cpu,host=" + std::to_string(w) + "#!~#v";
    std::map<int64_t, Value> got;
    for (const auto& file : *f.e->FileStore->Files()) {
      for (const IndexEntry& ie : file->Entries(key)) {
        Values v;
        ASSERT_FALSE(file->ReadAt(ie, &v));
        for (const Value& x : v) got[x.UnixNano()] = x;
      }
    }
    for (const Value& x : f.e->Cache->Values(key)) got[x.UnixNano()] = x;
    for (int b = 0; b < kBatches; b++) {
      const int64_t t = b * kWriters + w;
      ASSERT_EQ(got.count(t), 1u) << key << " at " << t;
      EXPECT_EQ(got[t], Value(NewIntegerValue(t, t)));
    }
  }
}

}  // namespace
}  // namespace vorn::tsm1
