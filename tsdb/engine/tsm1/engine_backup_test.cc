/*
 * Runs backup, export, restore, import and digest against an engine over a temporary directory,
 * and checks the results as archive entries, as files on disk and as values read back. A Fixture
 * supplies the directory and the engine, and WriteShard fills the directory with known TSM files;
 * files the engine should load are written before Open. Archives go through GNU tar in both
 * directions as well as through the tar package's own reader and writer. An Error tests true when
 * it holds a failure, so ASSERT_FALSE on a call states that it succeeded.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/tar/reader.h"
#include "pkg/tar/writer.h"
#include "tsdb/engine/tsm1/digest.h"
#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_test_util.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"
#include "tsdb/engine/tsm1/writer.h"
#include "tsdb/errors.h"

namespace vorn::tsm1 {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// A TSM key joins a series key and a field name around a separator. Restore splits it again, which
// is why the index later sees cpu,host=a and the field value is found under the measurement cpu.
const std::string kCPU = "cpu,host=a#!~#value";
const std::string kMem = "mem,host=a#!~#free";

// One block of a fixture file: a key and the timestamps of its values.
struct Block {
  std::string key;
  std::vector<int64_t> times;
};

// Writes a TSM file with one block per entry (keys in order).
void WriteTSM(const std::string& path, const std::vector<Block>& blocks) {
  auto out = FileSink::Create(path);
  ASSERT_TRUE(out.has_value());
  auto w = NewTSMWriter(out->get());
  ASSERT_TRUE(w.has_value());
  for (const Block& b : blocks) {
    Values v;
    for (int64_t t : b.times) v.push_back(NewFloatValue(t, double(t)));
    // Each entry is written by its own call and so becomes its own block, even when two neighbours
    // share a key. File B depends on this to hold two blocks of kCPU.
    ASSERT_FALSE((*w)->Write(b.key, v));
  }
  ASSERT_FALSE((*w)->WriteIndex());
  ASSERT_FALSE((*w)->Close());
}

Result<std::unique_ptr<TSMReader>> OpenTSM(const std::string& path) {
  auto f = OSFile::Open(path);
  if (!f) return Fail(f.error());
  return NewTSMReader(std::move(*f));
}

// Each key's timestamps in the file, with deletes applied.
std::map<std::string, std::vector<int64_t>> Times(const std::string& path) {
  std::map<std::string, std::vector<int64_t>> out;
  auto r = OpenTSM(path);
  EXPECT_TRUE(r.has_value()) << path;
  if (!r) return out;
  for (int i = 0; i < (*r)->KeyCount(); i++) {
    const std::string key((*r)->KeyAt(i).first);
    auto vals = (*r)->ReadAll(key);
    EXPECT_TRUE(vals.has_value());
    for (const Value& v : *vals) out[key].push_back(v.UnixNano());
  }
  EXPECT_FALSE((*r)->Close());
  return out;
}

// The blocks (min, max) of key in the file.
std::vector<std::pair<int64_t, int64_t>> Blocks(const std::string& path, const std::string& key) {
  std::vector<std::pair<int64_t, int64_t>> out;
  auto r = OpenTSM(path);
  EXPECT_TRUE(r.has_value());
  for (const IndexEntry& e : (*r)->Entries(key)) out.emplace_back(e.MinTime, e.MaxTime);
  EXPECT_FALSE((*r)->Close());
  return out;
}

struct Entry {
  tar::Header h;
  std::string data;
};

std::vector<Entry> ReadArchive(const std::string& archive) {
  bufio::StringSource src(archive);
  tar::Reader tr(src);
  std::vector<Entry> out;
  for (;;) {
    auto h = tr.Next();
    if (!h) {
      EXPECT_EQ(h.error(), ErrEOF) << h.error().message();
      return out;
    }
    std::string data(size_t(h->Size), '\0');
    EXPECT_FALSE(bufio::ReadFull(tr, std::span<uint8_t>(reinterpret_cast<uint8_t*>(data.data()), data.size())));
    out.push_back({*h, data});
  }
}

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.h.Name);
  return names;
}

// The names in dir, sorted.
std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs a shell command, failing the test on a non-zero status.
void Shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Fixture timestamps are small nanosecond counts from the epoch, so At(20) is the export bound
// that matches a value written at 20.
tsdb::Clock::time_point At(int64_t ns) { return tsdb::Clock::time_point(std::chrono::nanoseconds(ns)); }

// An engine over <tmp>/data/db/rp/1 on a clock that never ticks, with a
// capturing logger and a fake planner.
struct Fixture {
  Fixture() {
    fs::create_directories(dir);
    opt = TestOptions(/*wal=*/true);
    // The engine gets the same planner object the fixture holds, so a test can read its counters.
    // std::any gives its content back only under the exact stored type, hence the conversion to
    // the base pointer.
    opt.CompactionPlannerCreator = [p = planner](const tsdb::Config&) -> std::any {
      return std::shared_ptr<CompactionPlanner>(p);
    };
  }
  ~Fixture() {
    if (e) (void)e->Close();
  }

  // Kept apart from the constructor so that files can be placed in the directory before the engine
  // loads it. Clock and logger are set before Engine::Open, so that startup already uses them.
  void Open() {
    e = NewEngine(1, index, dir, walDir, nullptr, opt);
    e->WithClock(clock);
    e->WithLogger(CaptureLogger(out));
    ASSERT_FALSE(e->Open());
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }

  // Members are initialised in declaration order, and root, dir and walDir build on the ones above
  // them. Destruction runs the other way, so the fixture's hold on the engine goes first and the
  // directory last.
  TempDir tmp;
  std::string root = tmp.path();
  std::string dir = root + "/data/db/rp/1";
  std::string walDir = root + "/wal/db/rp/1";
  std::shared_ptr<NiceMock<MockIndex>> index = std::make_shared<NiceMock<MockIndex>>();
  std::shared_ptr<FakePlanner> planner = std::make_shared<FakePlanner>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // On the heap: see engine_test_util.h.
  std::unique_ptr<CaptureOutput> captured = std::make_unique<CaptureOutput>();
  CaptureOutput& out = *captured;
  tsdb::EngineOptions opt;
  std::shared_ptr<Engine> e;
};

