/*
 * Checks the engine around its data path: construction from options, opening with cleanup and WAL
 * replay, statistics, idle state, closing, and the calls handed on to the index. Shard supplies
 * paths under a temporary directory and a mock index, and its Make builds an engine that is not
 * yet open. Tests place files or WAL segments there first, then open the engine and look at its
 * cache, file store, log lines or directory. An Error is true when something failed, so
 * ASSERT_FALSE on a call that returns one means success, while a Result is checked with has_value.
 */
#include "tsdb/engine/tsm1/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "tsdb/engine/tsm1/engine_test_util.h"
#include "tsdb/engine/tsm1/tsm_fixture_test_util.h"
#include "tsdb/registry.h"
#include "vornql/regex.h"

namespace vorn::tsm1 {
namespace {

using ::testing::_;
using ::testing::ByMove;
using ::testing::NiceMock;
using ::testing::Return;
namespace fs = std::filesystem;

// The series key and the field name joined by the separator #!~#, the form in which the cache, the
// WAL and the TSM files are addressed in these tests.
const std::string kKey = "cpu,host=a#!~#value";

// One shard: its directory and WAL directory under a fresh temporary
// directory, and a mock index.
struct Shard {
  // Must come before the two paths, since members are initialized in order of declaration and both
  // paths are built from it. Building a Shard creates neither dir nor walDir, and tests that check
  // who creates them rely on that.
  TempDir tmp;
  std::string dir = tmp.path() + "/db/rp/1";
  std::string walDir = tmp.path() + "/wal/db/rp/1";
  std::shared_ptr<NiceMock<MockIndex>> index = std::make_shared<NiceMock<MockIndex>>();

