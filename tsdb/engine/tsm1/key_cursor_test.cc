/*
 * Runs KeyCursor over TSM files written to a scratch directory, first against a seeded random
 * model and then over small layouts whose results can be worked out by hand. The reading protocol
 * is the same throughout: a read hands back one run of points, Next moves past what has been
 * consumed, and an empty run ends the walk. Tests of the second kind write their files, open the
 * store over them and only then make cursors. Their values encode the file they came from, so a
 * merged run shows which file won each time.
 */
#include "tsdb/engine/tsm1/key_cursor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/metrics/metrics.h"
#include "tsdb/engine/tsm1/digest_test_util.h"
#include "tsdb/engine/tsm1/file_store.h"
#include "tsdb/engine/tsm1/key_cursor_test_util.h"
#include "tsdb/engine/tsm1/metrics.h"

namespace vorn::tsm1 {
namespace {

using testutil::FileName;
using testutil::KeyBlocks;
using testutil::kKey;
using testutil::kMax;
using testutil::kMin;
using testutil::Points;
using testutil::Scenario;
using testutil::TempDir;
using testutil::typeCase;
using testutil::ValueTypes;

// Every run a cursor yields until an empty read, in time order: descending
// runs come newest first, each ascending, so they are put back in order.
template <typename T>
Points<T> Drain(KeyCursor& c, bool arrayForm, bool ascending) {
  std::vector<Points<T>> runs;
  typename typeCase<T>::List buf;
  cursors::Array<T> arr;
  // The bound ends the loop for a cursor that never gives an empty run; the caller's comparison
  // with the expected points then fails instead of the test hanging.
  for (int guard = 0; guard < 10000; ++guard) {
    Points<T> run;
    if (arrayForm) {
      auto r = (c.*typeCase<T>::array)(&arr);
      EXPECT_TRUE(r.has_value()) << r.error().message();
      if (!r) break;
      EXPECT_EQ(*r, &arr);
      // The points are copied out because the next read fills the same array again.
      for (int i = 0; i < arr.Len(); ++i) run.emplace_back(arr.Timestamps[size_t(i)], arr.Values[size_t(i)]);
    } else {
      auto r = (c.*typeCase<T>::list)(&buf);
      EXPECT_TRUE(r.has_value()) << r.error().message();
      if (!r) break;
      for (const auto& v : *r) run.emplace_back(v.unixnano, v.value);
      // The returned list becomes the buffer of the next read, after its points have been copied
      // into run.
      buf = std::move(*r);
    }
    if (run.empty()) break;
    // Times must rise strictly within a run, so a time held by two files may appear only once.
    // Order between runs is left to the caller's comparison.
    for (size_t i = 1; i < run.size(); ++i) EXPECT_LT(run[i - 1].first, run[i].first);
    runs.push_back(std::move(run));
    c.Next();
  }
  if (!ascending) std::reverse(runs.begin(), runs.end());
  Points<T> all;
  for (auto& r : runs) all.insert(all.end(), r.begin(), r.end());
  return all;
}


// An empty fixture: it exists so that the suite is instantiated once per value type, each with its
// own pair of cursor reads from typeCase.
template <typename T>
class KeyCursorModel : public ::testing::Test {};
TYPED_TEST_SUITE(KeyCursorModel, ValueTypes);

// Each seed builds one store, and each combination of seek time, direction and read form gets a
// new cursor, since draining uses a cursor up. The expected points depend only on time and
// direction, so both forms are held to the same list.
TYPED_TEST(KeyCursorModel, MatchesTheReferenceInBothDirectionsAndForms) {
  using T = TypeParam;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    Scenario<T> s(seed);
    // SeekTimes draws from the scenario's generator, so it is called once per store and the seeks
    // repeat for a given seed.
    for (int64_t t : s.SeekTimes()) {
      for (bool ascending : {true, false}) {
        const Points<T> want = s.Want(t, ascending);
        for (bool arrayForm : {false, true}) {
          auto c = s.store().KeyCursor(context::Context::Background(), kKey, t, ascending);
          EXPECT_EQ(Drain<T>(*c, arrayForm, ascending), want)
              << "seed " << seed << " t " << t << (ascending ? " asc" : " desc") << (arrayForm ? " array" : " list");
          c->Close();
        }
      }
    }
    EXPECT_TRUE(s.store().Close().ok());
  }
}

// ---- Locations, order and positioning -------------------------------------------

class KeyCursorFiles : public ::testing::Test {
 protected:
  // Each pair is an inclusive time range that becomes one block with a point at every time. The
  // value is file * 100 + t, so file 2 holds 205 at time 5.
  void Write(int file, const std::vector<std::pair<int64_t, int64_t>>& blocks) {
    KeyBlocks kb{kKey, {}};
    for (auto [from, to] : blocks) {
      Values b;
      for (int64_t t = from; t <= to; ++t) b.push_back(FloatValue{t, double(file * 100) + double(t)});
      kb.blocks.push_back(std::move(b));
    }
    testutil::WriteValuesFile(dir_.Join(FileName(file)), {kb});
  }
  FileStore& Open() {
    fs_ = NewFileStore(dir_.path());
    EXPECT_TRUE(fs_->Open().ok());
    return *fs_;
  }
  std::vector<std::pair<std::string, int64_t>> Seeks(const KeyCursor& c) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const location& l : c.seeks()) {
      // Cutting the directory and the separator after it leaves the bare file name, which can be
      // compared with FileName whatever the scratch directory is called.
      out.emplace_back(l.r->Path().substr(dir_.path().size() + 1), l.entry.MinTime);
    }
    return out;
  }
  // Runs after the test body, so the cursors local to it are already destroyed when the store
  // closes. A test that never opened a store has nothing to close.
  void TearDown() override {
    if (fs_) {
      EXPECT_TRUE(fs_->Close().ok());
    }
  }
  // Declared before fs_, so the store is destroyed first and the directory outlives it.
  TempDir dir_;
  std::unique_ptr<FileStore> fs_;
};

