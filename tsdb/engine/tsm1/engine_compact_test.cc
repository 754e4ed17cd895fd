#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_test_util.h"
#include "tsdb/errors.h"

namespace vorn::tsm1 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKey = "cpu,host=a#!~#value";

// Fails the installation of new files while refuse is set; while hold is
// set, an installation waits in FileFinishing until release fires.
class TestObserver : public tsdb::FileStoreObserver {
 public:
  Error FileFinishing(const std::string& path) override {
    finishing.fetch_add(1);
    if (hold.load()) {
      held.Fire();
      release.Wait();
    }
    if (refuse.load()) return Errorf("refused {}", fs::path(path).filename().string());
    return Error();
  }
  Error FileUnlinking(const std::string&) override { return Error(); }

  std::atomic<bool> refuse{false};
  std::atomic<bool> hold{false};
  std::atomic<int> finishing{0};
  pool::Signal held, release;
};

// An engine over a shard below <tmp>/data, on a fake clock, with an
// observer, a capturing logger and, when asked, a fake planner.
struct Fixture {
  explicit Fixture(bool wal = true, bool fakePlanner = false, size_t compactions = 2, bool trace = false) {
    opt = TestOptions(wal, compactions);
    opt.Config.TraceLoggingEnabled = trace;
    opt.FileStoreObserver = observer;
    if (fakePlanner) {
      opt.CompactionPlannerCreator = [p = planner](const tsdb::Config&) -> std::any {
        return std::shared_ptr<CompactionPlanner>(p);
      };
    }
    e = NewEngine(1, index, dir, walDir, nullptr, opt);
    e->WithClock(clock);
    e->WithLogger(CaptureLogger(out));
  }
  ~Fixture() { (void)e->Close(); }

  // Opens the engine; with tasks, waits until both background tasks wait
  // for their first tick.
  void Open(bool tasks) {
    if (!tasks) e->SetEnabled(false);
    ASSERT_FALSE(e->Open());
    if (tasks) clock->WaitForTickers(2);
  }

  // Writes v to the WAL and the cache, as a point write does.
  void Write(const std::map<std::string, Values>& v) {
    if (e->WALEnabled) {
      ASSERT_TRUE(e->WAL->WriteMulti(v).has_value());
    }
    ASSERT_FALSE(e->Cache->WriteMulti(v));
  }

  // The names in dir (or the WAL directory), sorted.
  static std::vector<std::string> Names(const std::string& d) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(d)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Count of captured lines with this message.
  size_t Logged(const std::string& msg) { return LinesWith(out, msg).size(); }

  TempDir tmp;
  std::string root = tmp.path();
  std::string dir = root + "/data/db/rp/1";
  std::string walDir = root + "/wal/db/rp/1";
  std::shared_ptr<::testing::NiceMock<MockIndex>> index = std::make_shared<::testing::NiceMock<MockIndex>>();
  std::shared_ptr<TestObserver> observer = std::make_shared<TestObserver>();
  std::shared_ptr<FakePlanner> planner = std::make_shared<FakePlanner>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // On the heap: see engine_test_util.h.
  std::unique_ptr<CaptureOutput> captured = std::make_unique<CaptureOutput>();
  CaptureOutput& out = *captured;
  tsdb::EngineOptions opt;
  std::shared_ptr<Engine> e;
};

// The values of key in the TSM file at path, read by a reader of its own.
Values ReadBack(const std::string& path, const std::string& key, size_t* blocks = nullptr) {
  auto f = OSFile::Open(path);
  EXPECT_TRUE(f.has_value());
  auto r = NewTSMReader(std::move(*f));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  Values all;
  auto entries = (*r)->Entries(key);
  if (blocks) *blocks = entries.size();
  for (const IndexEntry& ie : entries) {
    Values v;
    EXPECT_FALSE((*r)->ReadAt(ie, &v));
    all.insert(all.end(), v.begin(), v.end());
  }
  EXPECT_FALSE((*r)->Close());
  return all;
}

// ---- Cache snapshots ----------------------------------------------------------------

TEST(EngineSnapshot, WritesTheCacheIntoACheckedTSMFileAndDropsTheClosedSegments) {
  Fixture f;
  f.Open(false);
  f.Write({{kKey, {NewFloatValue(2, 2.5), NewFloatValue(1, 1.5), NewFloatValue(2, 3.5)}}});
  ASSERT_EQ(Fixture::Names(f.walDir).size(), 1u);
  ASSERT_FALSE(f.e->WriteSnapshot());

  ASSERT_EQ(f.e->FileStore->Count(), 1);
  const std::string path = f.e->FileStore->Files()->front()->Path();
  EXPECT_EQ(fs::path(path).filename(), "000000001-000000001.tsm");
  EXPECT_EQ(ReadBack(path, kKey), (Values{NewFloatValue(1, 1.5), NewFloatValue(2, 3.5)}));
  EXPECT_EQ(f.e->Cache->Size(), 0u);
  // The segment written to was closed and removed; a fresh one remains.
  EXPECT_EQ(Fixture::Names(f.walDir), std::vector<std::string>{"_00002.wal"});

  const TSMFilesCheck check = CheckTSMFiles(f.root);
  EXPECT_EQ(check.files, std::vector<std::string>{path});
  EXPECT_EQ(check.blocks, 1);
  EXPECT_THAT(check.problems, testing::IsEmpty());
}

TEST(EngineSnapshot, AnEmptyCacheWritesNothingAndKeepsTheSegments) {
  Fixture f;
  f.Open(false);
  ASSERT_TRUE(f.e->WAL->WriteMulti({{kKey, {NewFloatValue(1, 1)}}}).has_value());  // not in the cache
  ASSERT_FALSE(f.e->WriteSnapshot());
  EXPECT_EQ(f.e->FileStore->Count(), 0);
  EXPECT_EQ(Fixture::Names(f.walDir), (std::vector<std::string>{"_00001.wal", "_00002.wal"}));
  // The snapshot state was cleared: the next one runs, and takes the
  // segments along.
  f.Write({{kKey, {NewFloatValue(5, 5)}}});
  ASSERT_FALSE(f.e->WriteSnapshot());
  EXPECT_EQ(f.e->FileStore->Count(), 1);
  EXPECT_EQ(Fixture::Names(f.walDir), std::vector<std::string>{"_00003.wal"});
}

