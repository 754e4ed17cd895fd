// Writes, drops, log rotation, log compaction and level compactions of a
// TSI partition.
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/bufio/bufio.h"
#include "tsdb/errors.h"
#include "tsdb/index/tsi1/log_file_test_util.h"
#include "tsdb/index/tsi1/partition.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsi1 {

// The background steps, called directly where no planning would reach them.
struct PartitionInternals {
  static void CompactLogFile(Partition& p, std::shared_ptr<LogFile> f) { p.compactLogFile(std::move(f)); }
  // Hands over no older files and a fresh signal that nothing else holds, so the call cannot be
  // interrupted. It runs on the calling thread, which lets a death test see a failed assertion in
  // it.
  static void CompactToLevel(Partition& p, std::vector<std::shared_ptr<IndexFile>> files, int level) {
    p.compactToLevel(std::move(files), IndexFiles{}, level, std::make_shared<pool::Signal>());
  }
  // Merges the two oldest files of the level as a planned task would, on
  // the calling thread and without planning again.
  static void MergeOldest(Partition& p, int level) {
    auto fs = p.RetainFileSet();
    ASSERT_TRUE(fs.has_value());
    // The files come newest first, so the two oldest are the last two: from IDs 3, 2, 1 the erase
    // below keeps 2 and 1. The count check has to come first, as end() - 2 is invalid on a shorter
    // list.
    IndexFiles files = (*fs)->LastContiguousIndexFilesByLevel(level);
    ASSERT_GE(files.size(), 2u);
    files.erase(files.begin(), files.end() - 2);
    // Taken relative to the oldest file kept, so it holds what lies below both inputs.
    IndexFiles older = (*fs)->IndexFilesOlderThan(files.back());
    // The files need references of their own before the set lets go of its own. Between the two
    // steps a file without one could be closed while the merge still reads it.
    files.Retain();
    older.Retain();
    (*fs)->Release();
    // The level passed is that of the output, hence level + 1. The result is dropped, so a failed
    // merge is not tried again and a test sees the state that the failure left.
    p.compactToLevel(files, older, level + 1, std::make_shared<pool::Signal>());
  }
};

namespace {

using models::Tag;
using models::Tags;
using testutil::DecodeLog;
using tsdb::testutil::CaptureOutput;
using tsdb::testutil::FileSizeLimit;
using tsdb::testutil::LogfmtEntry;
using tsdb::testutil::ParseLogfmt;
using tsdb::testutil::ReadFile;
using tsdb::testutil::TempDir;

// A series given as "name,key=value[,key=value...]", with the bytes its
// views point into.
struct Series {
  std::string name;
  std::vector<std::pair<std::string, std::string>> tags;
  // Cuts at commas: "cpu,host=a,region=west" gives the name "cpu" and the pairs host/a and
  // region/west. Without a comma substr(0, npos) takes the whole text as the name and there are no
  // tags. There is no escaping, and every pair needs its '='.
  explicit Series(std::string_view s) {
    size_t comma = s.find(',');
    name = std::string(s.substr(0, comma));
    while (comma != std::string_view::npos) {
      s = s.substr(comma + 1);
      comma = s.find(',');
      const std::string_view kv = s.substr(0, comma);
      const size_t eq = kv.find('=');
      tags.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
};

// A batch of series with its name and tag views.
struct Batch {
  // Owns the bytes that names and tags point into, so it must not change once build has run. A
  // copied Batch would still view the strings of its source, which is why batches are passed by
  // reference.
  std::vector<Series> series;
  std::vector<std::string_view> names;
  std::vector<Tags> tags;
  // Each Series copies its text, so temporaries such as the result of fmt::format may be listed
  // here.
  Batch(std::initializer_list<std::string_view> list) {
    for (auto s : list) series.emplace_back(s);
    build();
  }
  // For generated lists and for a batch of no series at all.
  explicit Batch(const std::vector<std::string>& list) {
    for (const auto& s : list) series.emplace_back(s);
    build();
  }
  // Runs after the last series is in place: a growing vector moves its strings, and short strings
  // keep their bytes inside the object, so views taken earlier would dangle.
  void build() {
    for (const Series& s : series) {
      names.push_back(s.name);
      Tags t;
      for (const auto& [k, v] : s.tags) t.push_back(Tag{std::string_view(k), std::string_view(v)});
      tags.push_back(std::move(t));
    }
  }
};

// The step and level at which a fault hook fires: either failing the step
// or pausing there until the test lets it go on.
class StepGate {
 public:
  StepGate(CompactionStep step, int level) : step_(step), level_(level) {}
  // Called on the thread that runs the compaction. Both paths return success, so this gate pauses
  // a step without failing it.
  Error At(CompactionStep step, int level) {
    if (step != step_ || level != level_) return Error();
    std::unique_lock lock(mu_);
    // The flag stays set, so AwaitReached returns at once even when it is called after the step
    // was reached.
    reached_ = true;
    cv_.notify_all();
    // Waiting gives up mu_, without which AwaitReached and Release could not get in. released_
    // stays true as well, so later arrivals at the same step pass straight through.
    cv_.wait(lock, [&] { return released_; });
    return Error();
  }
  void AwaitReached() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reached_; });
  }
  // Has to come before Partition::Wait or Close, since both wait for the task that is held at the
  // gate.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  CompactionStep step_;
  int level_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false, released_ = false;
};