const std::string kA = "000000001-000000001.tsm";
const std::string kB = "000000002-000000001.tsm";
const std::string kC = "000000003-000000001.tsm";
const std::string kCTomb = "000000003-000000001.tombstone";

// A: [0, 10]; B: blocks [20, 25] and [26, 30]; C: [40, 50] with [44, 46]
// of kCPU deleted.
void WriteShard(Fixture& f) {
  WriteTSM(f.Path(kA), {{kCPU, {0, 5, 10}}});
  WriteTSM(f.Path(kB), {{kCPU, {20, 25}}, {kCPU, {26, 30}}});
  WriteTSM(f.Path(kC), {{kCPU, {40, 44, 45, 46, 50}}, {kMem, {40, 50}}});
  auto r = OpenTSM(f.Path(kC));
  ASSERT_TRUE(r.has_value());
  // The delete covers kCPU alone, so kMem in the same file keeps both its values. It goes into a
  // separate tombstone file, which several expected listings below count on.
  ASSERT_FALSE((*r)->DeleteRange({kCPU}, 44, 46));
  ASSERT_FALSE((*r)->Close());
  ASSERT_TRUE(fs::exists(f.Path(kCTomb)));
}

// Snapshot directories are named "<n>.tmp"; none may be left behind.
void ExpectNoSnapshotLeft(const Fixture& f) {
  // The suffix also matches files being unpacked by a restore, such as x.tsm.tmp, so the restore
  // test uses this check to show that each was renamed.
  for (const std::string& n : DirNames(f.dir)) EXPECT_FALSE(n.ends_with(".tmp")) << n;
}