TEST(EngineSnapshot, WithoutAWALTheCacheIsStillFlushed) {
  Fixture f(/*wal=*/false);
  f.Open(false);
  f.Write({{kKey, {NewFloatValue(1, 1)}}});
  ASSERT_FALSE(f.e->WriteSnapshot());
  EXPECT_EQ(f.e->FileStore->Count(), 1);
  EXPECT_EQ(f.e->Cache->Size(), 0u);
  EXPECT_FALSE(fs::exists(f.walDir));
}

TEST(EngineSnapshot, ARefusedInstallationLosesNothingAndTheRetryKeepsLaterSegments) {
  Fixture f;
  f.Open(false);
  f.Write({{kKey, {NewFloatValue(1, 1)}}});
  f.observer->refuse = true;
  Error err = f.e->WriteSnapshot();
  EXPECT_EQ(err.message(), "refused 000000001-000000001.tsm.tmp");
  EXPECT_EQ(Fixture::Names(f.dir), std::vector<std::string>{});  // no new file, under either name
  EXPECT_EQ(f.e->Cache->Values(kKey), (Values{NewFloatValue(1, 1)}));
  EXPECT_EQ(Fixture::Names(f.walDir), (std::vector<std::string>{"_00001.wal", "_00002.wal"}));
  EXPECT_EQ(f.Logged("Error adding new TSM files from snapshot. Removing temp files."), 1u);
  EXPECT_EQ(f.Logged("Unable to remove file"), 0u);

  // Written after the failure: in segment 2 and in the live cache only.
  f.Write({{kKey, {NewFloatValue(2, 2)}}});
  f.observer->refuse = false;
  Error retry = f.e->WriteSnapshot();
  ASSERT_FALSE(retry) << retry.message();
  ASSERT_EQ(f.e->FileStore->Count(), 1);
  EXPECT_EQ(ReadBack(f.e->FileStore->Files()->front()->Path(), kKey), (Values{NewFloatValue(1, 1)}));
  EXPECT_EQ(f.e->Cache->Values(kKey), (Values{NewFloatValue(2, 2)}));
  EXPECT_EQ(Fixture::Names(f.walDir), (std::vector<std::string>{"_00002.wal", "_00003.wal"}));

  // The next snapshot takes the newer writes and their segment; the
  // current segment is empty and stays.
  ASSERT_FALSE(f.e->WriteSnapshot());
  EXPECT_EQ(f.e->FileStore->Count(), 2);
  EXPECT_EQ(f.e->Cache->Size(), 0u);
  EXPECT_EQ(Fixture::Names(f.walDir), std::vector<std::string>{"_00003.wal"});
}