// Each test works in its own temporary directory, with the series file in "_series" and the
// partition in "0", whose base name gives the partition its number. Tests that need settings made
// before Open call Make and open the partition themselves; the others use MustOpen.
class PartitionCompactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sfile = std::make_unique<tsdb::SeriesFile>(dir.Join("_series"));
    ASSERT_TRUE(sfile->Open().ok());
  }
  // The partition goes first because it uses the series file up to its end. A test may have closed
  // p already, so this relies on a second Close succeeding.
  void TearDown() override {
    if (p) {
      EXPECT_TRUE(p->Close().ok());
    }
    p.reset();
    ASSERT_TRUE(sfile->Close().ok());
  }

  // A partition of pdir logging to `out`; opened unless told otherwise.
  std::unique_ptr<Partition> Make(int64_t maxLogFileSize = DefaultMaxLogFileSize) {
    // The partition is returned unopened, which leaves room to set readOnly, nosync or a disabled
    // count before Open.
    auto q = std::make_unique<Partition>(sfile.get(), pdir);
    q->MaxLogFileSize = maxLogFileSize;
    q->WithLogger(logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo));
    return q;
  }
  void MustOpen(int64_t maxLogFileSize = DefaultMaxLogFileSize) {
    p = Make(maxLogFileSize);
    Error err = p->Open();
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // The new partition takes over the size limit and nothing else: a fault hook, a disable count
  // and the other settings are gone. Level compactions are therefore enabled, and Open may start
  // some in the background.
  void Reopen() {
    ASSERT_TRUE(p->Close().ok());
    // Read before MustOpen, which destroys the old partition when it assigns p.
    const int64_t max = p->MaxLogFileSize;
    MustOpen(max);
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result; after a failure the
  // caller gets an empty list.
  std::vector<uint64_t> MustAdd(const Batch& b) {
    auto ids = p->createSeriesListIfNotExists(b.names, b.tags);
    EXPECT_TRUE(ids.has_value()) << ids.error().message();
    return ids.value_or(std::vector<uint64_t>{});
  }
  // Asks the series file and not the partition, so the ID is known for a dropped series too. A
  // series that the series file lacks is created there, without being added to the partition.
  uint64_t SeriesID(std::string_view s) {
    Batch b{s};
    return (*sfile->CreateSeriesListIfNotExists(b.names, b.tags))[0];
  }

  // Reads the file on disk, which can differ from the set in memory when writing the MANIFEST
  // failed. The order is kept, newest file first, and the tests compare it.
  std::vector<std::string> ManifestFiles() {
    auto m = ReadManifestFile(pdir + "/MANIFEST");
    EXPECT_TRUE(m.has_value());
    return m ? m->first.Files : std::vector<std::string>{};
  }
  // A set, because directory iteration has no fixed order.
  std::set<std::string> DirFiles() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(pdir)) names.insert(e.path().filename().string());
    return names;
  }
  // The logged entries with the given message, since the mark.
  std::vector<LogfmtEntry> Logged(std::string_view msg) {
    std::vector<LogfmtEntry> got;
    const auto lines = out.Lines();
    for (size_t i = mark; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      LogfmtEntry e = ParseLogfmt(line);
      if (e["msg"] == msg) got.push_back(std::move(e));
    }
    return got;
  }
  // Which of the series are in the partition, as its reads tell.
  void ExpectSeries(std::string_view s, bool present) {
    // Compares three views of the index that must agree: the live series set, the measurement's
    // iterator and, for a series that is present, its tag values.
    const Series x(s);
    const uint64_t id = SeriesID(s);
    EXPECT_EQ(p->SeriesIDSet()->Contains(id), present) << s;
    auto itr = p->MeasurementSeriesIDIterator(x.name);
    ASSERT_TRUE(itr.has_value());
    bool found = false;
    // A null iterator means that no series was found, which is right for an absent series and
    // fails the check below for one that is expected.
    if (*itr) {
      while (true) {
        auto e = (*itr)->Next();
        ASSERT_TRUE(e.has_value());
        // ID 0 marks the end of the iteration; it is no series.
        if (e->SeriesID == 0) break;
        found = found || e->SeriesID == id;
      }
      ASSERT_TRUE((*itr)->Close().ok());
    }
    EXPECT_EQ(found, present) << s;
    // Tag values are left out for an absent series, since another series may share them: dropping
    // "cpu,host=a" says nothing about host=a on a series with more tags.
    if (present) {
      for (const auto& [k, v] : x.tags) EXPECT_TRUE(*p->HasTagValue(x.name, k, v)) << s;
    }
  }

  // Writes an index file of the given name holding the series.
  void WriteIndexFile(const std::string& name, const Batch& b) {
    // Produces the file by compacting a real log, so its content has the form that the partition
    // itself writes. The log is built outside the partition's directory, where Open will not come
    // across it.
    std::filesystem::create_directories(pdir);
    const std::string tmp = dir.Join("build.tsl");
    {
      LogFile l(sfile.get(), tmp);
      ASSERT_TRUE(l.Open().ok());
      // Starts empty, so every series of the batch counts as new and gets logged.
      tsdb::SeriesIDSet held;
      ASSERT_TRUE(l.AddSeriesList(&held, b.names, b.tags).has_value());
      auto sink = bufio::FileSink::Create(pdir + "/" + name);
      ASSERT_TRUE(sink.has_value());
      int64_t n = 0;
      ASSERT_TRUE(l.CompactTo(sink->get(), 0, 0, nullptr, &n).ok());
      ASSERT_TRUE((*sink)->Close().ok());
      ASSERT_TRUE(l.Close().ok());
    }
    // Every call uses the same log path. If the file stayed, the next call would open it and carry
    // these series into its own index file.
    std::filesystem::remove(tmp);
  }
  void WriteManifest(const std::vector<std::string>& files) {
    Manifest m = NewManifest(pdir + "/MANIFEST");
    m.Files = files;
    ASSERT_TRUE(m.Write().has_value());
  }

  // Three level-1 index files (IDs 1 to 3) below the active log L0-4, with
  // compactions held off: every write rotates.
  void ThreeLevelOneFiles() {
    // A limit of 1 byte is reached by every write, so each add rotates the log: L0-1 becomes L1-1
    // while L0-2 takes over, and so on up to the active L0-4.
    p = Make(1);
    // Called before Open, so that opening plans nothing, and it leaves the count at 1: a test that
    // wants merges must enable them first. Log compactions are not held off by it, which is how
    // the level-1 files come about.
    p->DisableCompactions();
    ASSERT_TRUE(p->Open().ok());
    for (const char* s : {"cpu,host=a", "cpu,host=b", "mem,host=c"}) {
      MustAdd(Batch{s});
      // Lets each log become its index file before the next write, so that no two log compactions
      // overlap.
      p->Wait();
    }
    ASSERT_EQ(ManifestFiles(),
              (std::vector<std::string>{"L0-00000004.tsl", "L1-00000003.tsi", "L1-00000002.tsi", "L1-00000001.tsi"}));
  }

  TempDir dir;
  std::string pdir = dir.Join("0");
  CaptureOutput out;
  // Index of the first log line that Logged looks at. Tests that loop over cases move it forward,
  // since the captured output runs through the whole test.
  size_t mark = 0;
  std::unique_ptr<tsdb::SeriesFile> sfile;
  // Declared last and so destroyed first, while the series file, the captured output and the
  // directory still exist.
  std::unique_ptr<Partition> p;
};

