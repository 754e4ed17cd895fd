#include "tsdb/index/tsi1/log_file.h"

#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/file/file.h"
#include "tsdb/index/tsi1/block_test_util.h"
#include "tsdb/index/tsi1/encoding.h"
#include "tsdb/index/tsi1/index_file.h"
#include "tsdb/index/tsi1/log_file_test_util.h"
#include "tsdb/series_file.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsi1 {
namespace {

using models::Tag;
using models::Tags;
using testutil::DecodeLog;
using tsdb::testutil::FileSizeLimit;
using tsdb::testutil::ReadFile;
using tsdb::testutil::TempDir;
using tsdb::testutil::WriteFile;

// One series of a batch, with the bytes its views point into.
struct Series {
  std::string name;
  std::vector<std::pair<std::string, std::string>> tags;
};

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sfile = std::make_unique<tsdb::SeriesFile>(dir.Join("_series"));
    ASSERT_TRUE(sfile->Open().ok());
  }
  void TearDown() override {
    log.reset();
    ASSERT_TRUE(sfile->Close().ok());
  }

  std::unique_ptr<LogFile> Open(bool nosync = false, int bufferSize = 0) {
    auto l = std::make_unique<LogFile>(sfile.get(), path);
    l->SetNoSync(nosync);
    l->SetBufferSize(bufferSize);
    Error err = l->Open();
    EXPECT_TRUE(err.ok()) << err.message();
    return l;
  }
  void Reopen(bool nosync = false, int bufferSize = 0) {
    if (log) log->Close();
    log = Open(nosync, bufferSize);
  }

  // Adds series through the log with the partition's set `held`.
  Result<std::vector<uint64_t>> Add(const std::vector<Series>& batch, tsdb::SeriesIDSet* held = nullptr) {
    std::vector<std::string_view> names;
    std::vector<Tags> tags;
    for (const Series& s : batch) {
      names.push_back(s.name);
      Tags t;
      for (const auto& [k, v] : s.tags) t.push_back(Tag{std::string_view(k), std::string_view(v)});
      tags.push_back(std::move(t));
    }
    return log->AddSeriesList(held ? held : &partitionSet, names, tags);
  }
  std::vector<uint64_t> MustAdd(const std::vector<Series>& batch, tsdb::SeriesIDSet* held = nullptr) {
    auto ids = Add(batch, held);
    EXPECT_TRUE(ids.has_value()) << ids.error().message();
    return ids ? *ids : std::vector<uint64_t>{};
  }

  TempDir dir;
  std::string path = dir.Join("L0-00000007.tsl");
  std::unique_ptr<tsdb::SeriesFile> sfile;
  std::unique_ptr<LogFile> log;
  tsdb::SeriesIDSet partitionSet;
};

std::string Mark(bool deleted) { return deleted ? "!" : ""; }

// A missing iterator and an empty one print alike: log files give none
// where index files give an empty one.
std::string IDs(tsdb::SeriesIDIterator* itr) {
  if (!itr) return "[]";
  std::string out;
  for (;;) {
    auto e = itr->Next();
    if (!e || e->SeriesID == 0) break;
    out += (out.empty() ? "" : ",") + std::to_string(e->SeriesID);
  }
  return "[" + out + "]";
}

std::string IDs(const std::shared_ptr<tsdb::SeriesIDSet>& s) {
  if (!s) return "-";
  return s->String();
}

// A sorted text dump of what a file answers: measurements with their marks
// and IDs, tag keys, values with marks and IDs, and both series sets.
std::string DumpFile(const File& l) {
  std::string out;
  auto mitr = l.MeasurementIterator();
  while (const MeasurementElem* m = mitr->Next()) {
    const std::string name(m->Name());
    out += fmt::format("{}{} {}\n", name, Mark(m->Deleted()), IDs(l.MeasurementSeriesIDIterator(name).get()));
    auto kitr = l.TagKeyIterator(name);
    while (const TagKeyElem* k = kitr->Next()) {
      const std::string key(k->Key());
      auto all = l.TagKeySeriesIDIterator(name, key);
      out += fmt::format("  {}{} {}\n", key, Mark(k->Deleted()), IDs(all ? all->get() : nullptr));
      auto vitr = k->TagValueIterator();
      while (const TagValueElem* v = vitr->Next()) {
        const std::string value(v->Value());
        auto ss = l.TagValueSeriesIDSet(name, key, value);
        out += fmt::format("    {}{} {}\n", value, Mark(v->Deleted()), IDs(ss ? *ss : nullptr));
      }
    }
  }
  out += "series " + IDs(*l.SeriesIDSet()) + " tombstones " + IDs(*l.TombstoneSeriesIDSet()) + "\n";
  return out;
}

// DumpFile with the log's counts.
std::string Dump(const LogFile& l) {
  std::string out = DumpFile(l);
  const size_t series = out.rfind("series ");
  return out.insert(series, fmt::format("counts {} {} {} {}\n", l.MeasurementN(), l.TagKeyN(), l.TagValueN(),
                                        l.SeriesN()));
}

