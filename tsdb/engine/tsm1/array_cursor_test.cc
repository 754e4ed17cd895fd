/*
 * Reads small shards through the array cursors and checks batch size, merging of cache and file
 * values, bounds, reuse and failures. A test writes blocks into a KeyShard, opens it, aims a
 * cursor with reset and calls Next until a batch is empty. The last part takes the value cursors
 * as the reference and compares both kinds of read over random shards. There the same two array
 * cursors serve all reads, so state left over from one read would spoil the next.
 */
#include "tsdb/engine/tsm1/array_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tsdb/cursor.h"
#include "tsdb/engine/tsm1/key_cursor_test_util.h"
#include "tsdb/engine/tsm1/value_cursor.h"

namespace vorn::tsm1 {
namespace {

using testutil::cacheValue;
using testutil::fileValue;
using testutil::KeyShard;
using testutil::Points;
using testutil::Scenario;
using testutil::ValueAt;
using testutil::ValueTypes;

template <typename T>
Points<T> points(const cursors::Array<T>& a) {
  Points<T> out;
  for (int i = 0; i < a.Len(); ++i) out.emplace_back(a.Timestamps[size_t(i)], a.Values[size_t(i)]);
  return out;
}

// File values are built with number 0 here and cache values with 9 in the merge tests below; the
// differing values tell which side a point came from.
template <typename T>
Values fileBlock(const std::vector<int64_t>& times) {
  Values b;
  for (int64_t t : times) b.push_back(ValueAt<T>(0, t));
  return b;
}

template <typename T>
std::vector<int64_t> times(const cursors::Array<T>& a) {
  return a.Timestamps;
}

// Both ends are included and the sign of step gives the direction: steps(1500, 501, -1) is the
// first thousand times of a descending read. A step of zero would not advance.
std::vector<int64_t> steps(int64_t from, int64_t to, int64_t step) {
  std::vector<int64_t> out;
  for (int64_t t = from; step > 0 ? t <= to : t >= to; t += step) out.push_back(t);
  return out;
}

// A cursor of either direction aimed at the shard.
template <typename T>
class aimed {
 public:
  // Just the cursor of the wanted direction is reset; the other stays unaimed. cur_ points into
  // this very object, so a copy would still use the original's cursor.
  aimed(KeyShard& shard, bool ascending, int64_t seek, int64_t end, Values cache) {
    if (ascending) {
      asc_.reset(seek, end, std::move(cache), shard.Cursor(seek, true));
    } else {
      desc_.reset(seek, end, std::move(cache), shard.Cursor(seek, false));
    }
    cur_ = ascending ? static_cast<cursors::TypedArrayCursor<cursors::Array<T>>*>(&asc_) : &desc_;
  }
  cursors::TypedArrayCursor<cursors::Array<T>>* operator->() { return cur_; }