// The two failures of a snapshot's write that are only logged where they
// happen: the compactor's, which fails the snapshot and keeps the cache,
// and the removal of the closed segments, which does not.
TEST(EngineSnapshot, FailuresOfTheWriteAndOfTheSegmentRemoval) {
  struct Case {
    const char* message;
    std::function<void(Fixture&)> before;  // the fault, set up before the snapshot
    std::function<void(Fixture&)> during;  // injected while the new file is installed
    std::string error;                     // relative to the WAL directory for "during"
    bool snapshotFails;
  };
  const std::vector<Case> cases = {
      {"Error writing snapshot from compactor", [](Fixture& f) { f.e->Compactor->DisableSnapshots(); }, nullptr,
       "snapshots disabled", true},
      // A segment name whose file vanished: the listing after the removal
      // cannot size it.
      {"Error removing closed WAL segments", nullptr,
       [](Fixture& f) { fs::create_symlink(f.walDir + "/gone", f.walDir + "/_00099.wal"); },
       "stat {wal}/_00099.wal: no such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f;
    f.Open(false);
    f.Write({{kKey, {NewFloatValue(1, 1)}}});
    if (c.before) c.before(f);
    if (c.during) f.observer->hold = true;
    Error err;
    std::thread snapshot([&] { err = f.e->WriteSnapshot(); });
    if (c.during) {
      f.observer->held.Wait();
      c.during(f);
      f.observer->release.Fire();
    }
    snapshot.join();
    std::string want = c.error;
    if (size_t at = want.find("{wal}"); at != std::string::npos) want.replace(at, 5, f.walDir);
    auto lines = LinesWith(f.out, c.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("error=\"" + want + "\"")) << lines[0];
    if (c.snapshotFails) {
      EXPECT_EQ(err.message(), want);
      EXPECT_EQ(f.e->Cache->Values(kKey), (Values{NewFloatValue(1, 1)}));
      EXPECT_EQ(f.e->FileStore->Count(), 0);
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(f.e->Cache->Size(), 0u);
      EXPECT_EQ(f.e->FileStore->Count(), 1);
      fs::remove(f.walDir + "/_00099.wal");
    }
  }
}

TEST(EngineSnapshot, LogsItsOperation) {
  for (bool trace : {false, true}) {
    Fixture f(true, false, 2, trace);
    f.Open(false);
    f.Write({{kKey, {NewFloatValue(1, 1)}}});
    ASSERT_FALSE(f.e->WriteSnapshot());
    std::vector<std::string> want = {"Cache snapshot (start)"};
    if (trace) want.push_back("Snapshot for path deduplicated");
    want.push_back("Snapshot for path written");
    want.push_back("Cache snapshot (end)");
    std::vector<std::string> got;
    for (const std::string& m : LoggedMessages(f.out)) {
      if (m.rfind("Cache snapshot", 0) == 0 || m.rfind("Snapshot for path", 0) == 0) got.push_back(m);
    }
    EXPECT_EQ(got, want);
    auto written = LinesWith(f.out, "Snapshot for path written");
    ASSERT_EQ(written.size(), 1u);
    for (const char* field : {"op_name=tsm1_cache_snapshot", "engine=tsm1", " duration=", " trace_id="}) {
      EXPECT_NE(written[0].find(field), std::string::npos) << field << " in " << written[0];
    }
    EXPECT_NE(written[0].find("path=" + f.dir), std::string::npos) << written[0];
    EXPECT_NE(LinesWith(f.out, "Cache snapshot (end)")[0].find(" op_elapsed="), std::string::npos);
  }
}

TEST(EngineSnapshot, CreateSnapshotLinksEveryFile) {
  Fixture f;
  f.Open(false);
  f.Write({{kKey, {NewFloatValue(1, 1)}}});
  ASSERT_FALSE(f.e->WriteSnapshot());
  f.Write({{kKey, {NewFloatValue(2, 2)}}});  // flushed by CreateSnapshot
  auto dir = f.e->CreateSnapshot(false);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, f.dir + "/1.tmp");
  const auto names = Fixture::Names(*dir);
  EXPECT_EQ(names, (std::vector<std::string>{"000000001-000000001.tsm", "000000002-000000001.tsm"}));
  for (const std::string& n : names) {
    struct stat st {};
    ASSERT_EQ(::stat((*dir + "/" + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u) << n;
  }
  EXPECT_TRUE(f.clock->Sleeps().empty());
}

TEST(EngineSnapshot, CreateSnapshotRetriesWhileAnotherSnapshotIsOut) {
  for (bool skipCacheOk : {false, true}) {
    Fixture f;
    f.Open(false);
    f.Write({{kKey, {NewFloatValue(1, 1)}}});
    auto held = f.e->Cache->Snapshot();  // another snapshot, out all along
    ASSERT_TRUE(held.has_value());
    auto dir = f.e->CreateSnapshot(skipCacheOk);
    EXPECT_EQ(f.clock->Sleeps(), (std::vector<std::chrono::nanoseconds>{1ms, 32ms, 1024ms}));
    EXPECT_EQ(f.Logged("Snapshotter busy: proceeding without cache contents."), skipCacheOk ? 1u : 0u);
    if (skipCacheOk) {
      ASSERT_TRUE(dir.has_value()) << dir.error().message();
      EXPECT_TRUE(Fixture::Names(*dir).empty());
      EXPECT_NE(LinesWith(f.out, "Snapshotter busy: proceeding without cache contents.")[0].find("lvl=warn"),
                std::string::npos);
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error(), ErrSnapshotInProgress);
      EXPECT_EQ(dir.error().message(), "snapshot in progress");
    }
    f.e->Cache->ClearSnapshot(false);
  }
}

// ---- Task switches -------------------------------------------------------------------

TEST(EngineSwitches, EnablingTwiceStartsOneTaskOfEachKind) {
  Fixture f;
  f.Open(true);
  f.e->SetCompactionsEnabled(true);
  f.e->SetCompactionsEnabled(true);
  EXPECT_EQ(f.clock->Tickers(), 2u);
  EXPECT_TRUE(f.e->levelCompactionsRunning());
  EXPECT_TRUE(f.e->snapshotCompactionsRunning());
  f.e->SetCompactionsEnabled(false);
  EXPECT_EQ(f.clock->Tickers(), 0u);
  EXPECT_FALSE(f.e->levelCompactionsRunning());
  EXPECT_FALSE(f.e->snapshotCompactionsRunning());
  f.e->SetCompactionsEnabled(false);  // stopped already: returns at once
}

TEST(EngineSwitches, PausesHoldTheCompactionTaskOffUntilAllEnd) {
  Fixture f;
  f.Open(true);
  f.e->disableLevelCompactions(true);
  f.e->disableLevelCompactions(true);
  EXPECT_EQ(f.e->levelWorkers(), 2);
  EXPECT_FALSE(f.e->levelCompactionsRunning());
  f.e->SetCompactionsEnabled(true);
  EXPECT_FALSE(f.e->levelCompactionsRunning());
  EXPECT_TRUE(f.e->snapshotCompactionsRunning());
  f.e->enableLevelCompactions(true);
  EXPECT_EQ(f.e->levelWorkers(), 1);
  EXPECT_FALSE(f.e->levelCompactionsRunning());
  f.e->enableLevelCompactions(true);
  EXPECT_EQ(f.e->levelWorkers(), 0);
  EXPECT_TRUE(f.e->levelCompactionsRunning());
}

TEST(EngineSwitches, APauseEndingOnAStoppedEngineStartsTheCompactionTask) {
  Fixture f;
  f.Open(false);
  f.e->disableLevelCompactions(true);
  f.e->enableLevelCompactions(true);
  EXPECT_TRUE(f.e->levelCompactionsRunning());
  EXPECT_FALSE(f.e->snapshotCompactionsRunning());
}

TEST(EngineSwitches, ScheduleFullCompactionFlushesAndLeavesBothTasksRunning) {
  Fixture f(true, /*fakePlanner=*/true);
  f.Open(false);
  f.Write({{kKey, {NewFloatValue(1, 1)}}});
  ASSERT_FALSE(f.e->ScheduleFullCompaction());
  EXPECT_EQ(f.e->FileStore->Count(), 1);
  EXPECT_EQ(f.planner->forced, 1);
  EXPECT_TRUE(f.e->levelCompactionsRunning());
  EXPECT_TRUE(f.e->snapshotCompactionsRunning());

  // A flush that fails changes nothing.
  f.e->SetCompactionsEnabled(false);
  auto held = f.e->Cache->Snapshot();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(f.e->ScheduleFullCompaction(), ErrSnapshotInProgress);
  EXPECT_EQ(f.planner->forced, 1);
  EXPECT_FALSE(f.e->levelCompactionsRunning());
  f.e->Cache->ClearSnapshot(false);
}

TEST(EngineSwitches, NothingStartsAfterClose) {
  Fixture f;
  f.Open(true);
  ASSERT_FALSE(f.e->Close());
  EXPECT_EQ(f.clock->Tickers(), 0u);
  f.e->SetCompactionsEnabled(true);
  f.e->disableLevelCompactions(true);
  f.e->enableLevelCompactions(true);
  f.e->SetEnabled(true);
  EXPECT_FALSE(f.e->levelCompactionsRunning());
  EXPECT_FALSE(f.e->snapshotCompactionsRunning());
  EXPECT_EQ(f.clock->Tickers(), 0u);
}

TEST(EngineSwitches, StoppingTheFlushTaskFreesOnlyAnEmptyCache) {
  Fixture f;
  f.Open(true);
  f.Write({{kKey, {NewFloatValue(1, 1)}}});
  f.e->SetCompactionsEnabled(false);
  EXPECT_EQ(f.e->Cache->Values(kKey), (Values{NewFloatValue(1, 1)}));
  EXPECT_EQ(f.e->Cache->Split(2).size(), 2u);  // the store is still there

  f.e->Cache->Delete({kKey});
  f.e->SetCompactionsEnabled(true);
  f.e->SetCompactionsEnabled(false);
  EXPECT_TRUE(f.e->Cache->Split(2).empty());  // freed: no store to split
}

// Two files of one block each, written by snapshots of the cache; the
// paths.
std::vector<std::string> TwoFiles(Fixture& f) {
  for (int i = 1; i <= 2; i++) {
    f.Write({{kKey, {NewFloatValue(i * 10, i)}}});
    EXPECT_FALSE(f.e->WriteSnapshot());
  }
  std::vector<std::string> paths;
  for (const auto& file : *f.e->FileStore->Files()) paths.push_back(file->Path());
  return paths;
}

// Plans group at level (4: the full plan) and ticks the compaction task;
// returns once the compaction that it started is held installing its
// output (until the observer's release fires).
void HoldCompaction(Fixture& f, int level, const CompactionGroup& group) {
  f.observer->hold = true;
  f.planner->Offer(level, {group});
  f.clock->Advance(1s);
  f.observer->held.Wait();
}

// A pause that finds the compaction task being stopped by someone else
// waits, like that stopper, until the running compaction has ended: it
// must not go on while the compaction still installs its files.
TEST(EngineSwitches, APauseWaitsForACompactionThatAnotherStopperWaitsFor) {
  Fixture f(false, /*fakePlanner=*/true);
  f.Open(true);
  HoldCompaction(f, 1, TwoFiles(f));

  std::thread stopper([&] { f.e->SetCompactionsEnabled(false); });
  std::atomic<bool> released{false}, releasedWhenPauseReturned{false};
  std::thread pause([&] {
    while (!f.e->levelCompactionsStopping()) std::this_thread::yield();
    f.e->disableLevelCompactions(true);
    releasedWhenPauseReturned = released.load();
  });
  while (f.e->levelWorkers() != 1) std::this_thread::yield();
  released = true;
  f.observer->release.Fire();
  pause.join();
  stopper.join();
  EXPECT_TRUE(releasedWhenPauseReturned);
  EXPECT_EQ(f.e->stats().TSMCompactions[0].load(), 1);
}

// A second stopper of the cache-flush task, called while another one waits
// for a flush to end, returns at once; so does one on a stopped task.
TEST(EngineSwitches, StoppingTheFlushTaskTwiceReturnsAtOnce) {
  Fixture f;
  // The flush is held while it names its new file, holding no lock of the
  // engine.
  pool::Signal naming, release;
  f.e->WithFormatFileNameFunc([&](int64_t generation, int64_t sequence) {
    naming.Fire();
    release.Wait();
    return DefaultFormatFileName(generation, sequence);
  });
  f.e->CacheFlushWriteColdDuration = std::chrono::hours(1);
  f.Open(true);
  f.Write({{kKey, {NewFloatValue(1, 1)}}});
  f.e->CacheFlushMemorySizeThreshold = 1;
  std::thread tick([&] { f.clock->Advance(1s); });
  naming.Wait();
  std::thread first([&] { f.e->disableSnapshotCompactions(); });
  while (!f.e->snapshotCompactionsStopping()) std::this_thread::yield();
  f.e->disableSnapshotCompactions();
  EXPECT_EQ(f.e->stats().CacheCompactionsActive.load(), 1);  // the flush still runs
  EXPECT_TRUE(f.e->snapshotCompactionsStopping());
  release.Fire();
  first.join();
  tick.join();
  EXPECT_FALSE(f.e->snapshotCompactionsRunning());
  EXPECT_EQ(f.e->stats().CacheCompactionsActive.load(), 0);
  // The stop interrupted the flush: the cache keeps its values.
  EXPECT_EQ(f.e->Cache->Values(kKey), (Values{NewFloatValue(1, 1)}));
  f.e->disableSnapshotCompactions();
}

// ---- Close ---------------------------------------------------------------------------

// A fake clock whose next Now, once armed, holds its caller until release
// fires.
class HoldingClock final : public FakeClock {
 public:
  time_point Now() override {
    if (armed.exchange(false)) {
      held.Fire();
      release.Wait();
    }
    return FakeClock::Now();
  }
  std::atomic<bool> armed{false};
  pool::Signal held, release;
};

// A capture whose next line holding `text` waits, once armed, until
// release fires.
class HoldingOutput final : public CaptureOutput {
 public:
  std::string text;
  pool::Signal held, release;

 protected:
  void Write(std::string_view data) override {
    if (!text.empty() && data.find(text) != std::string_view::npos) {
      text.clear();
      held.Fire();
      release.Wait();
    }
    CaptureOutput::Write(data);
  }
};

// Runs Close on a thread of its own while some work of the engine is held,
// and lets that work go once Close has begun. Keeps what Close returned and
// what the shard and its WAL held when it returned; atReturn runs there
// too.
struct CloseWhileHeld {
  CloseWhileHeld(Fixture& f, pool::Signal& release, const std::function<void()>& atReturn = {}) {
    pool::Signal begun;
    f.e->setCloseWaitHook([&] { begun.Fire(); });
    std::thread closer([&] {
      err = f.e->Close();
      if (atReturn) atReturn();
      shard = Fixture::Names(f.dir);
      if (f.e->WALEnabled) wal = Fixture::Names(f.walDir);
    });
    begun.Wait();
    release.Fire();
    closer.join();
    f.e->setCloseWaitHook(nullptr);
  }
  Error err;
  std::vector<std::string> shard, wal;
};

// Close waits for the cache-flush task also when another caller is
// stopping it, a stop that returns at once to every other stopper. The
// flush is held in its first look at the clock of a tick, before it writes
// anything; let go once Close has begun, it finds the engine closing and
// writes nothing, and the WAL keeps its one segment.
TEST(EngineClose, WaitsForTheFlushTaskThatAnotherCallerStops) {
  Fixture f;
  auto clock = std::make_shared<HoldingClock>();
  f.e->WithClock(clock);
  f.e->CacheFlushWriteColdDuration = std::chrono::hours(1);
  f.Open(false);
  f.e->enableSnapshotCompactions();  // the cache-flush task alone
  clock->WaitForTickers(1);
  f.Write({{kKey, {NewFloatValue(1, 1)}}});
  f.e->CacheFlushMemorySizeThreshold = 1;
  clock->armed = true;
  std::thread tick([&] { clock->Advance(1s); });
  clock->held.Wait();
  std::thread stopper([&] { f.e->SetCompactionsEnabled(false); });
  while (!f.e->snapshotCompactionsStopping()) std::this_thread::yield();

  size_t tickers = 1;
  int64_t failedFlushes = 0;
  CloseWhileHeld c(f, clock->release, [&] {
    tickers = clock->Tickers();
    failedFlushes = f.e->stats().CacheCompactionErrors.load();
  });
  stopper.join();
  tick.join();
  EXPECT_FALSE(c.err);
  EXPECT_EQ(tickers, 0u);  // the task had ended
  EXPECT_EQ(failedFlushes, 1);
  const std::vector<std::string> refused = LinesWith(f.out, "Error writing snapshot");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find(tsdb::ErrEngineClosed.message()), std::string::npos) << refused[0];
  EXPECT_EQ(c.wal, (std::vector<std::string>{"_00001.wal"}));
  EXPECT_EQ(Fixture::Names(f.walDir), c.wal);
  EXPECT_EQ(Fixture::Names(f.dir), c.shard);
  EXPECT_EQ(f.e->Cache->Values(kKey), (Values{NewFloatValue(1, 1)}));
}