  // An engine on a clock that never ticks: no background work runs.
  std::shared_ptr<Engine> Make(const tsdb::EngineOptions& opt) {
    // The clock is replaced before the engine is returned, so a test cannot open it on the real
    // clock. The null argument is the series file, which these tests do without.
    auto e = NewEngine(1, index, dir, walDir, nullptr, opt);
    e->WithClock(std::make_shared<FakeClock>());
    return e;
  }
  // A TSM file of generation 1 holding kKey; its path.
  std::string WriteTSM();
};

std::string Shard::WriteTSM() {
  // The file is written before any engine has opened, so the directory may not exist yet.
  fs::create_directories(dir);
  const std::string tsm = dir + "/000000001-000000001.tsm";
  testutil::WriteKeys(tsm, {kKey});
  return tsm;
}

bool Exists(const std::string& path) {
  // lstat looks at the entry itself and does not follow links, so a symbolic link counts as
  // existing even if its target is gone. A failed lstat, whatever the reason, counts as absent.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes values into WAL segments of dir with the project's WAL writer.
void WriteWAL(const std::string& dir, const std::map<std::string, Values>& values) {
  // Closed again before returning, so the engine under test finds finished segments on disk and
  // replays them when it opens. Calling it once more on the same directory adds to what is there.
  auto w = NewWAL(dir);
  ASSERT_FALSE(w->Open());
  ASSERT_TRUE(w->WriteMulti(values).has_value());
  ASSERT_FALSE(w->Close());
}

// Closes the descriptor that the process holds on path, so that the next
// close of it by its owner fails.
void CloseDescriptorOf(const std::string& path) {
  // The links under /proc/self/fd give resolved paths, so the wanted path is resolved as well; a
  // temporary directory reached through a link would otherwise not match.
  const std::string want = fs::canonical(path).string();
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  std::vector<int> fds;
  while (struct dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    // Leaves out the standard streams and the descriptor of this directory listing. The entries .
    // and .. are left out too, as atoi turns them into 0.
    if (fd <= 2 || fd == ::dirfd(d)) continue;
    char buf[PATH_MAX];
    // readlink does not end the text with a zero byte, so the string is built from the returned
    // length.
    ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf - 1);
    // Matches are collected and closed after the walk, so the directory being listed does not
    // change under readdir.
    if (n > 0 && std::string(buf, size_t(n)) == want) fds.push_back(fd);
  }
  ::closedir(d);
  // Exactly one match is required. With none there is nothing to make fail, and with several the
  // owner's descriptor could not be told from the others.
  ASSERT_EQ(fds.size(), 1u);
  ::close(fds[0]);
}

// ---- Construction and registration ----------------------------------------------

// The program registers the engine once while it starts; the tests of the
// registry do the same, once per process whatever their order.
void RegisterOnce() {
  // A second Register stops the process, so tests that need the registration go through this
  // shared flag, whether they run alone or together.
  static std::once_flag once;
  std::call_once(once, Register);
}

// Construction only fills in settings. With the WAL off the pointer stays null, and the
// directories must still be absent at the end, because creating them is the work of Open. The
// planner is the default one, as the options name no other.
TEST(EngineRegistry, ListsTsm1AndItsConstructorOpensNothing) {
  RegisterOnce();
  const auto names = tsdb::RegisteredEngines();
  EXPECT_NE(std::find(names.begin(), names.end(), "tsm1"), names.end());

  Shard s;
  tsdb::EngineOptions opt = TestOptions(/*wal=*/false, /*compactions=*/0);
  std::shared_ptr<Engine> e = NewEngine(7, s.index, s.dir, s.walDir, nullptr, opt);
  EXPECT_EQ(e->id(), 7u);
  EXPECT_EQ(e->Path(), s.dir);
  EXPECT_EQ(e->WAL, nullptr);
  EXPECT_FALSE(e->WALEnabled);
  EXPECT_EQ(e->compactionScheduler().maxConcurrency, 0);
  EXPECT_EQ(e->compactionScheduler().weights, defaultWeights);
  EXPECT_NE(dynamic_cast<DefaultPlanner*>(e->CompactionPlan.get()), nullptr);
  EXPECT_EQ(e->MaxPointsPerBlock, 0);
  EXPECT_EQ(e->CacheFlushMemorySizeThreshold, tsdb::DefaultCacheSnapshotMemorySize);
  EXPECT_EQ(e->CacheFlushWriteColdDuration.count(), tsdb::DefaultCacheSnapshotWriteColdDuration);
  EXPECT_FALSE(Exists(s.dir));
  EXPECT_FALSE(Exists(s.walDir));
}

// The name is registered first, so the call inside the death test is the second one. It ends only
// the child process, and the registry of the test process stays as it was.
TEST(EngineRegistry, ARegisteredNameIsNotRegisteredAgain) {
  RegisterOnce();
  EXPECT_DEATH(Register(), "engine already registered: tsm1");
}

TEST(Engine, BuildsAWALAndTheSchedulerFromTheOptions) {
  Shard s;
  tsdb::EngineOptions opt = TestOptions(/*wal=*/true, /*compactions=*/3);
  opt.Config.WALFsyncDelay.ns = 5;
  auto e = s.Make(opt);
  ASSERT_NE(e->WAL, nullptr);
  EXPECT_TRUE(e->WALEnabled);
  EXPECT_EQ(e->WAL->Path(), s.walDir);
  EXPECT_EQ(e->compactionScheduler().maxConcurrency, 3);
  // The addresses are compared: the scheduler has to read the engine's live counters, not a copy
  // taken at construction.
  EXPECT_EQ(e->compactionScheduler().stats, &e->stats());
}

// The creator runs once, during construction, and receives the engine's configuration. The new
// planner is given the file store right away, before the engine is opened.
TEST(Engine, UsesThePlannerThatTheOptionsMake) {
  Shard s;
  auto planner = std::make_shared<FakePlanner>();
  tsdb::EngineOptions opt = TestOptions();
  opt.Config.CacheMaxMemorySize.bytes = 99;
  int calls = 0;
  opt.CompactionPlannerCreator = [&](const tsdb::Config& c) -> std::any {
    calls++;
    EXPECT_EQ(c.CacheMaxMemorySize.bytes, 99u);
    // std::any gives a value back only under the exact type it was stored with, so the fake is
    // converted to a pointer to the base type first. Stored as a pointer to FakePlanner it would
    // not be recognized.
    return std::shared_ptr<CompactionPlanner>(planner);
  };
  auto e = s.Make(opt);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(e->CompactionPlan.get(), planner.get());
  EXPECT_NE(planner->store, nullptr);
  EXPECT_EQ(e->Cache->MaxSize(), 99u);
}

TEST(EngineDeathTest, APlannerCreatorThatMakesSomethingElseStops) {
  Shard s;
  tsdb::EngineOptions opt = TestOptions();
  // An int stands for any value of the wrong type. The engine stops the process instead of falling
  // back to the default planner.
  opt.CompactionPlannerCreator = [](const tsdb::Config&) -> std::any { return 42; };
  EXPECT_DEATH(s.Make(opt), "compaction planner creator: the value made is not a tsm1::CompactionPlanner");
}

// Any non-empty value switches the check on, even "0" and "false"; an empty value counts as unset.
// The variable is set before Make because the setting is read back from a newly built engine. It
// is removed after the loop so that it does not reach later tests.
TEST(Engine, SeriesTypeCheckFollowsTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    bool on;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"0", true}, Case{"false", true},
                        Case{"1", true}}) {
    if (c.value) {
      ::setenv(seriesTypeCheckEnv, c.value, 1);
    } else {
      ::unsetenv(seriesTypeCheckEnv);
    }
    Shard s;
    EXPECT_EQ(s.Make(TestOptions())->seriesTypeCheck(), c.on) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(seriesTypeCheckEnv);
}