TEST_F(LogFileTest, AddCloseReopenGivesTheSameModel) {
  log = Open();
  auto ids = MustAdd({{"cpu", {{"host", "a"}, {"region", "west"}}},
                      {"cpu", {{"host", "b"}}},
                      {"mem", {{"host", "a"}}},
                      {"cpu", {{"host", "a"}, {"region", "west"}}}});
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_NE(ids[0], 0u);
  EXPECT_EQ(ids[3], 0u);  // the same series again in one batch
  ASSERT_TRUE(log->DeleteTagValue("cpu", "host", "b").ok());
  ASSERT_TRUE(log->DeleteTagKey("mem", "host").ok());
  const std::string before = Dump(*log);
  const auto [lo, hi] = std::minmax(ids[0], ids[1]);
  EXPECT_EQ(before, fmt::format("cpu [{3},{4}]\n"
                                "  host [{3},{4}]\n"
                                "    a {{{0}}}\n"
                                "    b! {{{1}}}\n"
                                "  region [{0}]\n"
                                "    west {{{0}}}\n"
                                "mem [{2}]\n"
                                "  host! [{2}]\n"
                                "    a {{{2}}}\n"
                                "counts 2 3 4 3\n"
                                "series {5} tombstones {{}}\n",
                                ids[0], ids[1], ids[2], lo, hi, tsdb::NewSeriesIDSet({ids[0], ids[1], ids[2]})->String()));
  EXPECT_EQ(DecodeLog(ReadFile(path)),
            (std::vector<std::string>{fmt::format("0/{}///", ids[0]), fmt::format("0/{}///", ids[1]),
                                      fmt::format("0/{}///", ids[2]), "8/0/cpu/host/b", "4/0/mem/host/"}));
  Reopen();
  EXPECT_EQ(Dump(*log), before);
  EXPECT_EQ(log->ID(), 7);
  EXPECT_EQ(log->Level(), 0);
  EXPECT_EQ(log->Filter(), nullptr);
  EXPECT_EQ(log->Size(), int64_t(ReadFile(path).size()));
}

TEST_F(LogFileTest, AKnownBatchWritesNothing) {
  log = Open();
  auto ids = MustAdd({{"cpu", {{"host", "a"}}}, {"cpu", {{"host", "b"}}}});
  const std::string bytes = ReadFile(path);
  const int64_t size = log->Size();
  auto again = MustAdd({{"cpu", {{"host", "b"}}}, {"cpu", {{"host", "a"}}}});
  EXPECT_EQ(again, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(ReadFile(path), bytes);
  EXPECT_EQ(log->Size(), size);
  // The partition's set is what decides: a fresh set logs them again.
  tsdb::SeriesIDSet fresh;
  auto relogged = MustAdd({{"cpu", {{"host", "a"}}}}, &fresh);
  EXPECT_EQ(relogged, std::vector<uint64_t>{ids[0]});
}

TEST_F(LogFileTest, TombstonesAndNewSeries) {
  log = Open();
  auto ids = MustAdd({{"cpu", {{"host", "a"}}}, {"cpu", {{"host", "b"}, {"rack", "1"}}}});
  // A measurement tombstone drops the tag records; a new series revives the
  // measurement with only its own tags.
  ASSERT_TRUE(log->DeleteMeasurement("cpu").ok());
  EXPECT_TRUE(log->Measurement("cpu")->Deleted());
  EXPECT_EQ(log->TagKeyN(), 0u);
  EXPECT_EQ(log->MeasurementSeriesIDIterator("cpu"), nullptr);
  auto more = MustAdd({{"cpu", {{"host", "c"}}}});
  EXPECT_FALSE(log->Measurement("cpu")->Deleted());
  EXPECT_EQ(Dump(*log).substr(0, Dump(*log).find("counts")),
            fmt::format("cpu [{0}]\n  host [{0}]\n    c {{{0}}}\n", more[0]));

  // A tag key snapshot keeps the values it had when it was taken.
  auto snapshot = log->TagKey("cpu", "host");
  MustAdd({{"cpu", {{"host", "x"}}}});
  std::vector<std::string> seen;
  auto vitr = snapshot->TagValueIterator();
  while (const TagValueElem* e = vitr->Next()) seen.emplace_back(e->Value());
  EXPECT_EQ(seen, std::vector<std::string>{"c"});

  // Tag value and tag key tombstones keep their marks under new series.
  ASSERT_TRUE(log->DeleteTagValue("cpu", "host", "d").ok());
  ASSERT_TRUE(log->DeleteTagKey("cpu", "zone").ok());
  auto d = MustAdd({{"cpu", {{"host", "d"}, {"zone", "z"}}}});
  auto v = log->TagValue("cpu", "host", "d");
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->Deleted());
  EXPECT_EQ((*log->TagValueSeriesIDSet("cpu", "host", "d"))->Slice(), d);
  EXPECT_TRUE(log->TagKey("cpu", "zone")->Deleted());
  (void)ids;
}