// ---- Writes and drops ----------------------------------------------------------

TEST_F(PartitionCompactTest, AWriteThatFillsTheLogRotatesAndCompactsIt) {
  MustOpen(1048576);
  MustAdd(Batch{"cpu,host=a"});
  const int64_t size = p->ActiveLogFile()->Size();
  // A measurement tombstone is 10 bytes plus its name, with a 3-byte length
  // for these sizes; the later tombstone of "x" takes 10 bytes.
  const std::string big(size_t(1048576 - 10 - 11 - size), 'm');
  // The name has 1048576 - 21 - size bytes and its entry adds 11 to that, so the log ends at
  // 1048566 bytes, 10 short of the limit, and must not rotate yet.
  ASSERT_TRUE(p->DropMeasurement(big).ok());
  ASSERT_EQ(p->ActiveLogFile()->Size(), 1048576 - 10);
  EXPECT_EQ(p->ActiveLogFile()->ID(), 1);

  // These 10 bytes bring the log to exactly 1048576, which shows that reaching the limit is enough
  // to rotate.
  ASSERT_TRUE(p->DropMeasurement("x").ok());
  // The switch to the new log happens within the write, so it can be checked before Wait. The
  // index file and the removal of the old log come from the background task.
  EXPECT_EQ(p->ActiveLogFile()->ID(), 2);
  p->Wait();
  EXPECT_EQ(ManifestFiles(), (std::vector<std::string>{"L0-00000002.tsl", "L1-00000001.tsi"}));
  EXPECT_EQ(DirFiles(), (std::set<std::string>{"MANIFEST", "L0-00000002.tsl", "L1-00000001.tsi"}));
  ExpectSeries("cpu,host=a", true);
  EXPECT_FALSE(*p->MeasurementExists("x"));

  auto done = Logged("Log file compacted");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["lvl"], "info");
  EXPECT_EQ(done[0]["tsi1_log_file_id"], "1");
  EXPECT_EQ(done[0]["op_name"], "tsi1_compact_log_file");
  EXPECT_EQ(done[0]["index"], "tsi");
  // The logged size has to be that of the finished file on disk.
  EXPECT_EQ(done[0]["bytes"], std::to_string(std::filesystem::file_size(pdir + "/L1-00000001.tsi")));
  EXPECT_TRUE(done[0]["elapsed"].ends_with("ms")) << done[0]["elapsed"];
  EXPECT_EQ(Logged("TSI log compaction (start)").size(), 1u);
  EXPECT_EQ(Logged("TSI log compaction (end)").size(), 1u);

  // The compacted file is read again after a reopen.
  Reopen();
  ExpectSeries("cpu,host=a", true);
}