// The hooks reach the file store (which reads names when it opens) and the
// compactor (which names its outputs and reads its inputs' names).
TEST(Engine, FileNameHooksReachFileStoreAndCompactor) {
  Shard s;
  fs::create_directories(s.dir);
  // Names such as g5_s1 do not have the default form, so a part that bypassed the hooks would fail
  // to read the file or give its output another name.
  auto format = [](int64_t g, int64_t q) { return fmt::format("g{}_s{}", g, q); };
  auto parse = [](const std::string& path) -> Result<FileNameParts> {
    const std::string base = fs::path(path).filename().string();
    int64_t g = 0, q = 0;
    // sscanf returns the number of fields it filled, so a name lacking either number is rejected.
    // What follows the second number, here .tsm, is not looked at.
    if (std::sscanf(base.c_str(), "g%ld_s%ld", &g, &q) != 2) return Failf("bad name {}", base);
    return FileNameParts{g, q};
  };
  testutil::WriteKeys(s.dir + "/g5_s1.tsm", {kKey});

  auto e = s.Make(TestOptions(false));
  e->WithFormatFileNameFunc(format);
  e->WithParseFileNameFunc(parse);
  ASSERT_FALSE(e->Open());
  EXPECT_EQ(e->FileStore->Count(), 1);
  // The file g5_s1.tsm has generation 5, and the store continues at 6. This shows that the parse
  // hook was in place when the store read the directory.
  EXPECT_EQ(e->FileStore->CurrentGeneration(), 6);

  ASSERT_FALSE(e->Cache->Write(kKey, {NewFloatValue(100, 1.5)}));
  auto snap = e->Cache->Snapshot();
  ASSERT_TRUE(snap.has_value());
  CompactionOutput out = e->Compactor->WriteSnapshot(*snap);
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.files.size(), 1u);
  // The snapshot takes the generation after the current one, 6 + 1 = 7, with sequence 1. The name
  // still ends in .tmp because the compactor only writes the file; nothing here puts it in place.
  EXPECT_EQ(fs::path(out.files[0]).filename().string(), "g7_s1.tsm.tmp");
  ASSERT_FALSE(e->Close());
}

// ---- Statistics ------------------------------------------------------------------

TEST(EngineStatistics, ListsTheEngineCacheFileStoreAndWAL) {
  // There are 29 names: 4 for cache compactions, 5 for each of the three levels, 5 for optimize
  // and 5 for full compactions. Cache compactions have no queue counter.
  const std::vector<std::string> engineValues = {
      "cacheCompactions", "cacheCompactionsActive", "cacheCompactionErr", "cacheCompactionDuration",
      "tsmLevel1Compactions", "tsmLevel2Compactions", "tsmLevel3Compactions",
      "tsmLevel1CompactionsActive", "tsmLevel2CompactionsActive", "tsmLevel3CompactionsActive",
      "tsmLevel1CompactionErr", "tsmLevel2CompactionErr", "tsmLevel3CompactionErr",
      "tsmLevel1CompactionDuration", "tsmLevel2CompactionDuration", "tsmLevel3CompactionDuration",
      "tsmLevel1CompactionQueue", "tsmLevel2CompactionQueue", "tsmLevel3CompactionQueue",
      "tsmOptimizeCompactions", "tsmOptimizeCompactionsActive", "tsmOptimizeCompactionErr",
      "tsmOptimizeCompactionDuration", "tsmOptimizeCompactionQueue",
      "tsmFullCompactions", "tsmFullCompactionsActive", "tsmFullCompactionErr",
      "tsmFullCompactionDuration", "tsmFullCompactionQueue"};
  const std::map<std::string, std::string> tags = {{"path", "/x"}};
  for (bool wal : {false, true}) {
    Shard s;
    auto e = s.Make(TestOptions(wal));
    auto stats = e->Statistics(tags);
    std::vector<std::string> names;
    for (const auto& st : stats) {
      names.push_back(st.Name);
      EXPECT_EQ(st.Tags, tags);
    }
    // The order counts as well, since the engine's own entry is read as stats[0] below. The WAL
    // entry comes last and is there only when the engine has a WAL.
    std::vector<std::string> want = {"tsm1_engine", "tsm1_cache", "tsm1_filestore"};
    if (wal) want.push_back("tsm1_wal");
    EXPECT_EQ(names, want);

    std::set<std::string> got;
    for (const auto& [name, v] : stats[0].Values) {
      got.insert(name);
      EXPECT_EQ(std::get<int64_t>(v), 0) << name;
    }
    EXPECT_EQ(got, std::set<std::string>(engineValues.begin(), engineValues.end()));
    EXPECT_EQ(stats[0].Values.size(), 29u);
  }
}