 private:
  arrayCursor<T, true> asc_;
  arrayCursor<T, false> desc_;
  cursors::TypedArrayCursor<cursors::Array<T>>* cur_;
};

template <typename T>
class ArrayCursorTypes : public ::testing::Test {};
TYPED_TEST_SUITE(ArrayCursorTypes, ValueTypes);

TYPED_TEST(ArrayCursorTypes, BatchesHoldAtMostAThousandValues) {
  using T = TypeParam;
  KeyShard shard;
  shard.Write(0, {fileBlock<T>(steps(1, 1500, 1))});
  shard.Open();
  aimed<T> asc(shard, true, 1, 1500, {});
  auto* a = asc->Next();
  EXPECT_EQ(times(*a), steps(1, 1000, 1));
  EXPECT_EQ(a->Values.back(), fileValue<T>(1000));
  EXPECT_EQ(times(*asc->Next()), steps(1001, 1500, 1));
  EXPECT_EQ(asc->Next()->Len(), 0);
  aimed<T> desc(shard, false, 1500, 1, {});
  // Batches are cut from the start of the read, so the descending split falls at 501 and not at
  // 1000: 1500 to 501, then 500 to 1.
  EXPECT_EQ(times(*desc->Next()), steps(1500, 501, -1));
  EXPECT_EQ(times(*desc->Next()), steps(500, 1, -1));
  EXPECT_EQ(desc->Next()->Len(), 0);
}

TYPED_TEST(ArrayCursorTypes, CacheValuesMergeInAndWinSharedTimes) {
  using T = TypeParam;
  KeyShard shard;
  shard.Write(0, {fileBlock<T>({10, 20, 30})});
  shard.Open();
  // The cache times fall between file times here. The loop below puts one on 20, where a single
  // point must come out, with the cache's value.
  aimed<T> asc(shard, true, 0, 100, {ValueAt<T>(9, 15), ValueAt<T>(9, 25)});
  EXPECT_EQ(points(*asc->Next()),
            (Points<T>{{10, fileValue<T>(10)}, {15, cacheValue<T>(15)}, {20, fileValue<T>(20)}, {25, cacheValue<T>(25)}, {30, fileValue<T>(30)}}));
  EXPECT_EQ(asc->Next()->Len(), 0);
  for (bool ascending : {true, false}) {
    aimed<T> c(shard, ascending, ascending ? 0 : 100, ascending ? 100 : 0, {ValueAt<T>(9, 20)});
    Points<T> want = {{10, fileValue<T>(10)}, {20, cacheValue<T>(20)}, {30, fileValue<T>(30)}};
    if (!ascending) std::reverse(want.begin(), want.end());
    EXPECT_EQ(points(*c->Next()), want);
  }
}

TYPED_TEST(ArrayCursorTypes, AFullBatchLeavesTheRestForTheNextCall) {
  using T = TypeParam;
  KeyShard shard;
  // A thousand file values and one cache value make 1001 points. The first batch takes 10, 15 and
  // then 20 to 9990, which is a thousand, so 10000 has to wait for the second.
  shard.Write(0, {fileBlock<T>(steps(10, 10000, 10))});
  shard.Open();
  aimed<T> c(shard, true, 0, 20000, {ValueAt<T>(9, 15)});
  auto* a = c->Next();
  std::vector<int64_t> want = steps(10, 9990, 10);
  want.insert(want.begin() + 1, 15);
  EXPECT_EQ(times(*a), want);
  EXPECT_EQ(a->Values[1], cacheValue<T>(15));
  EXPECT_EQ(points(*c->Next()), (Points<T>{{10000, fileValue<T>(10000)}}));
  EXPECT_EQ(c->Next()->Len(), 0);
}

TYPED_TEST(ArrayCursorTypes, EndsCutTheBatchAndSeeksBeyondTheDataReadNothing) {
  using T = TypeParam;
  KeyShard shard;
  shard.Write(0, {fileBlock<T>({10, 20, 30, 40, 50})});
  shard.Open();
  struct Case {
    bool ascending;
    int64_t seek, end;
    std::vector<int64_t> want;
  };
  // The end is included and need not be a time in the data: descending from 50 to 25 stops after
  // 30. Seeking past the last time ascending, or before the first descending, reads nothing, and
  // 45 to 45 finds no point.
  const Case cases[] = {
      {true, 0, 35, {10, 20, 30}}, {false, 50, 25, {50, 40, 30}}, {true, 60, 100, {}},
      {false, 5, 0, {}},           {true, 20, 20, {20}},          {false, 45, 45, {}},
  };
  for (const Case& k : cases) {
    aimed<T> c(shard, k.ascending, k.seek, k.end, {});
    EXPECT_EQ(times(*c->Next()), k.want) << k.seek << " " << k.end;
    EXPECT_EQ(c->Next()->Len(), 0);
  }
}

TEST(ArrayCursor, EveryCallReturnsTheSameArrayRefilled) {
  KeyShard shard;
  shard.Write(0, {fileBlock<double>(steps(1, 1200, 1))});
  shard.Open();
  floatArrayAscendingCursor c;
  c.reset(1, 1200, {}, shard.Cursor(1, true));
  cursors::FloatArray* first = c.Next();
  EXPECT_EQ(first->Len(), 1000);
  cursors::FloatArray* second = c.Next();
  // The pointer is unchanged, so a caller that wants to keep the first thousand points must copy
  // them before calling Next again.
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->Timestamps.front(), 1001);
  EXPECT_EQ(c.Stats().ScannedValues, 0);
  EXPECT_EQ(c.Stats().ScannedBytes, 0);
  EXPECT_TRUE(c.Err().ok());
  c.Close();
  EXPECT_EQ(c.Next(), first);
  EXPECT_EQ(first->Len(), 0);
}

TEST(ArrayCursor, ResetAndCloseReleaseTheFiles) {
  KeyShard one, two;
  one.Write(0, {fileBlock<double>({1, 2, 3})});
  two.Write(0, {fileBlock<double>({4, 5, 6})});
  one.Open();
  two.Open();
  auto inUse = [](KeyShard& s) { return (*s.store().Files())[0]->InUse(); };
  floatArrayDescendingCursor c;
  c.reset(10, 0, {}, one.Cursor(10, false));
  // The file is held as soon as its key cursor exists, before Next is called.
  EXPECT_TRUE(inUse(one));
  // Aimed anew without a Close: the first read's key cursor is closed.
  c.reset(10, 0, {}, two.Cursor(10, false));
  EXPECT_FALSE(inUse(one));
  EXPECT_EQ(c.Next()->Timestamps, (std::vector<int64_t>{6, 5, 4}));
  c.Close();
  EXPECT_FALSE(inUse(two));
}

TEST(ArrayCursor, AFailedBatchEndsTheFilesKeepsTheCacheAndShowsInErr) {
  KeyShard shard;
  testutil::WriteReadableThenDamagedBlock(shard);
  const Values cache = {NewFloatValue(5, 50), NewFloatValue(40, 400)};
  floatArrayAscendingCursor asc;
  asc.reset(0, 100, cache, shard.Cursor(0, true));
  auto* a = asc.Next();
  // The readable block is merged first, with the cache winning at 5. The damaged block then ends
  // the file side, and the cached 40 still follows.
  EXPECT_EQ(a->Timestamps, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 40}));
  EXPECT_EQ(a->Values[5], 50);
  EXPECT_FALSE(asc.Err().ok());
  EXPECT_EQ(asc.Next()->Len(), 0);
  asc.Close();
  floatArrayDescendingCursor desc;
  desc.reset(100, 0, cache, shard.Cursor(100, false));
  // Descending meets the damaged block first, so the readable one is not reached and the cache
  // alone is left.
  EXPECT_EQ(desc.Next()->Timestamps, (std::vector<int64_t>{40, 5}));
  EXPECT_FALSE(desc.Err().ok());
  desc.Close();
  EXPECT_FALSE((*shard.store().Files())[0]->InUse());
  // The next read starts without the failure.
  desc.reset(9, 0, {}, shard.Cursor(9, false));
  EXPECT_EQ(desc.Next()->Len(), 10);
  EXPECT_TRUE(desc.Err().ok());
}