TEST_F(LogFileTest, SeriesRemovals) {
  log = Open();
  auto ids = MustAdd({{"cpu", {{"host", "a"}}}, {"cpu", {{"host", "b"}}}, {"mem", {{"host", "a"}}}});
  // A removal of a known series changes only what exists and keeps marks.
  ASSERT_TRUE(log->DeleteMeasurement("mem").ok());
  ASSERT_TRUE(log->DeleteSeriesID(ids[2]).ok());
  EXPECT_TRUE(log->Measurement("mem")->Deleted());
  EXPECT_EQ(log->TagKeyIterator("mem")->Next(), nullptr);

  // All of a measurement's series removed: counted, found, but no series.
  ASSERT_TRUE(log->DeleteSeriesIDList(std::vector<uint64_t>{ids[0], ids[1]}).ok());
  EXPECT_EQ(log->MeasurementN(), 2u);
  ASSERT_NE(log->Measurement("cpu"), nullptr);
  EXPECT_FALSE(log->Measurement("cpu")->Deleted());
  EXPECT_EQ(log->MeasurementSeriesIDIterator("cpu"), nullptr);
  EXPECT_FALSE(log->MeasurementHasSeries(*tsdb::NewSeriesIDSet(ids), "cpu"));
  // A key whose values hold no series has no series iterator, and no error.
  auto none = log->TagKeySeriesIDIterator("cpu", "host");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(*log->TagValueSeriesIDSet("cpu", "host", "a"), nullptr);
  EXPECT_EQ((*log->TombstoneSeriesIDSet())->Slice(), tsdb::NewSeriesIDSet(ids)->Slice());
  EXPECT_EQ((*log->SeriesIDSet())->Cardinality(), 0u);

  // An ID the series file does not know is logged and changes nothing.
  const std::string before = Dump(*log);
  const size_t entries = DecodeLog(ReadFile(path)).size();
  ASSERT_TRUE(log->DeleteSeriesID(987654).ok());
  EXPECT_EQ(Dump(*log), before);
  EXPECT_EQ(DecodeLog(ReadFile(path)).size(), entries + 1);

  // Re-adding clears the tombstone.
  tsdb::SeriesIDSet fresh;
  MustAdd({{"cpu", {{"host", "a"}}}}, &fresh);
  EXPECT_EQ((*log->TombstoneSeriesIDSet())->Slice(), tsdb::NewSeriesIDSet({ids[1], ids[2]})->Slice());
  const std::string d = Dump(*log);
  Reopen();
  EXPECT_EQ(Dump(*log), d);
}

TEST_F(LogFileTest, ARemovalRevivesNoDroppedName) {
  log = Open();
  auto ids = MustAdd({{"cpu", {{"host", "a"}}}});
  ASSERT_TRUE(log->DeleteMeasurement("cpu").ok());
  ASSERT_TRUE(log->DeleteSeriesID(ids[0]).ok());
  EXPECT_TRUE(log->Measurement("cpu")->Deleted());
  // Nor does it make records for a series the log never held, though the
  // series file knows it: only the tombstone set takes its ID.
  std::vector<std::string_view> names{"elsewhere"};
  std::vector<Tags> tags{Tags{Tag{"host", "z"}}};
  auto other = sfile->CreateSeriesListIfNotExists(names, tags);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(log->DeleteSeriesID((*other)[0]).ok());
  EXPECT_EQ(log->MeasurementNames(), std::vector<std::string_view>{"cpu"});
  EXPECT_TRUE((*log->TombstoneSeriesIDSet())->Contains((*other)[0]));
}

TEST_F(LogFileTest, EmptyTagValuesAreSkipped) {
  log = Open();
  auto ids = MustAdd({{"cpu", {{"host", ""}, {"region", "west"}}}});
  EXPECT_EQ(log->TagKey("cpu", "host"), nullptr);
  EXPECT_NE(log->TagKey("cpu", "region"), nullptr);
  Reopen();
  EXPECT_EQ(log->TagKey("cpu", "host"), nullptr);
  EXPECT_EQ(log->TagKeyN(), 1u);
  (void)ids;
}

TEST(LogSeriesIDs, TheTwentySixthIDMakesASetForGood) {
  logSeriesIDs c;
  for (uint64_t i = 1; i <= 25; ++i) c.add(i);
  EXPECT_FALSE(c.isSet());
  c.add(25);
  EXPECT_FALSE(c.isSet());
  c.add(26);
  EXPECT_TRUE(c.isSet());
  for (uint64_t i = 1; i <= 26; ++i) c.remove(i);
  EXPECT_TRUE(c.isSet());
  EXPECT_EQ(c.cardinality(), 0u);
  c.add(3);
  c.remove(99);
  EXPECT_EQ(c.ids(), std::vector<uint64_t>{3});
  EXPECT_EQ(c.copy()->Slice(), std::vector<uint64_t>{3});
}