// The counters get different values, so a value reported under another counter's name would show.
// Levels are counted from 0 in the array and from 1 in the names: TSMCompactionsQueue[1] is
// reported as tsmLevel2CompactionQueue.
TEST(EngineStatistics, ReportEachCounterUnderItsName) {
  Shard s;
  auto e = s.Make(TestOptions());
  e->stats().CacheCompactionErrors = 3;
  e->stats().TSMCompactionsQueue[1] = 4;
  e->stats().TSMOptimizeCompactionsActive = 5;
  e->stats().TSMFullCompactionDuration = 6;
  auto v = e->Statistics({})[0].Values;
  EXPECT_EQ(std::get<int64_t>(v["cacheCompactionErr"]), 3);
  EXPECT_EQ(std::get<int64_t>(v["tsmLevel2CompactionQueue"]), 4);
  EXPECT_EQ(std::get<int64_t>(v["tsmOptimizeCompactionsActive"]), 5);
  EXPECT_EQ(std::get<int64_t>(v["tsmFullCompactionDuration"]), 6);
}

// ---- Open ------------------------------------------------------------------------

TEST(EngineOpen, RemovesLeftoversAndKeepsTSMAndTombstoneFiles) {
  Shard s;
  {
    // Opening and closing an empty shard creates its directory, into which the TSM file is then
    // written.
    auto e = s.Make(TestOptions(false));
    ASSERT_FALSE(e->Open());
    ASSERT_FALSE(e->Close());
  }
  const std::string tsm = s.dir + "/000000001-000000001.tsm";
  // Two keys, so that deleting kKey leaves the file with live data and a tombstone beside it. The
  // final open must keep both files.
  testutil::WriteKeys(tsm, {kKey, "mem#!~#free"});
  {
    auto e = s.Make(TestOptions(false));
    ASSERT_FALSE(e->Open());
    ASSERT_FALSE(e->FileStore->Delete({kKey}));
    ASSERT_FALSE(e->Close());
  }
  const std::string tombstone = tombstonePath(tsm);
  ASSERT_TRUE(Exists(tombstone));

  // An interrupted field-set save, compaction and snapshot, and a link
  // named like a snapshot directory, whose target stays.
  const std::string outside = s.tmp.path() + "/outside";
  fs::create_directories(outside);
  WriteFile(outside + "/keep", "x");
  WriteFile(s.dir + "/fields.idx.tmp", "x");
  WriteFile(s.dir + "/000000002-000000001.tsm.tmp", "x");
  fs::create_directories(s.dir + "/3.tmp/sub");
  WriteFile(s.dir + "/3.tmp/000000001-000000001.tsm", "x");
  WriteFile(s.dir + "/3.tmp/sub/f", "x");
  // Removing this entry must delete the link alone. If the cleanup went through it, outside/keep
  // would vanish, which is checked below.
  fs::create_directory_symlink(outside, s.dir + "/link.tmp");

  auto e = s.Make(TestOptions(false));
  ASSERT_FALSE(e->Open());
  for (const char* gone : {"/fields.idx.tmp", "/000000002-000000001.tsm.tmp", "/3.tmp", "/link.tmp"}) {
    EXPECT_FALSE(Exists(s.dir + gone)) << gone;
  }
  EXPECT_TRUE(Exists(tsm));
  EXPECT_TRUE(Exists(tombstone));
  EXPECT_TRUE(Exists(outside + "/keep"));
  // Only the finished file is loaded. Neither the .tsm.tmp file nor the TSM file inside 3.tmp may
  // be counted.
  EXPECT_EQ(e->FileStore->Count(), 1);
  ASSERT_FALSE(e->Close());
}

// Three levels are missing under the temporary directory: db, rp and 1. Open has to create them
// all, and the WAL directory as well.
TEST(EngineOpen, CreatesAMissingDirectoryWithItsParents) {
  Shard s;
  auto e = s.Make(TestOptions());
  ASSERT_FALSE(Exists(s.tmp.path() + "/db"));
  ASSERT_FALSE(e->Open());
  EXPECT_TRUE(fs::is_directory(s.dir));
  EXPECT_TRUE(fs::is_directory(s.walDir));
  ASSERT_FALSE(e->Close());
}