// The same for a compaction that the compaction task started, held while
// it installs its output: it is installed before Close returns.
TEST(EngineClose, WaitsForACompactionThatAnotherCallerStops) {
  Fixture f(false, /*fakePlanner=*/true);
  f.Open(true);
  HoldCompaction(f, 1, TwoFiles(f));
  std::thread stopper([&] { f.e->SetCompactionsEnabled(false); });
  while (!f.e->levelCompactionsStopping()) std::this_thread::yield();

  int64_t compactions = 0;
  CloseWhileHeld c(f, f.observer->release, [&] { compactions = f.e->stats().TSMCompactions[0].load(); });
  stopper.join();
  EXPECT_FALSE(c.err);
  EXPECT_EQ(compactions, 1);
  EXPECT_EQ(std::count_if(c.shard.begin(), c.shard.end(), [](const std::string& n) { return n.ends_with(".tsm"); }), 1);
  EXPECT_EQ(Fixture::Names(f.dir), c.shard);
}

// A snapshot that another caller writes, held while the compactor names its
// file, is installed and its WAL segment removed before Close returns; a
// snapshot asked for after Close is refused and changes no file.
TEST(EngineClose, WaitsForASnapshotOfAnotherCallerAndRefusesLaterOnes) {
  Fixture f;
  pool::Signal naming, release;
  std::atomic<bool> hold{true};
  f.e->WithFormatFileNameFunc([&](int64_t generation, int64_t sequence) {
    if (hold.exchange(false)) {
      naming.Fire();
      release.Wait();
    }
    return DefaultFormatFileName(generation, sequence);
  });
  f.Open(false);
  f.Write({{kKey, {NewFloatValue(1, 1)}}});
  Error snapErr;
  std::thread snap([&] { snapErr = f.e->WriteSnapshot(); });
  naming.Wait();
  CloseWhileHeld c(f, release);
  snap.join();
  EXPECT_FALSE(c.err);
  EXPECT_FALSE(snapErr) << snapErr.message();
  EXPECT_EQ(std::count_if(c.shard.begin(), c.shard.end(), [](const std::string& n) { return n.ends_with(".tsm"); }), 1);
  EXPECT_EQ(c.wal, (std::vector<std::string>{"_00002.wal"}));

  EXPECT_EQ(f.e->WriteSnapshot(), tsdb::ErrEngineClosed);
  EXPECT_EQ(f.e->ScheduleFullCompaction(), tsdb::ErrEngineClosed);
  Result<std::string> dir = f.e->CreateSnapshot(true);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), tsdb::ErrEngineClosed);
  EXPECT_EQ(Fixture::Names(f.dir), c.shard);
  EXPECT_EQ(Fixture::Names(f.walDir), c.wal);
}