TEST(ArrayCursorDeathTest, ACacheValueOfAnotherTypeIsUnreachable) {
  integerArrayAscendingCursor c;
  // reset accepts the wrong type; the mismatch surfaces when Next handles the value. The null key
  // cursor leaves the cache as the sole source.
  c.reset(0, 10, {NewFloatValue(1, 1)}, nullptr);
  EXPECT_DEATH(c.Next(), "unreachable: tsm1.FloatValue");
}

// ---- Against the value cursors -----------------------------------------------------

// What a value cursor reads from seek, cut at end.
template <typename T>
Points<T> valueCursorRead(FileStore& fs, int64_t seek, int64_t end, bool ascending, const Values& cache) {
  auto c = newValueCursor<T>(seek, ascending, cache,
                             fs.KeyCursor(context::Context::Background(), testutil::kKey, seek, ascending));
  Points<T> out;
  for (;;) {
    auto [t, v] = c->nextTyped();
    // The value cursor is given no end time, so the cut is made here, with the end itself still
    // included.
    if (t == tsdb::EOF_ || (ascending ? t > end : t < end)) break;
    out.emplace_back(t, std::move(v));
  }
  EXPECT_TRUE(c->close().ok());
  return out;
}

// Every batch until the empty one, joined; each batch is in read order and
// holds at most a thousand values.
template <typename T>
Points<T> arrayCursorRead(cursors::TypedArrayCursor<cursors::Array<T>>& c) {
  Points<T> out;
  for (int guard = 0; guard < 10000; ++guard) {
    const cursors::Array<T>* a = c.Next();
    if (a->Len() == 0) return out;
    EXPECT_LE(a->Len(), cursors::DefaultMaxPointsPerBlock);
    Points<T> batch = points(*a);
    out.insert(out.end(), batch.begin(), batch.end());
  }
  ADD_FAILURE() << "no end";
  return out;
}