TEST(EngineOpen, ADamagedFieldSetIsWarnedAboutAndStartsEmpty) {
  struct Case {
    std::string contents;
    std::string warning;
  };
  // One shard serves all the cases because the expected warnings contain its path, which has to be
  // known before the table is built.
  Shard probe;
  const std::string fieldsPath = probe.dir + "/fields.idx";
  const std::vector<Case> cases = {
      {"", fmt::format("error opening fields.idx: read {}: EOF.  Rebuilding.", fieldsPath)},
      {"\x00\x06", fmt::format("error opening fields.idx: read {}: EOF.  Rebuilding.", fieldsPath)},
      {std::string("\x01\x02\x03\x04rest", 8), "error opening fields.idx: unknown field index format.  Rebuilding."},
  };
  for (const Case& c : cases) {
    Shard& s = probe;
    fs::create_directories(s.dir);
    WriteFile(fieldsPath, c.contents);
    auto captured = std::make_unique<CaptureOutput>();  // see engine_test_util.h
    CaptureOutput& out = *captured;
    auto e = s.Make(TestOptions(false));
    std::shared_ptr<tsdb::MeasurementFieldSet> given;
    // The index must be given the set that the engine ends up with. The pointers are compared
    // after opening, so a set replaced later, with the index left holding the old one, would be
    // noticed.
    EXPECT_CALL(*s.index, SetFieldSet(_)).WillOnce([&](std::shared_ptr<tsdb::MeasurementFieldSet> f) { given = f; });
    e->WithLogger(CaptureLogger(out));
    // Damage to this file does not fail the open. The engine logs one warning and goes on with an
    // empty set.
    ASSERT_FALSE(e->Open());
    auto warned = LinesWith(out, c.warning);
    ASSERT_EQ(warned.size(), 1u) << out.Text();
    EXPECT_NE(warned[0].find("lvl=warn"), std::string::npos);
    EXPECT_NE(warned[0].find("engine=tsm1"), std::string::npos);
    EXPECT_TRUE(e->MeasurementFieldSet()->IsEmpty());
    EXPECT_EQ(given, e->MeasurementFieldSet());
    ASSERT_FALSE(e->Close());
    ::testing::Mock::VerifyAndClearExpectations(s.index.get());
  }
}

// The WAL is written in two sessions, the second adding another key and a delete. The range 2 to 2
// includes both ends and removes just the value at time 2. Replay has to keep the order of the
// entries: a delete applied before the write of kKey would leave both values.
TEST(EngineOpen, ReplaysTheWALIntoTheCache) {
  Shard s;
  WriteWAL(s.walDir, {{kKey, {NewFloatValue(1, 1.5), NewFloatValue(2, 2.5)}}});
  {
    auto w = NewWAL(s.walDir);
    ASSERT_FALSE(w->Open());
    ASSERT_FALSE(w->CloseSegment());
    ASSERT_TRUE(w->WriteMulti({{"mem#!~#free", {NewIntegerValue(5, 7)}}}).has_value());
    ASSERT_TRUE(w->DeleteRange({kKey}, 2, 2).has_value());
    ASSERT_FALSE(w->Close());
  }
  auto e = s.Make(TestOptions());
  ASSERT_FALSE(e->Open());
  EXPECT_EQ(e->Cache->Values(kKey), (Values{NewFloatValue(1, 1.5)}));
  EXPECT_EQ(e->Cache->Values("mem#!~#free"), (Values{NewIntegerValue(5, 7)}));
  ASSERT_FALSE(e->Close());
}

// The limit of 1 byte is too small for the two logged values, so replay succeeds only if the limit
// is not applied during it. Afterwards the limit must hold again, which the refused write shows.
TEST(EngineOpen, ReplaysPastTheCacheLimitAndRestoresIt) {
  Shard s;
  WriteWAL(s.walDir, {{kKey, {NewFloatValue(1, 1.5), NewFloatValue(2, 2.5)}}});
  tsdb::EngineOptions opt = TestOptions();
  opt.Config.CacheMaxMemorySize.bytes = 1;
  auto e = s.Make(opt);
  ASSERT_FALSE(e->Open());
  EXPECT_EQ(e->Cache->Values(kKey).size(), 2u);
  EXPECT_EQ(e->Cache->MaxSize(), 1u);
  Error err = e->Cache->WriteMulti({{kKey, {NewFloatValue(3, 1)}}});
  // The message gives the size that the cache would have reached. The key is already cached, so
  // the new float value adds only its own 16 bytes to the current size.
  EXPECT_EQ(err.message(), fmt::format("cache-max-memory-size exceeded: ({}/1)", e->Cache->Size() + 16));
  ASSERT_FALSE(e->Close());
}