// Ascending, a block stays if its last time is at or after the seek; descending, if its first time
// is at or before it. Seeking 19 upwards keeps 10..19 and 20..29, while 20 keeps only the latter.
TEST_F(KeyCursorFiles, GatheringKeepsBlocksThatReachTheSeekTime) {
  Write(0, {{0, 9}, {10, 19}, {20, 29}});
  FileStore& fs = Open();
  struct Case {
    int64_t t;
    bool ascending;
    std::vector<int64_t> mins;
  };
  const Case cases[] = {
      {19, true, {10, 20}}, {20, true, {20}},   {30, true, {}},         {10, false, {0, 10}},
      {9, false, {0}},      {-1, false, {}},    {kMin, true, {0, 10, 20}}, {kMax, false, {0, 10, 20}},
  };
  for (const Case& c : cases) {
    auto cur = fs.KeyCursor(context::Context::Background(), kKey, c.t, c.ascending);
    std::vector<int64_t> mins;
    for (const location& l : cur->seeks()) mins.push_back(l.entry.MinTime);
    EXPECT_EQ(mins, c.mins) << c.t << " " << c.ascending;
  }
  // A block inside one deleted range is no location; one that two adjacent
  // ranges cover together still is, and reads as empty.
  auto f = (*fs.Files())[0];
  ASSERT_TRUE(f->DeleteRange({kKey}, 0, 9).ok());
  ASSERT_TRUE(f->DeleteRange({kKey}, 10, 14).ok());
  ASSERT_TRUE(f->DeleteRange({kKey}, 15, 19).ok());
  auto cur = fs.KeyCursor(context::Context::Background(), kKey, 0, true);
  EXPECT_EQ(Seeks(*cur), (std::vector<std::pair<std::string, int64_t>>{{FileName(0), 10}, {FileName(0), 20}}));
  FloatValues buf;
  // One read passes over the emptied block at 10 and returns the ten points of 20..29, so a caller
  // does not mistake a fully deleted block for the end.
  auto got = cur->ReadFloatBlock(&buf);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 10u);
  EXPECT_EQ(got->front().unixnano, 20);
}

TEST_F(KeyCursorFiles, OverlappingBlocksStandInPathOrderInBothDirections) {
  // File 3's block starts first, yet file 1's overlapping block must come
  // before it so that the newer file wins.
  Write(0, {{10, 20}, {100, 110}});
  Write(1, {{15, 30}});
  Write(2, {{5, 12}});
  FileStore& fs = Open();
  const std::vector<std::pair<std::string, int64_t>> want = {
      {FileName(0), 10}, {FileName(1), 15}, {FileName(2), 5}, {FileName(0), 100}};
  for (bool ascending : {true, false}) {
    // The extreme seek times filter nothing out, so both directions start from the same four
    // locations.
    auto c = fs.KeyCursor(context::Context::Background(), kKey, ascending ? kMin : kMax, ascending);
    EXPECT_EQ(Seeks(*c), want);
    std::vector<int> walk;
    // current holds pointers into seeks, so subtracting the start of that vector gives each
    // location's index.
    for (const location* l : c->current()) walk.push_back(int(l - c->seeks().data()));
    EXPECT_EQ(walk, ascending ? std::vector<int>({0, 1, 2, 3}) : std::vector<int>({3, 2, 1, 0}));
    EXPECT_EQ(c->pos(), ascending ? 0 : 3);
    FloatValues buf;
    auto run = c->ReadFloatBlock(&buf);
    ASSERT_TRUE(run.has_value());
    if (ascending) {
      // One run over 5..30: file 3 wins 5..12, file 1 alone holds 13 and
      // 14, file 2 wins 15..30.
      ASSERT_EQ(run->size(), 26u);
      // Index i holds time 5 + i. At index 7 both file 0 and file 2 have time 12, and 212 shows
      // that file 2's value was kept.
      EXPECT_EQ(run->front(), (FloatValue{5, 205}));
      EXPECT_EQ((*run)[7], (FloatValue{12, 212}));
      EXPECT_EQ((*run)[8], (FloatValue{13, 13}));
      EXPECT_EQ((*run)[10], (FloatValue{15, 115}));
    } else {
      // The block 100..110 overlaps no other, so the descending read returns its 11 points
      // unmerged.
      ASSERT_EQ(run->size(), 11u);
      EXPECT_EQ(run->front(), (FloatValue{100, 100}));
      // Next moves on once the block is consumed; the next location stands
      // in the set once.
      c->Next();
      std::vector<location*> cur = c->current();
      // adjacent_find compares neighbours only, so the copied pointers are sorted first to bring
      // equal ones together.
      std::sort(cur.begin(), cur.end());
      EXPECT_EQ(std::adjacent_find(cur.begin(), cur.end()), cur.end());
      EXPECT_EQ(c->current().size(), 3u);
    }
  }
}