TEST(EngineBackup, GNUTarExtractsTheSnapshotFilesSinceTheGivenTime) {
  Fixture f;
  WriteShard(f);
  f.Open();
  tar::StringOutput all;
  ASSERT_FALSE(f.e->Backup(all, "db/rp/1", At(0)));
  ExpectNoSnapshotLeft(f);
  // Entries come in name order, and .tombstone sorts before .tsm, which puts C's tombstone ahead
  // of C.
  EXPECT_THAT(Names(ReadArchive(all.data)),
              ::testing::ElementsAre("db/rp/1/" + kA, "db/rp/1/" + kB, "db/rp/1/" + kCTomb, "db/rp/1/" + kC));

  const std::string out = f.root + "/out";
  fs::create_directories(out);
  WriteFile(f.root + "/all.tar", all.data);
  Shell("tar -xf " + f.root + "/all.tar -C " + out);
  for (const std::string& n : {kA, kB, kC, kCTomb}) {
    EXPECT_EQ(ReadFile(out + "/db/rp/1/" + n), ReadFile(f.Path(n))) << n;
  }

  tar::StringOutput none;
  // The files were written a moment ago in real time, so the bound uses the real clock and not the
  // fixture's; an hour ahead leaves out every file, tombstone included.
  ASSERT_FALSE(f.e->Backup(none, "db/rp/1", tsdb::Clock::now() + std::chrono::hours(1)));
  // A tar archive without entries is just its end mark of two zero-filled blocks.
  EXPECT_EQ(none.data, std::string(2 * tar::kBlockSize, '\0'));
  ExpectNoSnapshotLeft(f);
}