// A snapshot directory whose cache flush came before Close (here: found
// another snapshot out) and whose linking comes after it is refused: held
// in its warning, between the two, while Close runs.
TEST(EngineClose, ASnapshotDirectoryAfterCloseIsRefused) {
  // Declared before the engine, which logs to it; on the heap, where the
  // thread sanitizer tells its locks from those of other tests.
  auto out = std::make_unique<HoldingOutput>();
  Fixture f;
  out->text = "Snapshotter busy";
  f.e->WithLogger(CaptureLogger(*out));
  f.Open(false);
  f.Write({{kKey, {NewFloatValue(1, 1)}}});
  ASSERT_FALSE(f.e->WriteSnapshot());
  auto held = f.e->Cache->Snapshot();  // another snapshot, out all along
  ASSERT_TRUE(held.has_value());
  Result<std::string> dir;
  std::thread backup([&] { dir = f.e->CreateSnapshot(true); });
  out->held.Wait();
  EXPECT_FALSE(f.e->Close());
  const std::vector<std::string> atClose = Fixture::Names(f.dir);
  out->release.Fire();
  backup.join();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), tsdb::ErrEngineClosed);
  EXPECT_EQ(Fixture::Names(f.dir), atClose);
  f.e->Cache->ClearSnapshot(false);
}