TEST_F(KeyCursorFiles, ReferencesOnePerLocationUntilClose) {
  Write(0, {{0, 1}, {2, 3}, {4, 5}});
  FileStore& fs = Open();
  auto f = (*fs.Files())[0];
  auto c = fs.KeyCursor(context::Context::Background(), kKey, 0, true);
  EXPECT_TRUE(f->InUse());
  // Three references: two releases leave the file in use.
  f->Unref();
  f->Unref();
  EXPECT_TRUE(f->InUse());
  // Puts back the two references released above, so that the three releases made by Close bring
  // the count exactly to zero.
  f->Ref();
  f->Ref();
  c->Close();
  EXPECT_FALSE(f->InUse());
  c->Close();  // a second close releases nothing
  FloatValues buf;
  auto r = c->ReadFloatBlock(&buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  c->Next();
}

TEST_F(KeyCursorFiles, MissingKeyGivesAnEmptyCursor) {
  Write(0, {{0, 5}});
  FileStore& fs = Open();
  auto c = fs.KeyCursor(context::Context::Background(), "other#!~#v", 0, true);
  EXPECT_TRUE(c->seeks().empty());
  cursors::FloatArray a;
  // The array starts with one point in it, so a length of zero afterwards shows that the read
  // cleared it.
  a.Timestamps = {1};
  a.Values = {1};
  auto r = c->ReadFloatArrayBlock(&a);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->Len(), 0);
}

TEST_F(KeyCursorFiles, KeepsItsOwnKeyWhenTheCallerReusesItsBuffer) {
  Write(0, {{0, 9}});
  FileStore& fs = Open();
  ASSERT_TRUE((*fs.Files())[0]->DeleteRange({kKey}, 0, 4).ok());
  // The assignment below keeps the length, so it overwrites this string's bytes in place rather
  // than moving them to new storage.
  std::string key = kKey;
  auto c = fs.KeyCursor(context::Context::Background(), key, 0, true);
  // The reads look up the key's deletes: a cursor that viewed the caller's
  // bytes would find none for the new key and return the deleted values.
  key.assign(key.size(), 'x');
  cursors::FloatArray a;
  ASSERT_TRUE(c->ReadFloatArrayBlock(&a).has_value());
  EXPECT_EQ(a.Timestamps, (std::vector<int64_t>{5, 6, 7, 8, 9}));
}

// ---- Counting and failures -------------------------------------------------------------

TEST_F(KeyCursorFiles, DecodedBlocksAreCountedOnceEachOnlyWithAGroup) {
  Write(0, {{0, 9}, {20, 29}, {40, 49}});
  Write(1, {{5, 14}});
  FileStore& fs = Open();
  int64_t bytes = 0;
  for (const auto& f : *fs.Files()) {
    for (const IndexEntry& e : f->Entries(kKey)) bytes += e.Size;
  }
  for (bool ascending : {true, false}) {
    // A new group for each direction starts the counters at zero, so the second pass is not added
    // to the first.
    auto g = metrics::NewGroup(tsmGroup);
    auto ctx = metrics::NewContextWithGroup(context::Context::Background(), g);
    auto c = fs.KeyCursor(ctx, kKey, ascending ? 0 : 100, ascending);
    EXPECT_EQ(Drain<double>(*c, false, ascending).size(), 35u);
    EXPECT_EQ(g->GetCounter(floatBlocksDecodedCounter).Value(), 4) << ascending;
    EXPECT_EQ(g->GetCounter(floatBlocksSizeCounter).Value(), bytes);
    EXPECT_EQ(g->GetCounter(integerBlocksDecodedCounter).Value(), 0);
  }
  // No group in the context: the reads work and nothing is counted.
  auto g = metrics::NewGroup(tsmGroup);
  auto c = fs.KeyCursor(context::Context::Background(), kKey, 0, true);
  EXPECT_EQ(Drain<double>(*c, true, true).size(), 35u);
  EXPECT_EQ(g->GetCounter(floatBlocksDecodedCounter).Value(), 0);
}