TEST_F(PartitionCompactTest, KnownSeriesAndEmptyListsWriteNothing) {
  MustOpen();
  // The first series appears twice. Its first entry returns the new ID and the third entry returns
  // 0, because by then the partition holds it.
  const Batch b{"cpu,host=a", "cpu,host=b", "cpu,host=a"};
  auto ids = MustAdd(b);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], 0u);
  EXPECT_NE(ids[1], 0u);
  EXPECT_EQ(ids[2], 0u);
  const std::string path = p->ActiveLogFile()->Path();
  const std::string before = ReadFile(path);
  // Comparing the file's bytes around these calls shows that nothing was appended, not even an
  // empty entry.
  EXPECT_EQ(MustAdd(b), (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_TRUE(p->DropSeriesList({}).ok());
  EXPECT_TRUE(MustAdd(Batch(std::vector<std::string>{})).empty());
  EXPECT_EQ(ReadFile(path), before);

  std::vector<std::string_view> names{"cpu", "mem"};
  std::vector<Tags> tags(1);
  // Two names with one tag set fail as a whole, before the log is touched. The 0 in the message is
  // the partition's number.
  auto uneven = p->createSeriesListIfNotExists(names, tags);
  ASSERT_FALSE(uneven.has_value());
  EXPECT_EQ(uneven.error().message(), "uneven batch, partition 0 sent 2 names and 1 tags");
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(PartitionCompactTest, DropMeasurementTombstonesWhatIsLiveInOrder) {
  MustOpen();
  const auto ids = MustAdd(Batch{"cpu,host=a,region=west,zone=z1", "cpu,host=b", "cpu,host=c", "mem,host=a"});
  auto log = p->ActiveLogFile();
  // Goes to the log directly, so single tombstones can be set that the partition's own drop calls
  // would not produce.
  ASSERT_TRUE(log->DeleteTagValue("cpu", "host", "b").ok());
  ASSERT_TRUE(log->DeleteTagKey("cpu", "zone").ok());
  ASSERT_TRUE(p->DropSeries(ids[2]).ok());
  // Marks where the entries of the drop begin, so that only those are decoded.
  const size_t before = ReadFile(log->Path()).size();

  ASSERT_TRUE(p->DropMeasurement("cpu").ok());
  const auto entries = DecodeLog(ReadFile(log->Path()).substr(before));
  // Each entry reads flag/series ID/name/key/value. Keys come in order, each followed by its live
  // values, then the live series, then the measurement. Already deleted things are left out: the
  // value host=b, the key zone and the third series. Yet host=c is listed though its series was
  // dropped, and the second series though its value was deleted.
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "4/0/cpu/host/", "8/0/cpu/host/a", "8/0/cpu/host/c", "4/0/cpu/region/",
                         "8/0/cpu/region/west",
                         // The key is deleted, its value is not.
                         "8/0/cpu/zone/z1",
                         fmt::format("1/{}///", ids[0]), fmt::format("1/{}///", ids[1]), "2/0/cpu//"}));

  // The series left the partition's set too.
  EXPECT_EQ(p->SeriesIDSet()->Slice(), std::vector<uint64_t>{ids[3]});
  EXPECT_FALSE(*p->MeasurementHasSeries("cpu"));
  EXPECT_FALSE(*p->MeasurementExists("cpu"));
  ExpectSeries("cpu,host=b", false);

  // Created again, they are logged and read again.
  const auto again = MustAdd(Batch{"cpu,host=a,region=west,zone=z1", "cpu,host=b"});
  // The series file kept the series, so they get their old IDs back. The IDs are returned rather
  // than 0 because the drop took them out of the partition's set.
  EXPECT_EQ(again, (std::vector<uint64_t>{ids[0], ids[1]}));
  ExpectSeries("cpu,host=a,region=west,zone=z1", true);
  ExpectSeries("cpu,host=b", true);
  EXPECT_TRUE(*p->MeasurementExists("cpu"));
  // Replaying the log must let the later creation win over the earlier tombstone, while host=c,
  // which was not created again, stays dropped.
  Reopen();
  ExpectSeries("cpu,host=b", true);
  ExpectSeries("cpu,host=c", false);
}

TEST_F(PartitionCompactTest, WritesAfterCloseAndInAReadOnlyPartition) {
  MustOpen();
  const uint64_t id = MustAdd(Batch{"cpu,host=a"})[0];
  ASSERT_TRUE(p->Close().ok());
  const Batch b{"cpu,host=b"};
  // Each write call is tried, since each has to check for closing by itself.
  EXPECT_EQ(p->createSeriesListIfNotExists(b.names, b.tags).error(), tsdb::ErrIndexClosing);
  EXPECT_EQ(p->DropMeasurement("cpu"), tsdb::ErrIndexClosing);
  EXPECT_EQ(p->DropSeries(id), tsdb::ErrIndexClosing);
  EXPECT_EQ(p->DropSeriesList(std::vector<uint64_t>{id}), tsdb::ErrIndexClosing);

  // With a limit of 1 byte the existing log is long over its size, so CheckLogFile would rotate it
  // if the partition were writable. The unchanged MANIFEST at the end shows that it did not.
  p = Make(1);
  p->readOnly = true;
  ASSERT_TRUE(p->Open().ok());
  // The returned error wraps ErrPartitionReadOnly, so it is matched with Is and not with equality.
  EXPECT_TRUE(p->createSeriesListIfNotExists(b.names, b.tags).error().Is(ErrPartitionReadOnly));
  EXPECT_TRUE(p->DropSeries(id).Is(ErrPartitionReadOnly));
  EXPECT_TRUE(p->DropMeasurement("cpu").Is(ErrPartitionReadOnly));
  EXPECT_TRUE(p->CheckLogFile().ok());
  p->Compact();
  EXPECT_EQ(p->CurrentCompactionN(), 0);
  EXPECT_EQ(ManifestFiles(), std::vector<std::string>{"L0-00000001.tsl"});
}

TEST_F(PartitionCompactTest, ALogThatRefusesWritesIsRotated) {
  p = Make();
  p->nosync = true;
  p->logbufferSize = 64;  // appends reach the file soon
  ASSERT_TRUE(p->Open().ok());
  MustAdd(Batch{"cpu,host=a"});
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back(fmt::format("mem,host=h{}", i));
  const Batch b(many);
  // The series file takes the series first: the limit is meant for the log.
  ASSERT_TRUE(sfile->CreateSeriesListIfNotExists(b.names, b.tags).has_value());
  const int64_t size = p->ActiveLogFile()->Size();
  {
    // The limit applies to every file the process writes, so it is kept to this one call. A
    // hundred new series need more than the 100 bytes left, and the 64-byte buffer makes the write
    // fail within the call rather than at a later flush.
    FileSizeLimit limit(rlim_t(size + 100));
    EXPECT_FALSE(p->createSeriesListIfNotExists(b.names, b.tags).has_value());
  }
  ASSERT_TRUE(p->ActiveLogFile()->RefusesWrites());
  // The log is far below the default limit, so its refusal to take writes is the sole reason for
  // the rotation.
  ASSERT_TRUE(p->CheckLogFile().ok());
  EXPECT_EQ(p->ActiveLogFile()->ID(), 2);
  p->Wait();
  EXPECT_EQ(ManifestFiles(), (std::vector<std::string>{"L0-00000002.tsl", "L1-00000001.tsi"}));
  // Writes go on in the new log.
  MustAdd(b);
  ExpectSeries("mem,host=h99", true);
  // What was logged before the failed write survives the compaction of the broken log.
  ExpectSeries("cpu,host=a", true);
}