// ---- The cache-flush task ------------------------------------------------------------

TEST(EngineFlushTask, FlushesAboveTheThresholdOrWhenCold) {
  Fixture f;
  f.Open(false);
  f.e->CacheFlushWriteColdDuration = std::chrono::hours(1);
  const auto now = f.clock->Now();
  EXPECT_FALSE(f.e->ShouldCompactCache(now + std::chrono::hours(100)));  // empty: never
  f.Write({{kKey, {NewFloatValue(1, 1)}}});
  const uint64_t size = f.e->Cache->Size();
  f.e->CacheFlushMemorySizeThreshold = size;
  EXPECT_FALSE(f.e->ShouldCompactCache(f.e->Cache->LastWriteTime()));
  EXPECT_FALSE(f.e->ShouldCompactCache(f.e->Cache->LastWriteTime() + std::chrono::hours(1)));
  EXPECT_TRUE(f.e->ShouldCompactCache(f.e->Cache->LastWriteTime() + std::chrono::hours(1) + 1ns));
  f.e->CacheFlushMemorySizeThreshold = size - 1;
  EXPECT_TRUE(f.e->ShouldCompactCache(f.e->Cache->LastWriteTime()));
}

TEST(EngineFlushTask, FlushesAtTheNextTickOnceTheCacheExceedsTheThreshold) {
  Fixture f(true, false, 2, /*trace=*/true);
  f.e->CacheFlushWriteColdDuration = std::chrono::hours(1);
  f.Open(true);
  f.Write({{kKey, {NewFloatValue(1, 1)}}});
  f.e->CacheFlushMemorySizeThreshold = f.e->Cache->Size();
  f.clock->Advance(1s);
  EXPECT_EQ(f.e->FileStore->Count(), 0);
  EXPECT_EQ(f.e->stats().CacheCompactions.load(), 0);

  f.Write({{kKey, {NewFloatValue(2, 2)}}});
  f.clock->Advance(1s);
  EXPECT_EQ(f.e->FileStore->Count(), 1);
  EXPECT_EQ(f.e->Cache->Size(), 0u);
  EXPECT_EQ(f.e->stats().CacheCompactions.load(), 1);
  EXPECT_EQ(f.e->stats().CacheCompactionsActive.load(), 0);
  EXPECT_EQ(f.e->stats().CacheCompactionErrors.load(), 0);
  auto compacting = LinesWith(f.out, "Compacting cache");
  ASSERT_EQ(compacting.size(), 1u);
  EXPECT_NE(compacting[0].find("path=" + f.dir), std::string::npos);
}

TEST(EngineFlushTask, AFailedFlushIsLoggedCountedAndRetried) {
  Fixture f;
  f.e->CacheFlushWriteColdDuration = std::chrono::hours(1);
  f.Open(true);
  f.Write({{kKey, {NewFloatValue(1, 1)}}});
  f.e->CacheFlushMemorySizeThreshold = 1;
  f.observer->refuse = true;
  f.clock->Advance(1s);
  EXPECT_EQ(f.e->stats().CacheCompactionErrors.load(), 1);
  EXPECT_EQ(f.e->stats().CacheCompactions.load(), 0);
  auto failed = LinesWith(f.out, "Error writing snapshot");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("error=\"refused 000000001-000000001.tsm.tmp\""), std::string::npos) << failed[0];
  EXPECT_EQ(f.Logged("Compacting cache"), 0u);  // trace logging is off

  f.observer->refuse = false;
  f.clock->Advance(1s);
  EXPECT_EQ(f.e->stats().CacheCompactions.load(), 1);
  EXPECT_EQ(f.e->FileStore->Count(), 1);
}

// ---- The compaction task ----------------------------------------------------------------

TEST(EngineCompactionTask, TheMarkerStopsPlanningAndIsReportedEvery900Seconds) {
  Fixture f(true, /*fakePlanner=*/true);
  f.Open(true);
  const std::string marker = f.dir + "/do_not_compact";
  WriteFile(marker, "");
  f.clock->Advance(1s);     // t+1: first warning
  f.clock->Advance(899s);   // t+900
  f.clock->Advance(1s);     // t+901: not after t+1+900
  EXPECT_EQ(f.Logged("TSM compaction disabled"), 1u);
  f.clock->Advance(1s);     // t+902
  auto lines = LinesWith(f.out, "TSM compaction disabled");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("db_shard_id=1 reason=" + marker), std::string::npos) << lines[0];
  EXPECT_EQ(f.planner->Planned(), 0);

  ::unlink(marker.c_str());
  f.clock->Advance(1s);
  EXPECT_EQ(f.planner->Planned(), 3);
}