TEST_F(LogFileTest, CloseKeepsTheSets) {
  log = Open();
  auto ids = MustAdd({{"cpu", {{"host", "a"}}}, {"cpu", {{"host", "b"}}}});
  ASSERT_TRUE(log->DeleteSeriesID(ids[1]).ok());
  auto live = *log->SeriesIDSet();
  ASSERT_TRUE(log->Close().ok());
  EXPECT_EQ(log->MeasurementN(), 0u);
  EXPECT_EQ(live->Slice(), std::vector<uint64_t>{ids[0]});
  EXPECT_EQ((*log->TombstoneSeriesIDSet())->Slice(), std::vector<uint64_t>{ids[1]});
  EXPECT_FALSE(log->DeleteSeriesID(ids[0]).ok());
}

TEST_F(LogFileTest, SketchesAndOrder) {
  log = Open();
  MustAdd({{"cpu1", {{"host", "a"}}}, {"cpu", {{"host", "ab"}}}, {"cpu", {{"host", "a"}}}, {"cp", {{"h", "x"}}}});
  ASSERT_TRUE(log->DeleteMeasurement("zzz").ok());
  EXPECT_EQ(log->MeasurementNames(), (std::vector<std::string_view>{"cp", "cpu", "cpu1", "zzz"}));
  std::vector<std::string> values;
  auto vitr = log->TagValueIterator("cpu", "host");
  while (const TagValueElem* v = vitr->Next()) values.emplace_back(v->Value());
  EXPECT_EQ(values, (std::vector<std::string>{"a", "ab"}));
  EXPECT_EQ(log->TagValueIterator("cpu", "nokey"), nullptr);
  EXPECT_EQ(log->TagKeyIterator("nothing"), nullptr);

  auto ms = log->MeasurementsSketches();
  ASSERT_TRUE(ms.has_value());
  EXPECT_EQ(ms->sketch->Count(), 3u);
  EXPECT_EQ(ms->tombstone->Count(), 1u);

  // IDs the series file does not know count as one empty key.
  std::vector<LogEntry> unknown(2);
  for (int i = 0; i < 2; ++i) {
    unknown[i].SeriesID = 900001 + uint64_t(i);
    unknown[i].cached = true;
    unknown[i].name = "ghost";
  }
  ASSERT_TRUE(log->Writes(unknown).ok());
  // Replayed, the unknown IDs change nothing; in this run they are in the
  // set, and the series file knows neither.
  auto ss = log->SeriesSketches();
  ASSERT_TRUE(ss.has_value());
  EXPECT_EQ(ss->sketch->Count(), 5u);  // four series and the empty key
  EXPECT_EQ(ss->tombstone->Count(), 0u);
  // The union of every measurement's IDs.
  std::string all;
  for (uint64_t id : (*log->SeriesIDSet())->Slice()) all += (all.empty() ? "" : ",") + std::to_string(id);
  EXPECT_EQ(IDs(log->SeriesIDIterator().get()), "[" + all + "]");
}

TEST_F(LogFileTest, ReplayDropsAnIgnoredTailForGood) {
  log = Open();
  auto ids = MustAdd({{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}});
  log->Close();
  // Damage the second entry: replay keeps the first and drops the rest.
  std::string b = ReadFile(path);
  ASSERT_EQ(b.size(), 36u);
  b[9 + 2] ^= 0x40;
  WriteFile(path, b);
  log = Open();
  EXPECT_EQ(log->Replayed().offset, 9);
  EXPECT_EQ(log->Replayed().ignored, 27);
  EXPECT_EQ(ReadFile(path).size(), 9u);
  // A 9-byte entry in the damaged one's place: the stale c and d must not
  // come back at the next open.
  tsdb::SeriesIDSet fresh;
  MustAdd({{"e", {}}}, &fresh);
  Reopen();
  EXPECT_EQ(log->MeasurementNames(), (std::vector<std::string_view>{"a", "e"}));
  EXPECT_EQ(log->Replayed().ignored, 0);
  (void)ids;
}