// ---- Level compactions --------------------------------------------------------

TEST_F(PartitionCompactTest, TheTwoOldestFilesOfALevelMerge) {
  ThreeLevelOneFiles();
  p->EnableCompactions();
  p->Compact();
  p->Wait();
  // The output takes the next number, 5, after the active log's 4, and stands where its inputs
  // stood, behind the newer L1-3. One merge takes two files, so L1-3 is left without a partner.
  EXPECT_EQ(ManifestFiles(), (std::vector<std::string>{"L0-00000004.tsl", "L1-00000003.tsi", "L2-00000005.tsi"}));
  EXPECT_EQ(DirFiles(), (std::set<std::string>{"MANIFEST", "L0-00000004.tsl", "L1-00000003.tsi", "L2-00000005.tsi"}));
  for (const char* s : {"cpu,host=a", "cpu,host=b", "mem,host=c"}) ExpectSeries(s, true);

  auto start = Logged("Performing full compaction");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["src"], "2,1");
  EXPECT_EQ(start[0]["dst"], pdir + "/L2-00000005.tsi");
  EXPECT_EQ(start[0]["tsi1_level"], "2");
  EXPECT_EQ(start[0]["op_name"], "tsi1_compact_to_level");
  auto done = Logged("Full compaction complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["path"], pdir + "/L2-00000005.tsi");
  EXPECT_EQ(done[0]["bytes"], std::to_string(std::filesystem::file_size(pdir + "/L2-00000005.tsi")));
  EXPECT_TRUE(done[0]["elapsed"].ends_with("ms"));
  EXPECT_FALSE(done[0]["kb_per_sec"].empty());
  auto removed = Logged("Removing index file");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0]["path"], pdir + "/L1-00000002.tsi");
  EXPECT_EQ(removed[1]["path"], pdir + "/L1-00000001.tsi");
  // In that order.
  const auto lines = out.Lines();
  // Gives the position of the first line with the message, or the number of lines when there is
  // none. The counts checked above make sure that each message exists.
  auto at = [&](std::string_view msg) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (ParseLogfmt(lines[i])["msg"] == msg) return i;
    }
    return lines.size();
  };
  EXPECT_LT(at("Performing full compaction"), at("Full compaction complete"));
  EXPECT_LT(at("Full compaction complete"), at("Removing index file"));

  // A single level-1 file is left alone, and so is the single level-2 one.
  p->Compact();
  p->Wait();
  EXPECT_EQ(ManifestFiles().size(), 3u);
  Reopen();
  for (const char* s : {"cpu,host=a", "cpu,host=b", "mem,host=c"}) ExpectSeries(s, true);
}

TEST_F(PartitionCompactTest, LevelSixMergesIntoSevenAndSevenNeverMerges) {
  WriteIndexFile("L6-00000004.tsi", Batch{"a,k=4"});
  WriteIndexFile("L6-00000003.tsi", Batch{"a,k=3"});
  WriteIndexFile("L7-00000002.tsi", Batch{"a,k=2"});
  WriteIndexFile("L7-00000001.tsi", Batch{"a,k=1"});
  // Listed newest first, like a MANIFEST the partition writes. Their IDs end at 4, so the new log
  // gets 5 and the merged file 6.
  WriteManifest({"L6-00000004.tsi", "L6-00000003.tsi", "L7-00000002.tsi", "L7-00000001.tsi"});
  MustOpen();  // plans at open
  p->Wait();
  // The merged file takes the place of the level-6 files, ahead of the older level-7 ones. That
  // makes three files at level 7, enough for a merge, and the next planning still leaves them
  // alone.
  EXPECT_EQ(ManifestFiles(), (std::vector<std::string>{"L0-00000005.tsl", "L7-00000006.tsi", "L7-00000002.tsi",
                                                       "L7-00000001.tsi"}));
  p->Compact();
  p->Wait();
  EXPECT_EQ(ManifestFiles().size(), 4u);
  for (const char* s : {"a,k=1", "a,k=2", "a,k=3", "a,k=4"}) ExpectSeries(s, true);
}