// Runs one tick of the compaction task, which plans one group, and waits
// until that group is released and its compaction has ended, leaving the
// tasks running. The compactor is disabled for the wait only after the
// group's compaction has released the group.
void Tick(Fixture& f) {
  const size_t released = f.planner->Released().size();
  f.clock->Advance(1s);
  f.planner->WaitReleased(released + 1);
  f.e->SetCompactionsEnabled(false);
  f.e->SetCompactionsEnabled(true);
  f.clock->WaitForTickers(2);
}

TEST(EngineCompactionTask, LevelThreeRunsFastAndTheOthersFull) {
  for (int level = 1; level <= 4; level++) {
    SCOPED_TRACE(level);
    Fixture f(false, /*fakePlanner=*/true);
    f.Open(true);
    std::vector<std::string> group = TwoFiles(f);
    f.planner->Offer(level, {group});
    Tick(f);

    ASSERT_EQ(f.e->FileStore->Count(), 1);
    const std::string out = f.e->FileStore->Files()->front()->Path();
    EXPECT_EQ(fs::path(out).filename(), "000000002-000000002.tsm");
    size_t blocks = 0;
    EXPECT_EQ(ReadBack(out, kKey, &blocks), (Values{NewFloatValue(10, 1), NewFloatValue(20, 2)}));
    // The fast compaction copies the two small blocks, the full one merges
    // them.
    EXPECT_EQ(blocks, level == 3 ? 2u : 1u);
    EXPECT_EQ(Fixture::Names(f.dir), std::vector<std::string>{"000000002-000000002.tsm"});

    const EngineStatistics& st = f.e->stats();
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(st.TSMCompactions[size_t(i)].load(), level == i + 1 ? 1 : 0);
      EXPECT_EQ(st.TSMCompactionsActive[size_t(i)].load(), 0);
    }
    EXPECT_EQ(st.TSMFullCompactions.load(), level == 4 ? 1 : 0);
    EXPECT_EQ(st.TSMFullCompactionsActive.load(), 0);
    EXPECT_EQ(st.TSMOptimizeCompactions.load(), 0);
    EXPECT_EQ(f.planner->Released().back(), group);  // released by the worker

    const std::string strategy = level == 4 ? "tsm1_strategy=full tsm1_optimize=false"
                                            : fmt::format("tsm1_level={} tsm1_strategy=level", level);
    auto begin = LinesWith(f.out, "Beginning compaction");
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_NE(begin[0].find(strategy), std::string::npos) << begin[0];
    EXPECT_NE(begin[0].find("op_name=tsm1_compact_group db_shard_id=1 tsm1_files_n=2"), std::string::npos)
        << begin[0];
    auto compacting = LinesWith(f.out, "Compacting file");
    ASSERT_EQ(compacting.size(), 2u);
    EXPECT_NE(compacting[1].find("tsm1_index=1 tsm1_file=" + group[1]), std::string::npos) << compacting[1];
    auto compacted = LinesWith(f.out, "Compacted file");
    ASSERT_EQ(compacted.size(), 1u);
    EXPECT_NE(compacted[0].find("tsm1_index=0 tsm1_file=" + f.dir + "/000000002-000000002.tsm.tmp"),
              std::string::npos)
        << compacted[0];
    auto finished = LinesWith(f.out, "Finished compacting files");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_NE(finished[0].find("tsm1_files_n=1"), std::string::npos);
    EXPECT_EQ(f.Logged("TSM compaction (start)"), 1u);
    EXPECT_EQ(f.Logged("TSM compaction (end)"), 1u);
    EXPECT_TRUE(f.clock->Sleeps().empty());
  }
}

TEST(EngineCompactionTask, TheQueueStatisticsFollowTheLatestPlans) {
  Fixture f(false, /*fakePlanner=*/true, /*compactions=*/1);
  f.Open(true);
  auto slot = f.opt.CompactionLimiter;
  ASSERT_TRUE(slot->TryTake());  // nothing starts
  f.planner->Offer(1, {{"a"}, {"b"}});
  f.planner->Offer(3, {{"c"}});
  f.planner->Offer(5, {{"d"}, {"e"}, {"f"}});
  f.clock->Advance(1s);
  const EngineStatistics& st = f.e->stats();
  EXPECT_EQ(st.TSMCompactionsQueue[0].load(), 2);
  EXPECT_EQ(st.TSMCompactionsQueue[1].load(), 0);
  EXPECT_EQ(st.TSMCompactionsQueue[2].load(), 1);
  EXPECT_EQ(st.TSMFullCompactionsQueue.load(), 0);
  EXPECT_EQ(st.TSMOptimizeCompactionsQueue.load(), 3);
  EXPECT_EQ(f.e->compactionScheduler().queues, (std::array<int, 4>{2, 0, 1, 3}));

  f.planner->Offer(4, {{"g"}});
  f.planner->Offer(5, {{"h"}});
  f.clock->Advance(1s);
  EXPECT_EQ(st.TSMFullCompactionsQueue.load(), 1);
  EXPECT_EQ(st.TSMOptimizeCompactionsQueue.load(), 0);
  EXPECT_EQ(st.TSMCompactionsQueue[0].load(), 0);
  slot->Release();
}

TEST(EngineCompactionTask, AFullLimiterStartsNothingAndTheGroupIsPlannedAgain) {
  Fixture f(false, /*fakePlanner=*/true, /*compactions=*/1);
  f.Open(true);
  std::vector<std::string> group = TwoFiles(f);
  auto slot = f.opt.CompactionLimiter;
  ASSERT_TRUE(slot->TryTake());
  f.planner->Offer(1, {group});
  Tick(f);
  EXPECT_EQ(f.planner->Released(), std::vector<CompactionGroup>{group});
  EXPECT_EQ(f.e->stats().TSMCompactionsActive[0].load(), 0);
  EXPECT_EQ(f.e->stats().TSMCompactions[0].load(), 0);
  EXPECT_EQ(f.Logged("Beginning compaction"), 0u);
  EXPECT_EQ(f.e->FileStore->Count(), 2);

  slot->Release();
  f.planner->Offer(1, {group});
  Tick(f);
  EXPECT_EQ(f.e->stats().TSMCompactions[0].load(), 1);
  EXPECT_EQ(f.e->FileStore->Count(), 1);
}