TEST(EngineExport, FilesByTheirTimeRange) {
  Fixture f;
  WriteShard(f);
  WriteTSM(f.Path("000000004-000000001.tsm"), {{kMem, {0, 5}}, {kMem, {50, 55}}});  // no block in [11, 39]
  f.Open();

  struct Case {
    const char* what;
    int64_t start, end;
    std::vector<std::string> names;
  };
  // File 4 spans [0, 55] and so overlaps [11, 39], but its blocks [0, 5] and [50, 55] both miss
  // it, so no entry is written. The tombstone file appears in each case, even for [11, 19],
  // because the filter tests only TSM files against the range.
  const Case cases[] = {
      {"everything", 0, 100, {kA, kB, kCTomb, kC, "000000004-000000001.tsm"}},
      {"equal to B's range", 20, 30, {kB, kCTomb}},
      {"straddling B", 22, 27, {kB, kCTomb}},
      {"between the files", 11, 19, {kCTomb}},
      {"overlapping file 4 with no block of it", 11, 39, {kB, kCTomb}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tar::StringOutput out;
    ASSERT_FALSE(f.e->Export(out, "", At(c.start), At(c.end)));
    const std::vector<Entry> entries = ReadArchive(out.data);
    EXPECT_EQ(Names(entries), c.names);
    for (const Entry& en : entries) {
      // Byte equality is asked only of files that are streamed: the tombstone file, the files
      // without deletes when the range covers everything, and B when the range equals its own [20,
      // 30]. C lies inside [0, 100] as well but is rewritten because of its tombstones.
      const bool whole = en.h.Name == kCTomb || (c.start <= 0 && c.end >= 100 && en.h.Name != kC) ||
                         (c.start == 20 && c.end == 30);
      if (whole) {
        EXPECT_EQ(en.data, ReadFile(f.Path(en.h.Name))) << en.h.Name;
      }
    }
    ExpectNoSnapshotLeft(f);
  }

  // The straddling file keeps both blocks that meet [22, 27], whole.
  tar::StringOutput out;
  // [20, 25] meets the range since 25 >= 22, and [26, 30] since 26 <= 27, so the values at 20 and
  // 30 travel along although they lie outside it.
  ASSERT_FALSE(f.e->Export(out, "", At(22), At(27)));
  const std::string copy = f.root + "/b.tsm";
  WriteFile(copy, ReadArchive(out.data)[0].data);
  EXPECT_EQ(Blocks(copy, kCPU), (std::vector<std::pair<int64_t, int64_t>>{{20, 25}, {26, 30}}));

  // The tombstoned file reads back without its deleted values, under its
  // own name, with its tombstone file archived whole beside it.
  tar::StringOutput tomb;
  ASSERT_FALSE(f.e->Export(tomb, "", At(40), At(50)));
  const std::vector<Entry> entries = ReadArchive(tomb.data);
  ASSERT_EQ(Names(entries), (std::vector<std::string>{kCTomb, kC, "000000004-000000001.tsm"}));
  const std::string c = f.root + "/c.tsm";
  // The copy is placed where it has no tombstone file beside it, so the missing 44, 45 and 46 were
  // really removed from the data. The tombstone sorts first, so entry 1 is C.
  WriteFile(c, entries[1].data);
  EXPECT_EQ(Times(c), (std::map<std::string, std::vector<int64_t>>{{kCPU, {40, 50}}, {kMem, {40, 50}}}));
}

// A shard directory "<root>/src/db/rp/1" holding two TSM files and a
// tombstone, archived by GNU tar in each format.
class EngineRestoreGNUTar : public ::testing::TestWithParam<std::string> {};

TEST_P(EngineRestoreGNUTar, LandsTheTSMEntriesUnderTheBasePathAndIndexesTheirKeys) {
  Fixture src;
  WriteShard(src);
  const std::string archive = src.root + "/shard.tar";
  // Archived from the data directory, so that names begin with db/rp/1, the base path given to
  // Restore. The directory entries on the way there do not end in the TSM extension and are passed
  // over.
  Shell("cd " + src.root + "/data && tar --format=" + GetParam() + " -cf " + archive + " db");

  Fixture f;
  f.Open();
  std::vector<std::string> indexed;
  EXPECT_CALL(*f.index, CreateSeriesListIfNotExists(_, _, _))
      .WillRepeatedly([&](std::span<const std::string_view> keys, std::span<const std::string_view>,
                          std::span<const models::Tags>) {
        for (std::string_view k : keys) indexed.emplace_back(k);
        return Error();
      });
  auto in = bufio::FileSource::Open(archive);
  ASSERT_TRUE(in.has_value());
  ASSERT_FALSE(f.e->Restore(**in, "db/rp/1"));
  EXPECT_THAT(DirNames(f.dir), ::testing::IsSupersetOf({kA, kB, kC}));
  ExpectNoSnapshotLeft(f);
  for (const std::string& n : {kA, kB, kC}) EXPECT_EQ(ReadFile(f.Path(n)), ReadFile(src.Path(n))) << n;
  EXPECT_FALSE(fs::exists(f.Path(kCTomb)));
  EXPECT_EQ(f.e->FileStore->Count(), 3);
  // kCPU occurs in all three files and still arrives once, because the keys are merged before
  // indexing; the field part is cut off.
  EXPECT_THAT(indexed, ::testing::ElementsAre("cpu,host=a", "mem,host=a"));
  EXPECT_EQ(f.e->MeasurementFields("cpu")->Field("value")->Type, vornql::DataType::Float);

  // Another base path lands nothing.
  Fixture g;
  g.Open();
  auto again = bufio::FileSource::Open(archive);
  ASSERT_TRUE(again.has_value());
  ASSERT_FALSE(g.e->Restore(**again, "db/rp/2"));
  EXPECT_EQ(g.e->FileStore->Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, EngineRestoreGNUTar, ::testing::Values("gnu", "ustar", "pax"));

// An archive of entries written by the tar writer.
std::string Archive(const std::vector<std::pair<tar::Header, std::string>>& entries) {
  tar::StringOutput out;
  tar::Writer tw(out);
  for (const auto& [h, data] : entries) {
    EXPECT_FALSE(tw.WriteHeader(h));
    EXPECT_FALSE(tw.Write(data));
  }
  EXPECT_FALSE(tw.Close());
  return out.data;
}

tar::Header Reg(const std::string& name, size_t size) {
  tar::Header h;
  h.Name = name;
  h.Size = int64_t(size);
  h.Mode = 0644;
  return h;
}

TEST(EngineImport, NewGenerationsInArchiveOrderThenAFullCompaction) {
  Fixture src;
  WriteShard(src);
  const std::string a = ReadFile(src.Path(kC)), b = ReadFile(src.Path(kA));
  Fixture f;
  WriteTSM(f.Path("000000007-000000002.tsm"), {{kMem, {1}}});
  f.Open();
  // Taken after Open, when the stored file has been loaded; the two imports must then get g + 1
  // and g + 2.
  const int64_t g = f.e->FileStore->CurrentGeneration();
  // The names run against the alphabet, zz before aa, and the contents differ, which shows that
  // generations follow the archive's order.
  bufio::StringSource in(Archive({{Reg("x/zz.tsm", a.size()), a}, {Reg("x/aa.tsm", b.size()), b}}));
  ASSERT_FALSE(f.e->Import(in, "x"));
  EXPECT_EQ(ReadFile(f.Path(DefaultFormatFileName(g + 1, 1) + ".tsm")), a);
  EXPECT_EQ(ReadFile(f.Path(DefaultFormatFileName(g + 2, 1) + ".tsm")), b);
  EXPECT_FALSE(fs::exists(f.Path("x")));
  EXPECT_EQ(f.e->FileStore->Count(), 3);
  EXPECT_EQ(f.planner->forced, 1);
}

TEST(EngineRestore, HostileArchivesChangeNothingOutsideTheShard) {
  Fixture src;
  WriteShard(src);
  const std::string tsm = ReadFile(src.Path(kA));

  Fixture f;
  const std::string outside = f.root + "/outside";
  WriteFile(outside, "keep");
  f.Open();
  // The name is planted.tsm with the temporary suffix, exactly where the restore unpacks an entry
  // called planted.tsm.
  ASSERT_EQ(::symlink(outside.c_str(), f.Path("planted.tsm.tmp").c_str()), 0);

  tar::Header link = Reg("db/rp/1/link.tsm", 0);
  link.Typeflag = tar::kTypeSymlink;
  link.Linkname = outside;
  tar::Header dev = Reg("db/rp/1/dev.tsm", 0);
  dev.Typeflag = tar::kTypeChar;
  // The first name passes the prefix test but its four parent steps lead from data/db/rp/1 to the
  // fixture's root, where climb.tsm is looked for below. /abs.tsm does not start with the base
  // path. The link and the device pass both path checks and are stopped by their type.
  const std::string skipped = Archive({
      {Reg("db/rp/1/../../../../climb.tsm", tsm.size()), tsm},
      {Reg("/abs.tsm", tsm.size()), tsm},
      {link, ""},
      {dev, ""},
  });
  bufio::StringSource in(skipped);
  ASSERT_FALSE(f.e->Restore(in, "db/rp/1"));
  EXPECT_EQ(f.e->FileStore->Count(), 0);
  // Two lines, for the link and the device; the entries dropped for their path are passed over
  // without this warning.
  EXPECT_EQ(LinesWith(f.out, "Skipping archive entry that is not a regular file").size(), 2u);
  EXPECT_FALSE(fs::exists(f.root + "/climb.tsm"));
  EXPECT_FALSE(fs::exists(f.root + "/data/climb.tsm"));
  EXPECT_FALSE(fs::exists("/abs.tsm"));

  // A link planted at the landing name is not followed.
  bufio::StringSource planted(Archive({{Reg("db/rp/1/planted.tsm", tsm.size()), tsm}}));
  EXPECT_TRUE(f.e->Restore(planted, "db/rp/1"));
  EXPECT_EQ(ReadFile(outside), "keep");

  // A cut entry installs nothing.
  std::string cut = Archive({{Reg("db/rp/1/" + kA, tsm.size()), tsm}, {Reg("db/rp/1/" + kB, tsm.size()), tsm}});
  // Takes off the two end blocks and then half a file's size more, so the archive stops within its
  // second entry. The first has been read in full by then, yet is not installed, because Replace
  // comes after the whole archive has been read.
  cut.resize(cut.size() - 2 * tar::kBlockSize - tsm.size() / 2);
  bufio::StringSource cutIn(cut);
  Error err = f.e->Restore(cutIn, "db/rp/1");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::HasSubstr("db/rp/1/" + kB));
  EXPECT_EQ(f.e->FileStore->Count(), 0);
  EXPECT_FALSE(fs::exists(f.Path(kA)));
}

TEST(EngineRestore, ANameTheStoreHoldsIsRefusedBeforeAnythingIsInstalled) {
  Fixture src;
  WriteShard(src);
  Fixture f;
  WriteTSM(f.Path(kB), {{kMem, {1}}});
  f.Open();
  const std::string a = ReadFile(src.Path(kA)), b = ReadFile(src.Path(kB));
  // kA comes first and is unpacked without trouble; the clash on kB then ends the restore before
  // the one Replace, so the count stays 1 and the stored B keeps its value.
  bufio::StringSource in(Archive({{Reg(kA, a.size()), a}, {Reg(kB, b.size()), b}}));
  Error err = f.e->Restore(in, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "restore: archive entry \"" + kB + "\" names TSM file " + f.Path(kB) +
                               " that the shard holds");
  EXPECT_EQ(f.e->FileStore->Count(), 1);
  EXPECT_EQ(Times(f.Path(kB)), (std::map<std::string, std::vector<int64_t>>{{kMem, {1}}}));
}

// Restores, imports and digests that come once Close has begun (also
// those that waited for its lock) are refused and leave the shard as Close
// left it.
TEST(EngineClose, RestoresImportsAndDigestsAfterCloseAreRefused) {
  Fixture src;
  WriteShard(src);
  const std::string a = ReadFile(src.Path(kA));
  Fixture f;
  WriteTSM(f.Path(kB), {{kMem, {1}}});
  f.Open();
  ASSERT_FALSE(f.e->Close());
  const auto before = DirNames(f.dir);

  bufio::StringSource restore(Archive({{Reg(kA, a.size()), a}}));
  EXPECT_EQ(f.e->Restore(restore, ""), tsdb::ErrEngineClosed);
  bufio::StringSource import(Archive({{Reg(kA, a.size()), a}}));
  EXPECT_EQ(f.e->Import(import, ""), tsdb::ErrEngineClosed);
  auto digest = f.e->Digest();
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error(), tsdb::ErrEngineClosed);
  // The closed check comes before the first archive entry is read, so a refused restore or import
  // does not even create a temporary file.
  EXPECT_EQ(DirNames(f.dir), before);
}

