/*
 * Checks the planner, the scheduler and the latency ring against an in-memory file store. Each
 * planner test adds generations to a fakeStore, asks for a plan and compares the exact paths.
 * Because the planner caches its listing, a test that changes the records must also change
 * lastModified, which gen does by itself. Plans claim their files, so a test that plans the same
 * files again first releases the earlier groups.
 */
#include "tsdb/engine/tsm1/compact_planner.h"

#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace vorn::tsm1 {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Groups = std::vector<CompactionGroup>;

// Sizes are given in binary megabytes, so 3 * 1024 * MB is 3 GiB and lies above the planner's 2
// GiB limit.
constexpr uint64_t MB = 1024 * 1024;

// A file store of FileStat records and block counts held in memory.
class fakeStore final : public fileStore {
 public:
  int BlockCount(const std::string& path, int idx) const override {
    auto it = blockCounts.find(path);
    // The planner asks for block 1 alone, so one count per file is enough here.
    return idx == 1 && it != blockCounts.end() ? it->second : 0;
  }
  int64_t LastModified() const override { return lastModified; }
  Result<FileNameParts> ParseFileName(const std::string& path) const override { return DefaultParseFileName(path); }
  std::shared_ptr<const std::vector<FileStat>> Stats() override {
    // Hands out a copy, so later edits of stats do not reach a listing the planner already took.
    return std::make_shared<const std::vector<FileStat>>(stats);
  }

  // Adds a generation of `files` files starting at sequence seq (its level);
  // every file has size/files bytes. Full marks its first block as holding
  // 1000 values.
  void gen(int64_t id, int64_t seq, uint64_t size, bool tombstone = false, int files = 1, bool full = false) {
    for (int i = 0; i < files; i++) {
      FileStat f;
      f.Path = "/d/" + DefaultFormatFileName(id, seq + i) + ".tsm";
      // A record's size is cast to 32 bits, hence the cap. Generations of 3 GiB are therefore
      // given two or three files, whose sizes of 1.5 or 1 GiB fit and add up to the intended
      // total.
      f.Size = static_cast<uint32_t>(std::min<uint64_t>(size / files, UINT32_MAX));
      f.HasTombstone = tombstone && i == 0;
      // The value must equal the planner's full block count exactly, otherwise no generation here
      // would be treated as maxed out. The first file suffices, being the one the planner samples.
      if (full && i == 0) blockCounts[f.Path] = 1000;
      stats.push_back(f);
    }
    // Without this step the planner would keep serving its cached listing and miss the new
    // generation.
    lastModified++;
  }

  std::vector<FileStat> stats;
  std::map<std::string, int> blockCounts;
  int64_t lastModified = 1;
};

std::string path(int64_t id, int64_t seq) { return "/d/" + DefaultFormatFileName(id, seq) + ".tsm"; }

// Paths of generations first..last, each a single file of sequence seq.
CompactionGroup gens(int64_t first, int64_t last, int64_t seq) {
  CompactionGroup g;
  for (int64_t id = first; id <= last; id++) g.push_back(path(id, seq));
  return g;
}

// The store is declared before the planner because the planner's initializer uses it. A cold
// duration of 0 switches cold planning off, so full plans in these tests come from ForceFull
// unless a test builds its own planner.
struct PlannerTest : ::testing::Test {
  std::shared_ptr<fakeStore> store = std::make_shared<fakeStore>();
  std::unique_ptr<DefaultPlanner> planner = NewDefaultPlanner(store, nanoseconds(0));
};

TEST_F(PlannerTest, OneGenerationIsFullyCompactedUnlessTombstoned) {
  store->gen(1, 1, MB);
  EXPECT_TRUE(planner->FullyCompacted());
  for (int level = 1; level <= 3; level++) EXPECT_TRUE(planner->PlanLevel(level).empty()) << level;
  EXPECT_TRUE(planner->PlanOptimize().empty());
  EXPECT_TRUE(planner->Plan(0).empty());

  // The record is changed directly, so the modification time has to be moved by hand on the next
  // line.
  store->stats[0].HasTombstone = true;
  store->lastModified++;
  EXPECT_FALSE(planner->FullyCompacted());
  EXPECT_EQ(planner->PlanLevel(1), Groups{gens(1, 1, 1)});
}