TEST_F(PartitionCompactTest, DisablingInterruptsAMergeAndALogCompaction) {
  struct Case {
    const char* name;
    int level;  // 1: the log compaction
    const char* message;
    std::vector<std::string> kept;
    const char* partial;
  };
  for (const Case& tc : {
           Case{"merge", 2, "Cannot compact index files",
                {"L0-00000004.tsl", "L1-00000003.tsi", "L1-00000002.tsi", "L1-00000001.tsi"}, "L2-00000005.tsi"},
           Case{"log compaction", 1, "Cannot compact log file",
                {"L0-00000005.tsl", "L0-00000004.tsl", "L1-00000003.tsi", "L1-00000002.tsi", "L1-00000001.tsi"},
                "L1-00000004.tsi"},
       }) {
    SCOPED_TRACE(tc.name);
    mark = out.Lines().size();
    ThreeLevelOneFiles();
    StepGate gate(CompactionStep::kCompact, tc.level);
    p->compactionFault = [&](CompactionStep s, int l) { return gate.At(s, l); };
    // Brings the count to 0. Without this the DisableCompactions below would be a second one,
    // which does not interrupt what runs.
    p->EnableCompactions();
    if (tc.level == 2) {
      p->Compact();
    } else {
      // Rotates the log because of the 1-byte limit: L0-5 becomes active and L0-4 goes to the
      // background, to be written as L1-4.
      MustAdd(Batch{"log,host=d"});
    }
    gate.AwaitReached();
    // Called while the task is held at the gate, so the interrupt is certain to be set before the
    // writing starts.
    p->DisableCompactions();
    gate.Release();
    p->Wait();

    auto failed = Logged(tc.message);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["lvl"], "error");
    EXPECT_EQ(failed[0]["error"], "tsi1: compaction interrupted");
    // The inputs stay listed, since the interrupted output was not put in their place.
    EXPECT_EQ(ManifestFiles(), tc.kept);
    EXPECT_TRUE(std::filesystem::exists(pdir + "/" + tc.partial));
    // The half-written output is not in the MANIFEST, so Open removes it. The new partition has no
    // hook, which also ends the use of this case's gate.
    Reopen();
    EXPECT_FALSE(std::filesystem::exists(pdir + "/" + tc.partial));
    for (const char* s : {"cpu,host=a", "cpu,host=b", "mem,host=c"}) ExpectSeries(s, true);
    ASSERT_TRUE(p->Close().ok());
    p.reset();
    std::filesystem::remove_all(pdir);
  }
}

TEST_F(PartitionCompactTest, DisableAndEnableCount) {
  ThreeLevelOneFiles();  // disabled once
  // A second disable fires nothing: a log compaction under way finishes.
  StepGate gate(CompactionStep::kCompact, 1);
  p->compactionFault = [&](CompactionStep s, int l) { return gate.At(s, l); };
  MustAdd(Batch{"log,host=d"});
  gate.AwaitReached();
  // Raises the count from 1 to 2.
  p->DisableCompactions();
  gate.Release();
  p->Wait();
  EXPECT_TRUE(Logged("Cannot compact log file").empty());
  // Three from the setup and the one that was held at the gate.
  EXPECT_EQ(Logged("Log file compacted").size(), 4u);
  // Cleared after Wait, when no task is running that could read it.
  p->compactionFault = nullptr;

  const size_t files = ManifestFiles().size();
  p->EnableCompactions();
  p->Compact();  // still disabled once
  EXPECT_EQ(p->CurrentCompactionN(), 0);
  p->EnableCompactions();
  // Must not go below 0. At -1 the next DisableCompactions would merely bring the count back to 0,
  // and the Compact after it would start a merge.
  p->EnableCompactions();  // stays at 0
  p->DisableCompactions();
  p->Compact();
  EXPECT_EQ(p->CurrentCompactionN(), 0);
  EXPECT_EQ(ManifestFiles().size(), files);
  p->EnableCompactions();
  p->Compact();
  p->Wait();
  EXPECT_LT(ManifestFiles().size(), files);
}

TEST_F(PartitionCompactTest, AFiredSignalEndsAMergeBeforeItBegins) {
  ThreeLevelOneFiles();
  StepGate gate(CompactionStep::kBegin, 2);
  p->compactionFault = [&](CompactionStep s, int l) { return gate.At(s, l); };
  p->EnableCompactions();
  p->Compact();
  gate.AwaitReached();
  // The merge is held before its first work, so it has to notice the signal by itself: it logs the
  // interruption and does not get as far as naming its files.
  p->DisableCompactions();
  gate.Release();
  p->Wait();
  auto failed = Logged("Cannot begin compaction");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "tsi1: compaction interrupted");
  EXPECT_TRUE(Logged("Performing full compaction").empty());
  // The files were released: Close does not wait for them.
  ASSERT_TRUE(p->Close().ok());
  EXPECT_EQ(ManifestFiles().size(), 4u);
  p->Compact();  // closing: nothing starts
  EXPECT_EQ(p->CurrentCompactionN(), 0);
}