// ---- Digest -------------------------------------------------------------------------------

std::string ReadAllOf(bufio::ReadSource& r) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(EngineDigest, WrittenWhenStaleReusedWhenFresh) {
  Fixture f;
  WriteShard(f);
  f.Open();
  auto first = f.e->Digest();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string bytes = ReadAllOf(*first->first);
  EXPECT_EQ(int64_t(bytes.size()), first->second);
  EXPECT_EQ(bytes, ReadFile(f.Path("digest.tsd")));
  EXPECT_FALSE(fs::exists(f.Path("digest.tsd.tmp")));
  EXPECT_THAT(LoggedMessages(f.out),
              ::testing::IsSupersetOf({"Engine digest (start)", "Starting digest", "Digest stale", "Digest written",
                                       "Engine digest (end)"}));
  const auto written = LinesWith(f.out, "Digest written");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_THAT(written[0], ::testing::HasSubstr("tsm1_digest_path=" + f.Path("digest.tsd")));
  EXPECT_THAT(written[0], ::testing::HasSubstr("size=" + std::to_string(bytes.size())));

  // Nothing changed: the same file is handed out without writing.
  struct stat before {};
  ASSERT_EQ(::stat(f.Path("digest.tsd").c_str(), &before), 0);
  auto second = f.e->Digest();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(ReadAllOf(*second->first), bytes);
  const auto fresh = LinesWith(f.out, "Digest is fresh");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_THAT(fresh[0], ::testing::HasSubstr("db_shard_id=1"));
  EXPECT_THAT(fresh[0], ::testing::HasSubstr("path=" + f.Path("digest.tsd")));
  struct stat after {};
  ASSERT_EQ(::stat(f.Path("digest.tsd").c_str(), &after), 0);
  // Writing a digest goes through digest.tsd.tmp and a rename, which would give the path another
  // inode, so an equal number shows the file was left in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(LinesWith(f.out, "Digest written").size(), 1u);

  // A write after the digest makes the next call write it again.
  ::usleep(10000);
  ASSERT_TRUE(f.e->WAL->WriteMulti({{kMem, {NewFloatValue(99, 1)}}}).has_value());
  ASSERT_TRUE(f.e->Digest().has_value());
  EXPECT_EQ(LinesWith(f.out, "Digest written").size(), 2u);
}