// A batch cut off by the file system, with sync on and off: after a reopen
// model and file agree, and a retry adds the series.
TEST_F(LogFileTest, FailedBatchesLeaveModelAndFileInStep) {
  for (bool nosync : {false, true}) {
    SCOPED_TRACE(nosync ? "nosync" : "sync");
    std::filesystem::remove(path);
    // A small buffer, so that entries reach the file in the middle of the
    // batch also without sync.
    log = Open(nosync, 64);
    tsdb::SeriesIDSet held;
    std::vector<Series> batch;
    for (int i = 0; i < 100; ++i) batch.push_back({fmt::format("m{}{}", nosync, i), {{"k", "v"}}});
    MustAdd({{"first", {}}}, &held);
    ASSERT_TRUE(log->FlushAndSync().ok());
    const int64_t before = log->Size();
    // The series file takes the series first: the file-size limit below is
    // meant for the log alone.
    {
      std::vector<std::string_view> names;
      for (const Series& s : batch) names.push_back(s.name);
      std::vector<Tags> tags(batch.size(), Tags{Tag{"k", "v"}});
      ASSERT_TRUE(sfile->CreateSeriesListIfNotExists(names, tags).has_value());
    }
    {
      // Room for about 40 of the 100 entries (each 10 bytes).
      FileSizeLimit limit(rlim_t(before + 405));
      auto r = Add(batch, &held);
      ASSERT_FALSE(r.has_value());
      if (!nosync) {
        // Nothing applied, the file back at its size before the call.
        EXPECT_EQ(log->MeasurementN(), 1u);
        EXPECT_EQ(int64_t(ReadFile(path).size()), before);
        EXPECT_EQ(held.Cardinality(), 1u);
      } else {
        // Applied as appended; the log refuses later writes.
        EXPECT_GT(log->MeasurementN(), 1u);
        EXPECT_FALSE(log->DeleteMeasurement("x").ok());
      }
    }
    Reopen(nosync);
    // The reopened model is what the file holds, entry by entry.
    EXPECT_EQ(log->MeasurementN(), DecodeLog(ReadFile(path)).size());
    // The partition's set after a reopen is what its files hold.
    tsdb::SeriesIDSet reheld;
    (*log->SeriesIDSet())->ForEach([&](uint64_t id) { reheld.AddNoLock(id); });
    auto retry = MustAdd(batch, &reheld);
    ASSERT_TRUE(log->FlushAndSync().ok());
    EXPECT_EQ(log->MeasurementN(), 101u);
    Reopen(nosync);
    EXPECT_EQ(log->MeasurementN(), 101u);
    log.reset();
  }
}

TEST_F(LogFileTest, ReadOnlyOpenChangesNothing) {
  log = Open();
  MustAdd({{"cpu", {{"host", "a"}}}});
  log->Close();
  std::string b = ReadFile(path);
  WriteFile(path, b + std::string("\x02\x00", 2));  // a cut tail
  const auto snapshot = tsdb::testutil::Snapshot(dir.path());
  LogFile ro(sfile.get(), path);
  ASSERT_TRUE(ro.OpenReadOnly().ok());
  EXPECT_EQ(ro.MeasurementN(), 1u);
  EXPECT_EQ(ro.Replayed().ignored, 2);
  Error err = ro.DeleteMeasurement("cpu");
  EXPECT_TRUE(err.Is(ErrLogFileReadOnly)) << err.message();
  tsdb::SeriesIDSet held;
  std::vector<std::string_view> names{"new"};
  std::vector<Tags> tags(1);
  EXPECT_TRUE(ro.AddSeriesList(&held, names, tags).error().Is(ErrLogFileReadOnly));
  ASSERT_TRUE(ro.Close().ok());
  EXPECT_EQ(tsdb::testutil::Snapshot(dir.path()), snapshot);

  LogFile missing(sfile.get(), dir.Join("L0-00000009.tsl"));
  EXPECT_TRUE(missing.OpenReadOnly().Is(file::ErrNotExist));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("L0-00000009.tsl")));
}