// Each failing step logs its message with "error" and leaves the files as
// listed.
TEST_F(PartitionCompactTest, FailedStepsOfTheCompactions) {
  struct Case {
    CompactionStep step;
    int level;
    const char* message;
    std::vector<std::string> manifest;  // after the task
    std::set<std::string> extra;        // on disk beyond the manifest
  };
  // At level 1 the write rotates L0-4 out and L0-5 in, and L0-4 is to become L1-4. At level 2 the
  // files L1-2 and L1-1 are to become L2-5.
  const std::vector<std::string> logBefore = {"L0-00000005.tsl", "L0-00000004.tsl", "L1-00000003.tsi",
                                              "L1-00000002.tsi", "L1-00000001.tsi"};
  const std::vector<std::string> logAfter = {"L0-00000005.tsl", "L1-00000004.tsi", "L1-00000003.tsi",
                                             "L1-00000002.tsi", "L1-00000001.tsi"};
  const std::vector<std::string> mergeBefore = {"L0-00000004.tsl", "L1-00000003.tsi", "L1-00000002.tsi",
                                                "L1-00000001.tsi"};
  const std::vector<std::string> mergeAfter = {"L0-00000004.tsl", "L1-00000003.tsi", "L2-00000005.tsi"};
  using S = CompactionStep;
  // A failure up to and including kManifest leaves the old MANIFEST, so the output is the stray
  // file, except at kCreate, where none exists yet. Closing and removing the inputs come after the
  // new MANIFEST, so there the inputs are the stray files.
  const std::vector<Case> cases = {
      {S::kCreate, 1, "Cannot create index file", logBefore, {}},
      {S::kCompact, 1, "Cannot compact log file", logBefore, {"L1-00000004.tsi"}},
      {S::kCloseOutput, 1, "Cannot close log file", logBefore, {"L1-00000004.tsi"}},
      {S::kOpen, 1, "Cannot open compacted index file", logBefore, {"L1-00000004.tsi"}},
      // The new set stays in memory; the old MANIFEST lists the log.
      {S::kManifest, 1, "Cannot update manifest", logBefore, {"L1-00000004.tsi"}},
      {S::kCloseOld, 1, "Cannot close log file", logAfter, {"L0-00000004.tsl"}},
      {S::kRemoveOld, 1, "Cannot remove log file", logAfter, {"L0-00000004.tsl"}},
      {S::kCreate, 2, "Cannot create compaction files", mergeBefore, {}},
      {S::kCompact, 2, "Cannot compact index files", mergeBefore, {"L2-00000005.tsi"}},
      {S::kCloseOutput, 2, "Error closing index file", mergeBefore, {"L2-00000005.tsi"}},
      {S::kOpen, 2, "Cannot open new index file", mergeBefore, {"L2-00000005.tsi"}},
      {S::kManifest, 2, "Cannot write manifest", mergeBefore, {"L2-00000005.tsi"}},
      {S::kCloseOld, 2, "Cannot close index file", mergeAfter, {"L1-00000002.tsi", "L1-00000001.tsi"}},
      {S::kRemoveOld, 2, "Cannot remove index file", mergeAfter, {"L1-00000002.tsi", "L1-00000001.tsi"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("{} at level {}", tc.message, tc.level));
    mark = out.Lines().size();
    ThreeLevelOneFiles();
    p->compactionFault = [&](CompactionStep s, int l) {
      return s == tc.step && l == tc.level ? NewError("injected") : Error();
    };
    // Compactions stay disabled: a planned merge would be tried again.
    if (tc.level == 1) {
      MustAdd(Batch{"log,host=d"});
    } else {
      // Runs the merge directly, which works although the count still holds off planned ones.
      PartitionInternals::MergeOldest(*p, 1);
    }
    p->Wait();
    auto failed = Logged(tc.message);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["lvl"], "error");
    EXPECT_EQ(failed[0]["error"], "injected");
    // Checked together with the directory, so that both a wrong list and an unexpected leftover
    // file show up.
    EXPECT_EQ(ManifestFiles(), tc.manifest);
    std::set<std::string> want(tc.manifest.begin(), tc.manifest.end());
    want.insert("MANIFEST");
    want.insert(tc.extra.begin(), tc.extra.end());
    EXPECT_EQ(DirFiles(), want);
    // The partition still answers from whatever set is installed.
    for (const char* s : {"cpu,host=a", "cpu,host=b", "mem,host=c"}) ExpectSeries(s, true);
    ASSERT_TRUE(p->Close().ok());
    // What the MANIFEST does not list goes at the next open.
    p = Make();
    // Otherwise the level-1 files would start merging at Open, while the checks below look at the
    // directory.
    p->DisableCompactions();
    ASSERT_TRUE(p->Open().ok());
    for (const std::string& f : tc.extra) EXPECT_FALSE(std::filesystem::exists(pdir + "/" + f)) << f;
    for (const char* s : {"cpu,host=a", "cpu,host=b", "mem,host=c"}) ExpectSeries(s, true);
    ASSERT_TRUE(p->Close().ok());
    p.reset();
    // The next case expects file numbers to start at 1 again. The series file is shared by the
    // cases and stays.
    std::filesystem::remove_all(pdir);
  }
}

// Counts the tries of the merge into level 2, failing the first `failing`
// of them, and lets a test wait for a number of tries.
class MergeTries {
 public:
  explicit MergeTries(int failing) : failing_(failing) {}
  Error At(CompactionStep s, int level) {
    if (s != CompactionStep::kCompact || level != 2) return Error();
    std::lock_guard lock(mu_);
    // Notifying before the increment is fine: mu_ is held until the return value is computed, so a
    // woken waiter sees the new count.
    cv_.notify_all();
    // With failing_ = 1 the first try fails and the second goes on.
    return ++tries_ <= failing_ ? NewError("disk full") : Error();
  }
  // False when n tries have not come within a minute.
  bool Await(int n) {
    std::unique_lock lock(mu_);
    // The minute is a bound for a broken retry; the pause between tries is one second.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return tries_ >= n; });
  }

 private:
  const int failing_;
  std::mutex mu_;
  std::condition_variable cv_;
  int tries_ = 0;
};

// A failed merge plans again by itself after a pause; the next try runs and
// merges, with no other planning asked for.
TEST_F(PartitionCompactTest, AFailedMergePlansAgainAfterAPause) {
  ThreeLevelOneFiles();
  MergeTries tries(1);
  p->compactionFault = [&](CompactionStep s, int l) { return tries.At(s, l); };
  p->EnableCompactions();
  p->Compact();
  // Waits until the second try is under way, so that the Wait below covers that try and not just
  // the failed one.
  ASSERT_TRUE(tries.Await(2));
  p->Wait();
  EXPECT_EQ(Logged("Cannot compact index files").size(), 1u);
  EXPECT_EQ(Logged("Full compaction complete").size(), 1u);
  // The failed try used up number 5, so the merged file is L2-6.
  EXPECT_EQ(ManifestFiles(), (std::vector<std::string>{"L0-00000004.tsl", "L1-00000003.tsi", "L2-00000006.tsi"}));
  for (const char* s : {"cpu,host=a", "cpu,host=b", "mem,host=c"}) ExpectSeries(s, true);
}