TEST_F(KeyCursorFiles, DeletedTailKeepsTheLocationUntilReadAgain) {
  Write(0, {{0, 9}});
  FileStore& fs = Open();
  ASSERT_TRUE((*fs.Files())[0]->DeleteRange({kKey}, 8, 9).ok());
  auto g = metrics::NewGroup(tsmGroup);
  auto c = fs.KeyCursor(metrics::NewContextWithGroup(context::Context::Background(), g), kKey, 3, true);
  cursors::FloatArray a;
  auto r = c->ReadFloatArrayBlock(&a);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(a.Timestamps, (std::vector<int64_t>{3, 4, 5, 6, 7}));
  // Times 8 and 9 were never returned, so the block is not fully read and
  // Next stays on it.
  c->Next();
  ASSERT_EQ(c->current().size(), 1u);
  EXPECT_EQ(c->pos(), 0);
  r = c->ReadFloatArrayBlock(&a);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(a.Len(), 0);
  // The second read finds nothing left to return and drops the location itself, without another
  // Next.
  EXPECT_TRUE(c->current().empty());
  // One decode per read: the block was decoded again to find that only deleted points remained.
  EXPECT_EQ(g->GetCounter(floatBlocksDecodedCounter).Value(), 2);
}

// Cursors made while compactions replace the store's file keep reading a
// complete file list: the one before a replace or the one after it.
TEST_F(KeyCursorFiles, CursorsSeeWholeFileListsDuringReplaces) {
  Write(0, {{0, 49}, {50, 99}});
  FileStore& fs = Open();
  std::atomic<bool> done{false};
  // Each round writes the same 100 points under a new name and swaps that file for the previous
  // one. Replace is given the .tmp path, and the next round refers to the file without that
  // suffix.
  std::thread compactor([&] {
    std::string current = dir_.Join(FileName(0));
    for (int i = 1; i <= 20; ++i) {
      KeyBlocks kb{kKey, {}};
      Values all;
      for (int64_t t = 0; t < 100; ++t) all.push_back(FloatValue{t, double(t)});
      kb.blocks.push_back(all);
      const std::string next = dir_.Join(FileName(i));
      testutil::WriteValuesFile(next + ".tmp", {kb});
      EXPECT_TRUE(fs.Replace({current}, {next + ".tmp"}).ok());
      current = next;
    }
    done = true;
  });
  int reads = 0;
  // At least five reads are made even if the replaces finish first, which also covers both read
  // forms.
  while (!done || reads < 5) {
    auto c = fs.KeyCursor(context::Context::Background(), kKey, 0, true);
    Points<double> got = Drain<double>(*c, reads % 2 == 0, true);
    // Old and new files hold equal points, so either list gives 100. A list with the old file gone
    // and the new one not yet present would give fewer.
    ASSERT_EQ(got.size(), 100u) << "read " << reads;
    EXPECT_EQ(got.back(), (std::pair<int64_t, double>{99, 99}));
    ++reads;
  }
  // Joined before the test returns, since the thread uses locals of this body and the store that
  // TearDown closes.
  compactor.join();
}

// The first block is readable, but 5..15 overlaps 0..10 and must be merged into the same run. The
// read has to report the error rather than return file 0's points alone.
TEST_F(KeyCursorFiles, DamagedFurtherBlockFailsTheRead) {
  Write(0, {{0, 10}});
  // A block of file 2 overlapping the first, with a value section that
  // cannot be decoded.
  testutil::WriteTSMFile(dir_.Join(FileName(1)), {{kKey, 5, 15, BlockFloat64, testutil::MakeBlock(BlockFloat64, 16)}});
  FileStore& fs = Open();
  for (bool arrayForm : {false, true}) {
    auto c = fs.KeyCursor(context::Context::Background(), kKey, 0, true);
    if (arrayForm) {
      cursors::FloatArray a;
      EXPECT_FALSE(c->ReadFloatArrayBlock(&a).has_value());
    } else {
      FloatValues buf;
      EXPECT_FALSE(c->ReadFloatBlock(&buf).has_value());
    }
  }
}

}  // namespace
}  // namespace vorn::tsm1