// A log that cannot be read names itself: an entry that does not decode by
// its offset, and a FIFO, a directory or a device before anything is read
// or created (nothing waits for a FIFO's other end), in both modes.
TEST_F(LogFileTest, FailuresNameTheFile) {
  log = Open();
  MustAdd({{"cpu", {{"host", "a"}}}});
  log->Close();
  const std::string good = ReadFile(path);
  // A flag byte, then a series ID whose uvarint runs past ten bytes.
  WriteFile(path, good + std::string("\x01", 1) + std::string(11, '\xff'));
  for (bool readOnly : {true, false}) {
    LogFile l(sfile.get(), path);
    Error err = readOnly ? l.OpenReadOnly() : l.Open();
    EXPECT_EQ(err.message(), fmt::format("{}: log entry at offset {}: tsi1: parsing binary-encoded uint64 value "
                                         "failed; uvarint count -11",
                                         path, good.size()));
  }

  const std::string fifo = dir.Join("L0-00000017.tsl"), sub = dir.Join("L0-00000018.tsl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::filesystem::create_directory(sub);
  const std::string zero = dir.Join("L0-00000019.tsl");
  std::filesystem::create_symlink("/dev/zero", zero);
  for (const std::string& p : {fifo, sub, zero}) {
    for (bool readOnly : {true, false}) {
      LogFile l(sfile.get(), p);
      Error err = readOnly ? l.OpenReadOnly() : l.Open();
      EXPECT_EQ(err.message(), p + ": not a regular file");
      EXPECT_TRUE(err.Is(file::ErrNotRegular));
    }
  }
}

// Readers run against AddSeriesList and deletes (ThreadSanitizer).
TEST_F(LogFileTest, ReadersBesideWriters) {
  log = Open();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        log->Retain();
        std::string d = Dump(*log);
        (void)log->SeriesSketches();
        (void)log->bytes();
        log->Release();
      }
    });
  }
  for (int i = 0; i < 60; ++i) {
    auto ids = MustAdd({{"cpu", {{"host", std::to_string(i)}}}, {"mem", {{"host", std::to_string(i % 5)}}}});
    if (i % 3 == 0) {
      ASSERT_TRUE(log->DeleteSeriesID(ids[0]).ok());
    }
    if (i % 10 == 0) {
      ASSERT_TRUE(log->DeleteTagValue("mem", "host", "1").ok());
    }
    if (i == 30) {
      ASSERT_TRUE(log->DeleteMeasurement("cpu").ok());
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  const std::string d = Dump(*log);
  Reopen();
  EXPECT_EQ(Dump(*log), d);
}

// ---- Compaction into an index file -------------------------------------------

std::string Marks(uint8_t flag) { return (flag & 0x01) ? "!" : ""; }

std::string List(const std::vector<uint64_t>& ids) {
  std::string out;
  for (uint64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return "[" + out + "]";
}

// Decodes a whole index file from the layout tables alone: the trailer,
// sections back to back from the magic on, one tag block per measurement in
// name order, and the sets through CRoaring. The text lists measurements,
// keys and values with their marks and series, then both sets.
std::string DecodeIndexFile(std::string_view b) {
  if (b.size() < 4 + 82 || b.substr(0, 4) != "TSI1") {
    ADD_FAILURE() << "not an index file";
    return "";
  }
  testutil::Cursor t(b, b.size() - 82);
  uint64_t off[5], size[5];
  for (int i = 0; i < 5; ++i) {
    off[i] = t.U(8);
    size[i] = t.U(8);
  }
  EXPECT_EQ(t.U(2), 1u) << "version";
  for (int i = 1; i < 5; ++i) EXPECT_EQ(off[i], off[i - 1] + size[i - 1]) << "section " << i;
  EXPECT_EQ(off[4] + size[4] + 82, b.size());

  const auto mb = testutil::DecodeMeasurementBlock(b.substr(off[0], size[0]));
  std::string out;
  uint64_t next = 4;
  for (const auto& m : mb.measurements) {
    EXPECT_EQ(m.tagBlockOffset, next) << m.name;
    next = m.tagBlockOffset + m.tagBlockSize;
    out += fmt::format("{}{} {}\n", m.name, Marks(m.flag), List(m.ids));
    for (const auto& k : testutil::DecodeTagBlock(b.substr(m.tagBlockOffset, m.tagBlockSize))) {
      out += fmt::format("  {}{}\n", k.key, Marks(k.flag));
      for (const auto& v : k.values) out += fmt::format("    {}{} {}\n", v.value, Marks(v.flag), List(v.ids));
    }
  }
  EXPECT_EQ(next, off[0]) << "the measurement block follows the tag blocks";
  out += "series " + List(testutil::CRoaringIDs(b.substr(off[1], size[1]))) + " tombstones " +
         List(testutil::CRoaringIDs(b.substr(off[2], size[2]))) + "\n";
  return out;
}

// An output that keeps what it is given and fires a signal on its k-th write.
struct FiringSink : bufio::WriteSink {
  Error Write(std::span<const uint8_t> p) override {
    data.append(AsString(p));
    if (++writes == fireAt) signal.Fire();
    return Error();
  }
  std::string data;
  int writes = 0;
  int fireAt = 0;
  pool::Signal signal;
};

struct Compacted {
  Error err;
  int64_t n = 0;
  std::string bytes;
};

Compacted Compact(const LogFile& l) {
  bufio::StringSink sink;
  Compacted c;
  c.err = l.CompactTo(&sink, 0, 0, nullptr, &c.n);
  c.bytes = std::move(sink.data);
  return c;
}

TEST_F(LogFileTest, CompactionWritesEveryRecord) {
  log = Open();
  auto ids = MustAdd({{"cpu", {{"host", "a"}, {"region", "west"}}},
                      {"cpu", {{"host", "b"}}},
                      {"mem", {{"host", "a"}, {"rack", "r1"}}},
                      {"gone", {{"host", "x"}}}});
  ASSERT_TRUE(log->DeleteTagValue("cpu", "host", "b").ok());
  ASSERT_TRUE(log->DeleteTagKey("mem", "rack").ok());
  ASSERT_TRUE(log->DeleteMeasurement("gone").ok());
  ASSERT_TRUE(log->DeleteSeriesID(ids[3]).ok());
  const std::string model = Dump(*log);

  const Compacted c = Compact(*log);
  ASSERT_TRUE(c.err.ok()) << c.err.message();
  EXPECT_EQ(c.n, int64_t(c.bytes.size()));
  // A deleted measurement has an empty tag block and no series; a deleted
  // key loses its values; a deleted value keeps its mark and series.
  const auto [lo, hi] = std::minmax(ids[0], ids[1]);
  EXPECT_EQ(DecodeIndexFile(c.bytes), fmt::format("cpu [{0},{1}]\n"
                                                  "  host\n"
                                                  "    a [{2}]\n"
                                                  "    b! [{3}]\n"
                                                  "  region\n"
                                                  "    west [{2}]\n"
                                                  "gone! []\n"
                                                  "mem [{4}]\n"
                                                  "  host\n"
                                                  "    a [{4}]\n"
                                                  "  rack!\n"
                                                  "series {5} tombstones [{6}]\n",
                                                  lo, hi, ids[0], ids[1], ids[2],
                                                  List(tsdb::NewSeriesIDSet({ids[0], ids[1], ids[2]})->Slice()),
                                                  ids[3]));

  // The index file's reader takes the log's sketches of the text keys.
  IndexFile f(sfile.get());
  auto owner = std::make_shared<std::string>(c.bytes);
  ASSERT_TRUE(f.UnmarshalBinary(AsBytes(*owner), owner).ok());
  EXPECT_EQ(f.trailer().MeasurementBlock.Offset, int64_t(c.bytes.size()) - f.trailer().MeasurementBlock.Size -
                                                     f.trailer().SeriesIDSet.Size -
                                                     f.trailer().TombstoneSeriesIDSet.Size -
                                                     f.trailer().SeriesSketch.Size -
                                                     f.trailer().TombstoneSeriesSketch.Size - IndexFileTrailerSize);
  auto got = f.SeriesSketches();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->sketch->Count(), 3u);
  EXPECT_EQ(got->tombstone->Count(), 1u);
  // The log itself is unchanged.
  EXPECT_EQ(Dump(*log), model);
}

// A measurement dropped in the log and listed again: the log answers it
// live, yet says that the drop hides what older files hold under it, also
// once replayed. Its compaction writes what came after the drop, and what
// the older files show under the name as deleted keys and values without
// series: nothing behind an older drop, and behind an older log that
// dropped and rewrote the measurement only what that log lists.
TEST_F(LogFileTest, ACompactionWritesWhatADropInTheLogHidesDeleted) {
  // A log of series, a drop of cpu when asked, and series after it.
  auto write = [&](const char* name, const std::vector<Series>& before, bool drop, const std::vector<Series>& after) {
    path = dir.Join(name);
    log = Open(true);
    MustAdd(before);
    if (drop) {
      EXPECT_TRUE(log->DeleteMeasurement("cpu").ok());
    }
    if (!after.empty()) MustAdd(after);
  };
  auto olderLog = [&](const char* name, const std::vector<Series>& before, bool drop,
                      const std::vector<Series>& after) {
    write(name, before, drop, after);
    return std::shared_ptr<LogFile>(std::move(log));
  };
  auto plain = olderLog("L0-00000004.tsl", {{"cpu", {{"host", "a"}, {"region", "west"}}}}, false, {});
  auto dropped = olderLog("L0-00000005.tsl", {{"cpu", {{"host", "x"}}}}, true, {});
  auto rewritten = olderLog("L0-00000006.tsl", {{"cpu", {{"host", "q"}}}}, true, {{"cpu", {{"host", "r"}}}});
  EXPECT_FALSE(plain->Measurement("cpu")->HidesOlder());
  EXPECT_TRUE(dropped->Measurement("cpu")->HidesOlder());
  EXPECT_TRUE(rewritten->Measurement("cpu")->HidesOlder());
  write("L0-00000007.tsl", {{"cpu", {{"host", "c"}, {"zone", "z"}}}}, true, {{"cpu", {{"host", "b"}}}});
  const uint64_t b = *log->TagValueSeriesIDSet("cpu", "host", "b").value()->Slice().begin();
  const std::string tail = "series " + List(log->SeriesIDSet().value()->Slice()) + " tombstones []\n";

  struct Case {
    const char* name;
    Files older;
    const char* cpu;  // cpu's tag block
  };
  const Case cases[] = {
      {"nothing older", {}, "  host\n    b [{0}]\n"},
      {"an older file", {plain}, "  host\n    a! []\n    b [{0}]\n  region!\n    west! []\n"},
      {"behind an older drop", {dropped, plain}, "  host\n    b [{0}]\n"},
      {"behind an older rewrite", {rewritten, plain}, "  host\n    b [{0}]\n    r! []\n"},
  };
  for (bool replayed : {false, true}) {
    SCOPED_TRACE(replayed ? "replayed" : "written");
    if (replayed) Reopen(true);
    auto m = log->Measurement("cpu");
    EXPECT_FALSE(m->Deleted());
    EXPECT_TRUE(m->HidesOlder());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      bufio::StringSink sink;
      int64_t n = 0;
      Error err = log->CompactTo(&sink, 0, 0, nullptr, &n, c.older);
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(DecodeIndexFile(sink.data), fmt::format(fmt::runtime(std::string("cpu [{0}]\n") + c.cpu), b) + tail);
    }
  }
}