// A merge that keeps failing keeps retrying, and closing ends its pause.
TEST_F(PartitionCompactTest, AMergeThatKeepsFailingRetriesUntilClose) {
  ThreeLevelOneFiles();
  // No count of tries can exceed this, so every one fails.
  MergeTries tries(std::numeric_limits<int>::max());
  p->compactionFault = [&](CompactionStep s, int l) { return tries.At(s, l); };
  p->EnableCompactions();
  p->Compact();
  // The second try shows that the retry happens without a new call to Compact. Close then has to
  // end the loop, and the MANIFEST still lists both inputs.
  ASSERT_TRUE(tries.Await(2));
  ASSERT_TRUE(p->Close().ok());
  EXPECT_EQ(ManifestFiles(),
            (std::vector<std::string>{"L0-00000004.tsl", "L1-00000003.tsi", "L1-00000002.tsi", "L1-00000001.tsi"}));
  // Dropped here because its hook refers to the local tries.
  p.reset();
}

TEST_F(PartitionCompactTest, InvariantsOfTheBackgroundSteps) {
  // This style starts the test binary anew for each death check instead of only forking, since a
  // fork does not carry over the other threads of the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MustOpen();
  // A log file whose name carries no ID.
  auto log = std::make_shared<LogFile>(sfile.get(), dir.Join("nameless.tsl"));
  EXPECT_DEATH(PartitionInternals::CompactLogFile(*p, log), "cannot parse log file id: .*nameless.tsl");
  WriteIndexFile("L1-00000007.tsi", Batch{"a,k=1"});
  auto f = NewIndexFile(sfile.get());
  f->SetPath(pdir + "/L1-00000007.tsi");
  ASSERT_TRUE(f->Open().ok());
  // One file is too few to merge. The assertion fires in the child process, so f stays open and
  // usable in this one.
  EXPECT_DEATH(PartitionInternals::CompactToLevel(*p, {f}, 2),
               "assert failed: at least two index files are required for compaction");
  // The same file twice satisfies the count, which leaves the level as the one thing to fail.
  EXPECT_DEATH(PartitionInternals::CompactToLevel(*p, {f, f}, 0), "assert failed: cannot compact level zero");
  ASSERT_TRUE(f->Close().ok());
}

// ---- Everything at once --------------------------------------------------------

TEST_F(PartitionCompactTest, WritersDropsReadersAndCompactionsTogether) {
  MustOpen(600);  // a rotation every few writes
  constexpr int kWriters = 3, kSeries = 60;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value, because the loop goes on while the thread runs. Each writer has its
    // own measurement, so the expected series do not depend on the threads' order.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kSeries; ++i) {
        const Batch b{fmt::format("m{},k=v{}", w, i)};
        auto ids = p->createSeriesListIfNotExists(b.names, b.tags);
        EXPECT_TRUE(ids.has_value());
      }
    });
  }
  // The dropper creates its own series and drops every even one, and
  // drops a whole measurement.
  std::vector<std::string> dropSeries;
  for (int i = 0; i < kSeries; ++i) dropSeries.push_back(fmt::format("d,k=v{}", i));
  threads.emplace_back([&] {
    for (int i = 0; i < kSeries; ++i) {
      const Batch b{dropSeries[size_t(i)]};
      auto ids = p->createSeriesListIfNotExists(b.names, b.tags);
      ASSERT_TRUE(ids.has_value());
      // The ID is not 0, since no other thread adds these series. Even numbers are dropped and 30
      // odd ones stay.
      if (i % 2 == 0) {
        EXPECT_TRUE(p->DropSeries((*ids)[0]).ok());
      }
      // Happens once, at i = 30, in the middle of the other traffic.
      if (i == kSeries / 2) {
        const Batch g{"gone,k=a", "gone,k=b"};
        EXPECT_TRUE(p->createSeriesListIfNotExists(g.names, g.tags).has_value());
        EXPECT_TRUE(p->DropMeasurement("gone").ok());
      }
    }
  });
  std::atomic<bool> stop{false};
  threads.emplace_back([&] {
    while (!stop.load()) {
      // The answer depends on how far the writers are, so it is ignored; the point is to read
      // while files are swapped and closed.
      for (int w = 0; w < kWriters; ++w) (void)p->HasTagKey(fmt::format("m{}", w), "k");
      if (auto itr = p->TagValueIterator("d", "k")) {
        while (true) {
          auto v = itr->Next();
          // Stops on an error as well as at the end of the values.
          if (!v || !v->has_value()) break;
        }
        EXPECT_TRUE(itr->Close().ok());
      }
      p->Compact();
    }
  });
  // Leaves out the last thread, the reader, which runs until stop is set; joining it before that
  // would hang.
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();
  p->Wait();

  auto check = [&] {
    for (int w = 0; w < kWriters; ++w) {
      for (int i = 0; i < kSeries; ++i) ExpectSeries(fmt::format("m{},k=v{}", w, i), true);
    }
    for (int i = 0; i < kSeries; ++i) ExpectSeries(dropSeries[size_t(i)], i % 2 == 1);
    EXPECT_FALSE(*p->MeasurementExists("gone"));
    // 3 * 60 series from the writers and 30 left by the dropper make 210; the measurement "gone"
    // adds none.
    EXPECT_EQ(p->SeriesIDSet()->Cardinality(), uint64_t(kWriters * kSeries + kSeries / 2));
  };
  check();
  EXPECT_FALSE(Logged("Log file compacted").empty());
  // Guards the test itself: without at least one merge it would not have covered readers alongside
  // level compactions.
  EXPECT_FALSE(Logged("Full compaction complete").empty());
  for (const char* msg : {"Cannot compact log file", "Cannot compact index files"}) {
    EXPECT_TRUE(Logged(msg).empty()) << msg;
  }
  Reopen();
  // Opening may start merges that are due, and the same series have to be there once they are
  // done.
  p->Wait();
  check();
}

}  // namespace
}  // namespace vorn::tsi1