// Each failure of a started compaction: what it logs, counts and pauses,
// and what it leaves on disk.
TEST(EngineCompactionTask, FailuresAreLoggedCountedAndPaused) {
  Fixture f(false, /*fakePlanner=*/true);
  f.Open(true);
  std::vector<std::string> group = TwoFiles(f);
  const std::vector<std::string> before = Fixture::Names(f.dir);

  struct Row {
    std::string name;
    std::function<void()> setup, cleanup;
    std::vector<std::string> group;
    std::string message;  // the line logged
    std::string level;
    int errors;
    size_t pauses;
  };
  const std::string missing = f.dir + "/000000009-000000001.tsm";
  const std::vector<Row> rows = {
      {"disabled", [&] { f.e->Compactor->DisableCompactions(); }, [] {}, group, "Aborted compaction", "info", 0, 0},
      {"in progress", [&] { ASSERT_TRUE(f.e->Compactor->add(group)); }, [&] { f.e->Compactor->remove(group); },
       group, "Aborted compaction", "info", 0, 1},
      {"bad plan", [] {}, [] {}, {group[0], missing}, "Error compacting TSM files", "warn", 1, 1},
      {"refused installation", [&] { f.observer->refuse = true; }, [&] { f.observer->refuse = false; }, group,
       "Error replacing new TSM files", "info", 1, 1},
  };
  int errors = 0;
  size_t pauses = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.setup();
    f.planner->Offer(1, {row.group});
    Tick(f);
    row.cleanup();
    auto lines = LinesWith(f.out, row.message);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("lvl=" + row.level), std::string::npos) << lines.back();
    errors += row.errors;
    pauses += row.pauses;
    EXPECT_EQ(f.e->stats().TSMCompactionErrors[0].load(), errors);
    EXPECT_EQ(f.e->stats().TSMCompactions[0].load(), 0);
    EXPECT_EQ(f.clock->Sleeps().size(), pauses);
    EXPECT_EQ(Fixture::Names(f.dir), before);  // inputs untouched, no output left
    EXPECT_EQ(f.e->FileStore->Count(), 2);
  }
  EXPECT_EQ(f.Logged("Aborted compaction"), 2u);
  EXPECT_EQ(f.Logged("Unable to remove file"), 0u);
  for (auto d : f.clock->Sleeps()) EXPECT_EQ(d, std::chrono::nanoseconds(1s));
  EXPECT_NE(LinesWith(f.out, "Error compacting TSM files")[0].find("bad plan: " + missing), std::string::npos);
}

TEST(EngineCompactionTask, AnEmptyResultRetiresTheInputs) {
  Fixture f(false, /*fakePlanner=*/true);
  f.Open(true);
  std::vector<std::string> group = TwoFiles(f);
  ASSERT_FALSE(f.e->FileStore->Delete({kKey}));
  f.planner->Offer(2, {group});
  Tick(f);
  EXPECT_EQ(f.e->FileStore->Count(), 0);
  EXPECT_EQ(f.e->stats().TSMCompactions[1].load(), 1);
  auto finished = LinesWith(f.out, "Finished compacting files");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NE(finished[0].find("tsm1_files_n=0"), std::string::npos);
  EXPECT_EQ(Fixture::Names(f.dir), std::vector<std::string>{});
}

TEST(EngineCompactionTask, ARunningCompactionCountsAsActiveUntilItEnds) {
  Fixture f(false, /*fakePlanner=*/true);
  f.Open(true);
  HoldCompaction(f, 4, TwoFiles(f));
  EXPECT_EQ(f.e->stats().TSMFullCompactionsActive.load(), 1);
  EXPECT_EQ(f.e->IsIdle(), std::make_pair(false, std::string("not idle because of active Full compactions")));
  f.observer->release.Fire();
  f.e->SetCompactionsEnabled(false);
  EXPECT_EQ(f.e->stats().TSMFullCompactionsActive.load(), 0);
  EXPECT_EQ(f.e->stats().TSMFullCompactions.load(), 1);
}

// ---- Concurrency ------------------------------------------------------------------

// Switches, pauses, flushes, snapshots and compactions from several threads
// at once; Close ends every task.
TEST(EngineConcurrency, SwitchesPausesFlushesAndCompactionsTogether) {
  Fixture f(true);
  f.e->CacheFlushWriteColdDuration = std::chrono::hours(1);
  f.e->CacheFlushMemorySizeThreshold = 64;
  f.Open(true);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 50; i++) f.Write({{kKey, {NewFloatValue(i, i)}}});
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; i++) {
      f.e->SetCompactionsEnabled(i % 2 == 0);
    }
    f.e->SetCompactionsEnabled(true);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; i++) {
      f.e->disableLevelCompactions(true);
      f.e->enableLevelCompactions(true);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 5; i++) {
      auto dir = f.e->CreateSnapshot(true);
      if (dir) fs::remove_all(*dir);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 30; i++) f.clock->Advance(1s);
  });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(f.e->Close());
  EXPECT_EQ(f.clock->Tickers(), 0u);
  const EngineStatistics& st = f.e->stats();
  EXPECT_EQ(st.CacheCompactionsActive.load(), 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(st.TSMCompactionsActive[size_t(i)].load(), 0);
  EXPECT_EQ(st.TSMFullCompactionsActive.load(), 0);
  EXPECT_EQ(f.e->levelWorkers(), 0);
}

}  // namespace
}  // namespace vorn::tsm1