// The limit is lifted for the replay, so it has to come back on the failing path too. The error
// reaches the caller of Open and names the entry that could not be read.
TEST(EngineOpen, RestoresTheCacheLimitWhenReplayFails) {
  Shard s;
  WriteWAL(s.walDir, {{kKey, {NewFloatValue(1, 1.5)}}});
  // A directory named like the first segment cannot be replayed.
  fs::create_directories(s.walDir + "/_00000.wal");
  tsdb::EngineOptions opt = TestOptions();
  opt.Config.CacheMaxMemorySize.bytes = 1;
  auto e = s.Make(opt);
  Error err = e->Open();
  EXPECT_EQ(err.message(), s.walDir + "/_00000.wal: not a regular file");
  EXPECT_EQ(e->Cache->MaxSize(), 1u);
  (void)e->Close();
}

TEST(EngineOpen, LogsTheReloadOnlyWithTraceLogging) {
  for (bool trace : {false, true}) {
    Shard s;
    WriteWAL(s.walDir, {{kKey, {NewFloatValue(1, 1.5)}}});
    tsdb::EngineOptions opt = TestOptions();
    opt.Config.TraceLoggingEnabled = trace;
    auto captured = std::make_unique<CaptureOutput>();  // see engine_test_util.h
    CaptureOutput& out = *captured;
    auto e = s.Make(opt);
    e->WithLogger(CaptureLogger(out));
    ASSERT_FALSE(e->Open());
    // Trace logging decides only about this summary line. It carries the WAL path and the time
    // taken, and the open itself behaves the same without it.
    auto lines = LinesWith(out, "Reloaded WAL cache");
    ASSERT_EQ(lines.size(), trace ? 1u : 0u) << out.Text();
    if (trace) {
      EXPECT_NE(lines[0].find("path=" + s.walDir), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(" duration="), std::string::npos) << lines[0];
    }
    // The cache loader logs on the engine's logger, trace or not.
    EXPECT_EQ(LinesWith(out, "Reading file").size(), 1u);
    ASSERT_FALSE(e->Close());
  }
}

// ---- State -----------------------------------------------------------------------

TEST(EngineState, IsIdleNamesTheFirstBusyPart) {
  // IsIdle gives one reason at a time, in a fixed order: the active compaction counters as listed
  // in rows, then the cache size, then the planner. The fake planner lets the test choose the last
  // answer without building files.
  Shard s;
  auto planner = std::make_shared<FakePlanner>();
  tsdb::EngineOptions opt = TestOptions(false);
  opt.CompactionPlannerCreator = [&](const tsdb::Config&) -> std::any {
    return std::shared_ptr<CompactionPlanner>(planner);
  };
  auto e = s.Make(opt);
  ASSERT_FALSE(e->Open());
  EXPECT_EQ(e->IsIdle(), std::make_pair(true, std::string()));

  EngineStatistics& st = e->stats();
  const std::vector<std::pair<std::atomic<int64_t>*, std::string>> rows = {
      {&st.CacheCompactionsActive, "not idle because of active Cache compactions"},
      {&st.TSMCompactionsActive[0], "not idle because of active Level Zero compactions"},
      {&st.TSMCompactionsActive[1], "not idle because of active Level One compactions"},
      {&st.TSMCompactionsActive[2], "not idle because of active Level Two compactions"},
      {&st.TSMFullCompactionsActive, "not idle because of active Full compactions"},
      {&st.TSMOptimizeCompactionsActive, "not idle because of active TSM Optimization compactions"},
  };
  // Every counter raised: each reason shows once those before it are back
  // to 0.
  for (const auto& row : rows) *row.first = 1;
  for (const auto& [counter, reason] : rows) {
    EXPECT_EQ(e->IsIdle(), std::make_pair(false, reason));
    *counter = 0;
  }
  ASSERT_FALSE(e->Cache->Write(kKey, {NewFloatValue(1, 1)}));
  // The cache holds a value and the planner reports unfinished work at the same time. The cache is
  // named first, and the planner's reason appears once the cache has been emptied.
  planner->fullyCompacted = false;
  EXPECT_EQ(e->IsIdle(), std::make_pair(false, std::string("not idle because cache size is nonzero")));
  e->Cache->Delete({kKey});
  ASSERT_EQ(e->Cache->Size(), 0u);
  EXPECT_EQ(e->IsIdle(), std::make_pair(false, std::string("not idle because shard is not fully compacted")));
  ASSERT_FALSE(e->Close());
}