TEST_F(LogFileTest, CompactionOfAnEmptyLog) {
  log = Open();
  const Compacted c = Compact(*log);
  ASSERT_TRUE(c.err.ok()) << c.err.message();
  EXPECT_EQ(DecodeIndexFile(c.bytes), "series [] tombstones []\n");
  testutil::Cursor t(c.bytes, c.bytes.size() - 82);
  EXPECT_EQ(t.U(8), 4u) << "the measurement block follows the magic";
  const std::string empty = *NewSketch()->MarshalBinary();
  testutil::Cursor sk(c.bytes, c.bytes.size() - 82 + 48);
  const uint64_t sOff = sk.U(8), sSize = sk.U(8), tOff = sk.U(8), tSize = sk.U(8);
  EXPECT_EQ(c.bytes.substr(sOff, sSize), empty);
  EXPECT_EQ(c.bytes.substr(tOff, tSize), empty);
}

TEST_F(LogFileTest, CompactionAnswersAsTheLogDoes) {
  // Set-form collections (more than 25 series), several measurements, a
  // removed series and a deleted value, read back through the index file.
  log = Open();
  std::vector<Series> batch;
  for (int i = 0; i < 40; ++i) {
    batch.push_back({i % 4 ? "cpu" : "disk", {{"host", fmt::format("h{}", i % 7)}, {"region", "west"}}});
    batch.back().tags.push_back({"id", std::to_string(i)});
  }
  auto ids = MustAdd(batch);
  ASSERT_TRUE(log->DeleteSeriesIDList(std::vector<uint64_t>{ids[1], ids[4]}).ok());
  ASSERT_TRUE(log->DeleteTagValue("cpu", "host", "h3").ok());
  const Compacted c = Compact(*log);
  ASSERT_TRUE(c.err.ok()) << c.err.message();
  IndexFile f(sfile.get());
  auto owner = std::make_shared<std::string>(c.bytes);
  ASSERT_TRUE(f.UnmarshalBinary(AsBytes(*owner), owner).ok());
  EXPECT_EQ(DumpFile(f), DumpFile(*log));
}