template <typename T>
void compareReads(FileStore& fs, const Values& cache, const std::vector<int64_t>& seeks, std::mt19937& rng,
                  arrayCursor<T, true>& asc, arrayCursor<T, false>& desc, const std::string& what) {
  for (int64_t seek : seeks) {
    for (bool ascending : {true, false}) {
      // A short, a middle and a huge span, so reads end early, after several batches or past the
      // data. The elements of a braced list are evaluated left to right, so a fixed seed gives the
      // same spans on each run.
      for (int64_t span : {int64_t(rng() % 60), int64_t(rng() % 5000), testutil::kMax / 2}) {
        // The end is clamped, since moving a seek near the limit by the span would overflow:
        // ascending from kMax with span 10 gives end kMax. The comparison works from the limit
        // inwards and so cannot overflow itself.
        const int64_t end = ascending ? (seek > testutil::kMax - span ? testutil::kMax : seek + span)
                                      : (seek < testutil::kMin + span ? testutil::kMin : seek - span);
        auto key = fs.KeyCursor(context::Context::Background(), testutil::kKey, seek, ascending);
        Points<T> got;
        if (ascending) {
          asc.reset(seek, end, cache, std::move(key));
          got = arrayCursorRead(asc);
          EXPECT_TRUE(asc.Err().ok());
          asc.Close();
        } else {
          desc.reset(seek, end, cache, std::move(key));
          got = arrayCursorRead(desc);
          EXPECT_TRUE(desc.Err().ok());
          desc.Close();
        }
        // The reference read opens a key cursor of its own, as the first was moved into the array
        // cursor.
        EXPECT_EQ(got, valueCursorRead<T>(fs, seek, end, ascending, cache))
            << what << " seek " << seek << " end " << end << (ascending ? " asc" : " desc");
      }
    }
  }
}

TYPED_TEST(ArrayCursorTypes, DeliverWhatTheValueCursorsReadOverRandomShards) {
  using T = TypeParam;
  std::mt19937 rng(7);
  // One cursor per direction, aimed at every read in turn.
  arrayCursor<T, true> asc;
  arrayCursor<T, false> desc;
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    Scenario<T> s(seed);
    const Values cache = s.RandomCache();
    std::vector<int64_t> seeks = s.SeekTimes();
    // Seeks on the first, middle and last cache time try the edges of the cache; front and back
    // need it to be non-empty.
    if (!cache.empty()) {
      seeks.push_back(cache.front().UnixNano());
      seeks.push_back(cache[cache.size() / 2].UnixNano());
      seeks.push_back(cache.back().UnixNano());
    }
    compareReads<T>(s.store(), cache, seeks, rng, asc, desc, fmt::format("seed {}", seed));
    EXPECT_TRUE(s.store().Close().ok());
  }
}

// Batches full to the limit: two files of long overlapping blocks and a
// cache of a thousand values, some on file times; then a sparse cache, whose
// values stand apart by runs of file values both shorter and longer than
// the runs the merge copies at once.
TEST(ArrayCursor, DeliversWhatTheValueCursorsReadAcrossFullBatches) {
  std::mt19937 rng(11);
  KeyShard shard;
  for (int f = 0; f < 2; ++f) {
    std::vector<Values> blocks;
    // The second file starts 350 later while a block spans at least 699, so blocks of the two
    // files overlap.
    int64_t t = f * 350;
    for (int b = 0; b < 3; ++b) {
      Values block;
      // t runs on from block to block, so times within a file strictly increase and its own blocks
      // do not overlap.
      for (int i = 0; i < 700; ++i, t += 1 + int64_t(rng() % 3)) block.push_back(ValueAt<double>(f, t));
      blocks.push_back(std::move(block));
    }
    shard.Write(f, blocks);
  }
  shard.Open();
  Values dense, sparse;
  for (int64_t t = 100; dense.size() < 1000; t += 1 + int64_t(rng() % 4)) dense.push_back(ValueAt<double>(9, t));
  for (int64_t t = 3; t < 5000; t += 1 + int64_t(rng() % 60)) sparse.push_back(ValueAt<double>(9, t));
  floatArrayAscendingCursor asc;
  floatArrayDescendingCursor desc;
  for (const Values* cache : {&dense, &sparse}) {
    compareReads<double>(shard.store(), *cache, {testutil::kMin, 0, 1000, 2500, 4000, testutil::kMax}, rng, asc,
                         desc, cache == &dense ? "full batches, dense cache" : "full batches, sparse cache");
  }
}

}  // namespace
}  // namespace vorn::tsm1