// With no files, an empty cache and no compaction running, the default planner must also call the
// shard fully compacted; otherwise a new shard would count as busy.
TEST(EngineState, IsIdleOnAFreshShardWithTheDefaultPlanner) {
  Shard s;
  auto e = s.Make(TestOptions());
  ASSERT_FALSE(e->Open());
  EXPECT_EQ(e->IsIdle(), std::make_pair(true, std::string()));
  ASSERT_FALSE(e->Close());
}

// With the WAL off, both answers come from the file store alone: the size is that of the one TSM
// file, and the time is the store's nanosecond value as a time point.
TEST(EngineState, LastModifiedAndDiskSizeWithoutAWAL) {
  Shard s;
  const std::string tsm = s.WriteTSM();
  auto e = s.Make(TestOptions(false));
  ASSERT_FALSE(e->Open());
  EXPECT_EQ(e->DiskSize(), int64_t(fs::file_size(tsm)));
  EXPECT_EQ(e->LastModified().time_since_epoch(), std::chrono::nanoseconds(e->FileStore->LastModified()));
  ASSERT_FALSE(e->Close());
}

TEST(EngineState, LastModifiedAndDiskSizeCountTheWAL) {
  Shard s;
  const std::string tsm = s.WriteTSM();
  WriteWAL(s.walDir, {{kKey, {NewFloatValue(1, 1.5)}}});  // a closed segment after Open
  auto e = s.Make(TestOptions());
  ASSERT_FALSE(e->Open());
  // Written after the open, so it is newer than the TSM file, and the engine's last change must be
  // the WAL's. It also puts data into the current segment beside the older closed one, and the
  // disk size has to include both.
  ASSERT_TRUE(e->WAL->WriteMulti({{kKey, {NewFloatValue(2, 2.5)}}}).has_value());
  int64_t walBytes = 0;
  for (const auto& entry : fs::directory_iterator(s.walDir)) walBytes += int64_t(entry.file_size());
  EXPECT_GT(walBytes, 0);
  EXPECT_EQ(e->DiskSize(), int64_t(fs::file_size(tsm)) + walBytes);
  EXPECT_EQ(e->LastModified(), e->WAL->LastWriteTime());
  EXPECT_GT(e->LastModified().time_since_epoch(), std::chrono::nanoseconds(e->FileStore->LastModified()));
  ASSERT_FALSE(e->Close());
}

TEST(EngineClose, ClosesTheWALWhenTheFileStoreFails) {
  Shard s;
  const std::string tsm = s.WriteTSM();
  auto e = s.Make(TestOptions());
  ASSERT_FALSE(e->Open());
  // Closing the descriptor behind the store's back makes the store's own close fail with a bad
  // descriptor. The engine must return that error and still go on to close the WAL.
  CloseDescriptorOf(tsm);
  Error err = e->Close();
  EXPECT_EQ(err.message(), fmt::format("close {}: bad file descriptor", tsm));
  // A write is the probe for the WAL's state: ErrWALClosed shows that it was closed although the
  // file store had failed before it.
  auto w = e->WAL->WriteMulti({{kKey, {NewFloatValue(1, 1)}}});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), ErrWALClosed);
}

// Free succeeds both times, but it may not drop values that exist only in memory, as there is no
// WAL here to bring them back. Once the key is deleted, Free finds an empty cache.
TEST(EngineState, FreeKeepsAFullCache) {
  Shard s;
  auto e = s.Make(TestOptions(false));
  ASSERT_FALSE(e->Open());
  ASSERT_FALSE(e->Cache->Write(kKey, {NewFloatValue(1, 1.5)}));
  ASSERT_FALSE(e->Free());
  EXPECT_EQ(e->Cache->Values(kKey), (Values{NewFloatValue(1, 1.5)}));
  e->Cache->Delete({kKey});
  ASSERT_FALSE(e->Free());
  EXPECT_TRUE(e->Cache->Keys().empty());
  ASSERT_FALSE(e->Close());
}

// ---- Pass-throughs -----------------------------------------------------------------

TEST(EnginePassThrough, MeasurementFieldsOfAnUnknownMeasurementJoinTheSet) {
  Shard s;
  auto e = s.Make(TestOptions(false));
  ASSERT_FALSE(e->Open());
  auto f = e->MeasurementFields("cpu");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->FieldKeys().empty());
  EXPECT_EQ(e->MeasurementFieldSet()->Fields("cpu"), f);
  EXPECT_EQ(e->MeasurementFields("cpu"), f);
  ASSERT_FALSE(e->Close());
}