TEST_F(PlannerTest, LevelOneChunksOfEight) {
  for (int id = 1; id <= 7; id++) store->gen(id, 1, MB);
  EXPECT_TRUE(planner->PlanLevel(1).empty());
  store->gen(8, 1, MB);
  EXPECT_EQ(planner->PlanLevel(1), Groups{gens(1, 8, 1)});
  planner->Release({gens(1, 8, 1)});
  // Nine generations split into chunks of eight and one; the single one has no tombstones and is
  // left for later.
  store->gen(9, 1, MB);
  EXPECT_EQ(planner->PlanLevel(1), Groups{gens(1, 8, 1)});
}

// Generation 4 is at level 1 but is followed by level 3, so it joins the level 2 run and completes
// a chunk of four. Neither level 1 nor level 3 then has a plan of its own.
TEST_F(PlannerTest, LowerLevelBeforeHigherJoinsTheRun) {
  const int seqs[] = {2, 2, 2, 1, 3};
  for (int i = 0; i < 5; i++) store->gen(i + 1, seqs[i], MB);
  EXPECT_TRUE(planner->PlanLevel(1).empty());
  EXPECT_TRUE(planner->PlanLevel(3).empty());
  EXPECT_EQ(planner->PlanLevel(2), (Groups{{path(1, 2), path(2, 2), path(3, 2), path(4, 1)}}));
}

// Chunks count generations, not files: four generations of two files make one full group of eight
// paths.
TEST_F(PlannerTest, LevelGroupKeepsEveryFileOfItsGenerations) {
  for (int id = 1; id <= 4; id++) store->gen(id, 2, 2 * MB, false, 2);
  CompactionGroup want;
  for (int id = 1; id <= 4; id++) {
    want.push_back(path(id, 2));
    want.push_back(path(id, 3));
  }
  EXPECT_EQ(planner->PlanLevel(2), Groups{want});
}

TEST_F(PlannerTest, FilesInUseAreNotPlannedTwice) {
  for (int id = 1; id <= 8; id++) store->gen(id, 1, MB);
  Groups first = planner->PlanLevel(1);
  ASSERT_EQ(first.size(), 1u);
  // The cached listing still contains the eight claimed files, so this plan is built and then
  // refused by acquire.
  EXPECT_TRUE(planner->PlanLevel(1).empty());
  planner->ForceFull();
  EXPECT_TRUE(planner->Plan(0).empty()) << "a full plan over files in use";
  planner->Release(first);
  // The level plan works again because Plan cleared the forced request even though its own claim
  // was refused.
  EXPECT_EQ(planner->PlanLevel(1), first);
}

// The second call fails on "b" after "c" has passed the check, which shows that the check covers
// all groups before anything is marked.
TEST_F(PlannerTest, AcquireIsAllOrNothing) {
  EXPECT_TRUE(planner->acquire({}));
  EXPECT_TRUE(planner->acquire({{"a", "b"}}));
  EXPECT_FALSE(planner->acquire({{"c"}, {"b"}}));
  EXPECT_TRUE(planner->acquire({{"c"}})) << "a failed acquire marks nothing";
}

TEST_F(PlannerTest, ForceFullPlansEveryFileOnce) {
  // The generations are added out of order to show that the plan sorts them.
  store->gen(2, 1, MB);
  store->gen(1, 4, MB, false, 2);
  store->gen(3, 2, MB);
  planner->ForceFull();
  EXPECT_TRUE(planner->PlanLevel(1).empty());
  EXPECT_TRUE(planner->PlanOptimize().empty());
  Groups full = planner->Plan(0);
  EXPECT_EQ(full, (Groups{{path(1, 4), path(1, 5), path(2, 1), path(3, 2)}}));
  planner->Release(full);
  // Now the window plan runs: generation 1 alone is at level 4, and a group of one without
  // tombstones is not planned.
  EXPECT_TRUE(planner->Plan(0).empty()) << "the request is cleared";
}