TEST_F(LogFileTest, CancellationStopsTheCompaction) {
  // Logs of a measurement "a" with n values of 300 bytes (so that the
  // 128 KiB buffer reaches the output within its tag block), then "b".
  auto make = [&](int values) {
    auto l = std::make_unique<LogFile>(sfile.get(), dir.Join(fmt::format("L0-{:08}.tsl", values)));
    EXPECT_TRUE(l->Open().ok());
    std::vector<Series> batch;
    for (int i = 0; i < values; ++i) batch.push_back({"a", {{"k", fmt::format("{:05}{}", i, std::string(295, 'v'))}}});
    batch.push_back({"b", {{"k", "v"}}});
    std::vector<std::string_view> names;
    std::vector<Tags> tags;
    for (const Series& s : batch) {
      names.push_back(s.name);
      tags.push_back(Tags{Tag{std::string_view(s.tags[0].first), std::string_view(s.tags[0].second)}});
    }
    tsdb::SeriesIDSet held;
    EXPECT_TRUE(l->AddSeriesList(&held, names, tags).has_value());
    return l;
  };
  // The length of a's tag block, from a whole compaction.
  auto blockOfA = [](const LogFile& l) {
    const Compacted c = Compact(l);
    auto owner = std::make_shared<std::string>(c.bytes);
    IndexFile f(nullptr);
    EXPECT_TRUE(f.UnmarshalBinary(AsBytes(*owner), owner).ok());
    MeasurementBlockElem e;
    EXPECT_TRUE(f.mblk().Elem("a", &e));
    return e.TagBlockSize();
  };
  const auto short999 = make(999), long1000 = make(1000);

  struct Case {
    const char* name;
    const LogFile* log;
    int fireAt;  // the output write that fires the signal; 0: before the start
    int64_t n;   // the bytes counted: tag blocks are counted when closed
  };
  for (const Case& tc : {
           Case{"before the start", short999.get(), 0, 0},
           // The magic is flushed before the first tag block.
           Case{"before the first tag block", short999.get(), 1, 4},
           // Fired within a's values: with 999 of them the next check is at
           // b, with 1000 it follows a's 1000th value.
           Case{"no check before the 1000th value", short999.get(), 2, 4 + blockOfA(*short999)},
           Case{"a check after the 1000th value", long1000.get(), 2, 4},
       }) {
    SCOPED_TRACE(tc.name);
    FiringSink sink;
    sink.fireAt = tc.fireAt;
    if (tc.fireAt == 0) sink.signal.Fire();
    int64_t n = -1;
    Error err = tc.log->CompactTo(&sink, 0, 0, &sink.signal, &n);
    EXPECT_TRUE(err.Is(ErrCompactionInterrupted)) << err.message();
    EXPECT_EQ(err.message(), "tsi1: compaction interrupted");
    EXPECT_EQ(n, tc.n);
    if (tc.fireAt < 2) {
      EXPECT_EQ(sink.data, std::string_view("TSI1").substr(0, size_t(tc.n)));
    }
    // What was still buffered never reaches the output.
    EXPECT_LT(int64_t(sink.data.size()), Compact(*tc.log).n);
  }
  // Unfired, the log compacts whole.
  pool::Signal cancel;
  bufio::StringSink sink;
  int64_t n = 0;
  ASSERT_TRUE(long1000->CompactTo(&sink, 0, 0, &cancel, &n).ok());
  EXPECT_EQ(n, int64_t(sink.data.size()));
}

}  // namespace
}  // namespace vorn::tsi1