// The engine is not opened, since these calls need only the index. Arguments are compared by
// address where they are passed by reference or as spans, which shows that no copy was made on the
// way. One error value is reused to check that failures come back unchanged.
TEST(EnginePassThrough, IndexCallsGoThroughUnchanged) {
  Shard s;
  auto e = s.Make(TestOptions(false));
  MockIndex& idx = *s.index;
  const models::Tags tags = models::NewTags({{"host", "a"}});
  const std::vector<std::string_view> keys = {"cpu,host=a"}, names = {"cpu"};
  const std::vector<models::Tags> tagsList = {tags};
  const Error failure = NewError("from the index");

  EXPECT_CALL(idx, CreateSeriesIfNotExists(std::string_view("cpu,host=a"), std::string_view("cpu"), _))
      .WillOnce([&](std::string_view, std::string_view, const models::Tags& t) {
        EXPECT_EQ(&t, &tags);
        return failure;
      });
  EXPECT_EQ(e->CreateSeriesIfNotExists("cpu,host=a", "cpu", tags), failure);

  EXPECT_CALL(idx, CreateSeriesListIfNotExists(_, _, _))
      .WillOnce([&](std::span<const std::string_view> k, std::span<const std::string_view> n,
                    std::span<const models::Tags> t) {
        EXPECT_EQ(k.data(), keys.data());
        EXPECT_EQ(n.data(), names.data());
        EXPECT_EQ(t.data(), tagsList.data());
        return failure;
      });
  EXPECT_EQ(e->CreateSeriesListIfNotExists(keys, names, tagsList), failure);

  EXPECT_CALL(idx, MeasurementExists(std::string_view("cpu"))).WillOnce(Return(Result<bool>(true)));
  EXPECT_EQ(e->MeasurementExists("cpu"), true);

  EXPECT_CALL(idx, HasTagKey(std::string_view("cpu"), std::string_view("host"))).WillOnce(Return(Fail(failure)));
  EXPECT_EQ(e->HasTagKey("cpu", "host").error(), failure);

  auto re = vornql::CompileRegex("^c");
  ASSERT_TRUE(re.has_value());
  EXPECT_CALL(idx, MeasurementNamesByRegex(_)).WillOnce([&](const vornql::Regex& r) {
    EXPECT_EQ(&r, re->get());
    return Result<std::vector<std::string>>(std::vector<std::string>{"cpu"});
  });
  EXPECT_EQ(*e->MeasurementNamesByRegex(**re), std::vector<std::string>{"cpu"});

  // Left null on purpose of the test being the forwarding alone: the mock accepts any expression
  // and returns a fixed set of keys.
  vornql::ExprPtr expr;
  EXPECT_CALL(idx, MeasurementTagKeysByExpr(std::string_view("cpu"), _))
      .WillOnce(Return(Result<std::set<std::string>>(std::set<std::string>{"host"})));
  EXPECT_EQ(*e->MeasurementTagKeysByExpr("cpu", expr), std::set<std::string>{"host"});

  EXPECT_CALL(idx, TagKeyCardinality(std::string_view("cpu"), std::string_view("host"))).WillOnce(Return(12));
  EXPECT_EQ(e->TagKeyCardinality("cpu", "host"), 12);

  EXPECT_CALL(idx, SeriesN()).WillOnce(Return(34));
  EXPECT_EQ(e->SeriesN(), 34);

  // ByMove hands the prepared result over by move, so such an expectation can answer one call
  // only.
  EXPECT_CALL(idx, MeasurementsSketches()).WillOnce(Return(ByMove(Result<tsdb::SketchPair>(Fail(failure)))));
  EXPECT_EQ(e->MeasurementsSketches().error(), failure);
  EXPECT_CALL(idx, SeriesSketches()).WillOnce(Return(ByMove(Result<tsdb::SketchPair>(Fail(failure)))));
  EXPECT_EQ(e->SeriesSketches().error(), failure);

  // The mock calls the function it was given, so the name arrives in seen only if the engine
  // passed on a callback that leads to the test's own.
  EXPECT_CALL(idx, ForEachMeasurementName(_)).WillOnce([](const std::function<Error(std::string_view)>& fn) {
    return fn("cpu");
  });
  std::vector<std::string> seen;
  EXPECT_FALSE(e->ForEachMeasurementName([&](std::string_view n) {
    seen.emplace_back(n);
    return Error();
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"cpu"});

  // The call returns nothing, so the expectation on the mock is the whole check. It is verified
  // when the mock is destroyed at the end of the test.
  EXPECT_CALL(idx, SetFieldName(std::string_view("cpu"), std::string_view("value")));
  e->SetFieldName("cpu", "value");
}

}  // namespace
}  // namespace vorn::tsm1