TEST_F(PlannerTest, FullPlanLeavesMaxedOutGenerationsAlone) {
  store->gen(1, 4, 3 * 1024 * MB, false, 2, true);  // maxed out, followed by level 4
  store->gen(2, 4, 3 * 1024 * MB, false, 2, true);  // maxed out, followed by level 1: kept
  store->gen(3, 1, MB);
  planner->ForceFull();
  EXPECT_EQ(planner->Plan(0), (Groups{{path(2, 4), path(2, 5), path(3, 1)}}));
}

// The clock is fixed at 100 s and the cold duration is 10 s, so a last write one nanosecond
// further back decides between no plan and a full one.
TEST_F(PlannerTest, ColdShardPlansFull) {
  auto cold = NewDefaultPlanner(store, seconds(10));
  int64_t t = 100'000'000'000;
  cold->now = [&t] { return t; };
  store->gen(1, 1, MB);
  store->gen(2, 1, MB);
  EXPECT_TRUE(cold->Plan(t - 10'000'000'000).empty()) << "exactly the cold duration is not more";
  EXPECT_EQ(cold->Plan(t - 10'000'000'001), (Groups{{path(1, 1), path(2, 1)}}));
}

// The window covers generations 1 to 5, as generation 6 is at level 2. The first four form a group
// and the fifth is left alone.
TEST_F(PlannerTest, WindowPlanGroupsOfFourLevelFourGenerations) {
  for (int id = 1; id <= 5; id++) store->gen(id, 4, 100 * MB);
  store->gen(6, 2, MB);
  // The clock stands at 0, so the time of the last check cannot pass the store's modification time
  // and suppress the plan.
  planner->now = [] { return int64_t{0}; };
  EXPECT_EQ(planner->Plan(0), Groups{gens(1, 4, 4)});
}

// At generation 2 the doubled size of 200 MB is below the 400 MB before it, so the window starts
// there and its four generations fill one group.
TEST_F(PlannerTest, WindowPlanStartsAfterAShrinkingStep) {
  store->gen(1, 4, 400 * MB);
  for (int id = 2; id <= 5; id++) store->gen(id, 4, 100 * MB);
  store->gen(6, 1, MB);
  planner->now = [] { return int64_t{0}; };
  EXPECT_EQ(planner->Plan(0), Groups{gens(2, 5, 4)});
}

// The first plan records a check at 1000 while the store's time is 6, so the second call returns
// early. Moving the store to 1001 makes the check the older of the two and planning resumes.
TEST_F(PlannerTest, WindowPlanSkipsUnchangedStore) {
  for (int id = 1; id <= 4; id++) store->gen(id, 4, 100 * MB);
  store->gen(5, 1, MB);
  int64_t t = 1000;
  planner->now = [&t] { return t; };
  Groups g = planner->Plan(0);
  ASSERT_EQ(g.size(), 1u);
  planner->Release(g);
  EXPECT_TRUE(planner->Plan(0).empty()) << "nothing changed since the last check";
  store->lastModified = t + 1;
  EXPECT_EQ(planner->Plan(0), g);
}

TEST_F(PlannerTest, OptimizeGroupsLevelFourRuns) {
  for (int id = 1; id <= 3; id++) store->gen(id, 4, MB);
  store->gen(4, 2, MB);
  EXPECT_TRUE(planner->PlanOptimize().empty()) << "three generations without tombstones";

  store->stats.clear();
  // Three files are needed: PlanOptimize leaves out a maxed-out generation only when it has more
  // than two.
  store->gen(1, 4, 3 * 1024 * MB, false, 3, true);  // maxed out: left out of the runs
  for (int id = 2; id <= 5; id++) store->gen(id, 4, MB);
  EXPECT_EQ(planner->PlanOptimize(), Groups{gens(2, 5, 4)});

  store->stats.clear();
  planner->Release({gens(2, 5, 4)});
  store->gen(1, 4, MB, true);
  // Sequence 5 is capped at level 4, so both generations fall into one run.
  store->gen(2, 5, MB);
  EXPECT_EQ(planner->PlanOptimize(), (Groups{{path(1, 4), path(2, 5)}})) << "tombstones keep a short group";
}

TEST_F(PlannerTest, ListingIsCachedUntilTheStoreChanges) {
  for (int id = 1; id <= 8; id++) store->gen(id, 1, MB);
  tsmGenerations g = planner->findGenerations(true);
  ASSERT_EQ(g.Len(), 8);
  // Removing a record without touching lastModified must go unnoticed, which proves that the
  // second listing comes from the cache.
  store->stats.pop_back();
  EXPECT_EQ(planner->findGenerations(true).Len(), 8);
  store->lastModified++;
  EXPECT_EQ(planner->findGenerations(true).Len(), 7);
}

TEST_F(PlannerTest, UnparsableNameIsGenerationAndLevelZero) {
  FileStat f;
  f.Path = "/d/junk.tsm";
  store->stats.push_back(f);
  store->gen(3, 1, MB);
  tsmGenerations g = planner->findGenerations(false);
  ASSERT_EQ(g.Len(), 2);
  EXPECT_EQ(g[0].id, 0);
  EXPECT_EQ(g[0].level(), 0);
  EXPECT_EQ(g[1].level(), 1);
}

// The 32 generations make four groups of eight. The listing is cached before the first claim, so
// each thread builds the same four groups; one claim succeeds and the other three are refused as a
// whole.
TEST_F(PlannerTest, ConcurrentPlansNeverShareAFile) {
  for (int id = 1; id <= 32; id++) store->gen(id, 1, MB);
  std::vector<Groups> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) threads.emplace_back([&, i] { got[i] = planner->PlanLevel(1); });
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  int planned = 0;
  for (const Groups& gs : got) {
    for (const CompactionGroup& g : gs) {
      // The insertion fails if two groups share a path.
      for (const std::string& p : g) EXPECT_TRUE(seen.insert(p).second) << p;
      planned++;
    }
  }
  EXPECT_EQ(planned, 4);
}

TEST(Scheduler, WeighsQueuedLevels) {
  struct Case {
    int64_t running;
    std::array<int, 4> queues;
    int level;
    bool ok;
  };
  const Case cases[] = {
      {2, {1, 0, 0, 3}, 0, false},  // every slot busy
      {1, {1, 0, 0, 3}, 1, true},   // 0.4 against 0.3
      {0, {1, 0, 0, 4}, 1, true},   // a tie goes to the lower level
      {0, {0, 0, 0, 0}, 0, false},
      {0, {0, 1, 2, 0}, 3, true},   // 0.3 against 0.4
      {0, {0, 0, 0, 1}, 4, true},
  };
  for (const Case& c : cases) {
    CompactionActivity stats;
    // Running work is fed in through the full compaction counter, which counts towards the limit
    // of 2 like the others.
    stats.TSMFullCompactionsActive = c.running;
    scheduler s(2, &stats);
    for (int l = 1; l <= 4; l++) s.setDepth(l, c.queues[l - 1]);
    EXPECT_EQ(s.next(), std::make_pair(c.level, c.ok)) << c.running << " " << c.queues[0];
  }
}

// Three compactions of different kinds fill the three slots; ending the optimize one frees a slot
// for the waiting level 1 plan.
TEST(Scheduler, CountsRunningCompactionsOfEveryKind) {
  CompactionActivity stats;
  stats.TSMCompactionsActive[0] = 1;
  stats.TSMCompactionsActive[2] = 1;
  stats.TSMOptimizeCompactionsActive = 1;
  scheduler s(3, &stats);
  s.setDepth(1, 5);
  EXPECT_EQ(s.next(), std::make_pair(0, false));
  stats.TSMOptimizeCompactionsActive = 0;
  EXPECT_EQ(s.next(), std::make_pair(1, true));
}

TEST(Latencies, MeanOfNonZero) {
  latencies l(4);
  EXPECT_EQ(l.avg(), nanoseconds(0));
  l.add(seconds(0));
  l.add(seconds(10));
  l.add(seconds(0));
  l.add(seconds(20));
  // The ring holds 0, 10, 0 and 20 seconds, and the two non-zero values average 15.
  EXPECT_EQ(l.avg(), seconds(15));
  l.add(seconds(30));  // replaces the first entry
  // The ring now holds 30, 10, 0 and 20 seconds: 60 divided by 3 is 20.
  EXPECT_EQ(l.avg(), seconds(20));
  EXPECT_EQ(l.i, 5);
}

}  // namespace
}  // namespace vorn::tsm1