TEST(EngineDigest, ADigestOfAnotherShardIsRewritten) {
  Fixture other;
  WriteShard(other);
  other.Open();
  ASSERT_TRUE(other.e->Digest().has_value());

  Fixture f;
  WriteShard(f);
  // Both shards are filled by the same WriteShard, so the copied digest describes equal points yet
  // must still be judged stale. It is in place before Open, so the first Digest call finds it.
  fs::copy_file(other.Path("digest.tsd"), f.Path("digest.tsd"));
  f.Open();
  auto d = f.e->Digest();
  ASSERT_TRUE(d.has_value());
  const auto stale = LinesWith(f.out, "Digest stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_THAT(stale[0], ::testing::HasSubstr("reason="));
  EXPECT_EQ(LinesWith(f.out, "Digest written").size(), 1u);
  EXPECT_NE(ReadFile(f.Path("digest.tsd")), ReadFile(other.Path("digest.tsd")));
}

// Each failure of writing a new digest is logged with its message and the
// error, which is returned; the shard's files stay as they were.
TEST(EngineDigest, FailuresAreLoggedAndReturned) {
  struct Case {
    const char* message;
    // Applied after Open, so the engine starts normally and only the digest meets the fault.
    std::function<void(Fixture&)> fault;
    std::string error;  // {dir} stands for the shard directory
    std::vector<std::string> left;  // digest files in the shard directory afterwards
  };
  const std::vector<Case> cases = {
      {"Digest aborted, problem creating shard directory path",
       [](Fixture& f) {
         fs::remove_all(f.dir);
         WriteFile(f.dir, "");
       },
       "mkdir {dir}: not a directory", {}},
      {"Digest aborted, problem creating tmp digest",
       [](Fixture& f) { fs::create_directories(f.Path("digest.tsd.tmp")); },
       "open {dir}/digest.tsd.tmp: is a directory", {"digest.tsd.tmp"}},
      // A TSM file of the store that is gone from the directory.
      {"Digest aborted, problem writing tmp digest", [](Fixture& f) { fs::remove(f.Path(kB)); },
       "stat {dir}/" + kB + ": No such file or directory", {}},
      // The target is a directory that is not empty: the temporary file
      // stays beside it.
      {"Digest aborted, problem renaming tmp digest",
       [](Fixture& f) {
         // A rename cannot put a file over a directory, so the digest is already complete as a
         // temporary file when this step fails.
         fs::create_directories(f.Path("digest.tsd"));
         WriteFile(f.Path("digest.tsd/x"), "");
       },
       "rename {dir}/digest.tsd.tmp {dir}/digest.tsd: is a directory", {"digest.tsd", "digest.tsd.tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f;
    WriteShard(f);
    f.Open();
    c.fault(f);
    std::string want = c.error;
    // Replaces each {dir}, five characters long, until none is found; the rename message has two.
    // The loop ends because the directory's path does not contain the marker itself.
    for (size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, f.dir);
    auto d = f.e->Digest();
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), want);
    const auto lines = LinesWith(f.out, c.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("error=\"" + want + "\"")) << lines[0];
    EXPECT_THAT(LoggedMessages(f.out), ::testing::Contains("Engine digest (end)"));
    std::vector<std::string> digests;
    // In the first case the shard path is a plain file, and iterating it would throw.
    if (fs::is_directory(f.dir)) {
      for (const std::string& n : DirNames(f.dir)) {
        if (n.starts_with("digest")) digests.push_back(n);
      }
    }
    EXPECT_EQ(digests, c.left);
  }
}

}  // namespace
}  // namespace vorn::tsm1
