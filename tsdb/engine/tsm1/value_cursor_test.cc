/*
 * Checks the merge by draining cursors with ReadAll and comparing the pairs with literal lists or,
 * for seeded random shards, with a reference merge. File values are built with 0 as the first
 * argument of ValueAt and cache values with 9, so a result shows which side it came from. A
 * fixture with a damaged block covers failed reads, and death tests cover values and cursors of an
 * unexpected type. The bufCursor tests mostly run over float cursors with cache values alone, so
 * their pairs follow directly from the listed times.
 */
#include "tsdb/engine/tsm1/value_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tsdb/cursor.h"
#include "tsdb/engine/tsm1/key_cursor_test_util.h"

namespace vorn::tsm1 {
namespace {

using testutil::cacheValue;
using testutil::fileValue;
using testutil::KeyShard;
using testutil::Points;
using testutil::Scenario;
using testutil::ValueAt;
using testutil::ValueTypes;
using vornql::DataType;

// Every pair up to the end, in read order; then the end pair must repeat.
template <typename T>
Points<T> ReadAll(typedCursor<T>& c) {
  Points<T> out;
  // The bound turns a cursor that never reaches its end into a test failure instead of a hang.
  for (int guard = 0; guard < 100000; ++guard) {
    auto [t, v] = c.nextTyped();
    if (t == tsdb::EOF_) {
      // The end pair carries a value-initialized T, and a further read must neither advance nor
      // bring back an old value.
      EXPECT_EQ(v, T{});
      EXPECT_EQ(c.nextTyped(), (std::pair<int64_t, T>{tsdb::EOF_, T{}}));
      return out;
    }
    out.emplace_back(t, std::move(v));
  }
  ADD_FAILURE() << "no end";
  return out;
}

// The fixture holds no state; it only gives the typed tests their type parameter.
template <typename T>
class ValueCursorTypes : public ::testing::Test {};
TYPED_TEST_SUITE(ValueCursorTypes, ValueTypes);

TYPED_TEST(ValueCursorTypes, CacheValuesWinOverFileValuesInBothDirections) {
  using T = TypeParam;
  KeyShard shard;
  shard.Write(0, {{ValueAt<T>(0, 10), ValueAt<T>(0, 20), ValueAt<T>(0, 30)}});
  shard.Open();
  // The cache list is passed by value, so each cursor gets its own copy. That matters here because
  // reading moves values out of the list, and the descending cursor needs them intact.
  const Values cache = {ValueAt<T>(9, 10), ValueAt<T>(9, 30)};
  auto asc = newValueCursor<T>(0, true, cache, shard.Cursor(0, true));
  // Time 20 exists only in the file and comes from there; 10 and 30 exist on both sides and must
  // appear once, with the cache's value.
  EXPECT_EQ(ReadAll(*asc), (Points<T>{{10, cacheValue<T>(10)}, {20, fileValue<T>(20)}, {30, cacheValue<T>(30)}}));
  auto desc = newValueCursor<T>(40, false, cache, shard.Cursor(40, false));
  EXPECT_EQ(ReadAll(*desc), (Points<T>{{30, cacheValue<T>(30)}, {20, fileValue<T>(20)}, {10, cacheValue<T>(10)}}));
  EXPECT_TRUE(asc->close().ok());
  EXPECT_TRUE(desc->close().ok());
}

TYPED_TEST(ValueCursorTypes, SeeksStartAtTheNearestValueInTheDirection) {
  using T = TypeParam;
  // Values 10, 20 and 30 on the file side, on the cache side, and split.
  struct Layout {
    std::vector<int64_t> files, cache;
  };
  // All four layouts hold the same three times, so one table of expected results serves them all,
  // whichever side a time is on.
  const Layout layouts[] = {{{10, 20, 30}, {}}, {{}, {10, 20, 30}}, {{20}, {10, 30}}, {{10, 30}, {20}}};
  struct Case {
    int64_t seek;
    bool ascending;
    std::vector<int64_t> want;
  };
  // Seek 15 falls between values and goes to 20 ascending but 10 descending. Seek 20 is an exact
  // hit and is included in both directions. Seeks 31 ascending and 9 descending lie past every
  // value and give nothing.
  const Case cases[] = {
      {15, true, {20, 30}}, {15, false, {10}}, {20, true, {20, 30}}, {20, false, {20, 10}},
      {31, true, {}},       {9, false, {}},    {30, true, {30}},     {10, false, {10}},
  };
  for (const Layout& l : layouts) {
    KeyShard shard;
    // A layout without file times writes no block at all, so the key cursor has nothing to read
    // for the key.
    if (!l.files.empty()) {
      Values block;
      for (int64_t t : l.files) block.push_back(ValueAt<T>(0, t));
      shard.Write(0, {block});
    }
    shard.Open();
    Values cache;
    for (int64_t t : l.cache) cache.push_back(ValueAt<T>(9, t));
    for (const Case& c : cases) {
      // The key cursor is opened with the same seek and direction as the value cursor, which the
      // constructor requires.
      auto cur = newValueCursor<T>(c.seek, c.ascending, cache, shard.Cursor(c.seek, c.ascending));
      std::vector<int64_t> got;
      for (const auto& [t, v] : ReadAll(*cur)) got.push_back(t);
      EXPECT_EQ(got, c.want) << "seek " << c.seek << (c.ascending ? " asc" : " desc") << " files "
                             << l.files.size() << " cache " << l.cache.size();
    }
  }
}

TYPED_TEST(ValueCursorTypes, CacheBeforeAnAscendingSeekLeavesTheFileValues) {
  using T = TypeParam;
  KeyShard shard;
  shard.Write(0, {{ValueAt<T>(0, 10), ValueAt<T>(0, 20)}});
  shard.Open();
  // Both cache times lie before seek 8, so the cache position starts past the list and peekCache
  // returns EOF_ at once. The merge must then take the file values rather than treat the ended
  // cache as an end of the whole stream.
  auto c = newValueCursor<T>(8, true, {ValueAt<T>(9, 2), ValueAt<T>(9, 5)}, shard.Cursor(8, true));
  EXPECT_EQ(ReadAll(*c), (Points<T>{{10, fileValue<T>(10)}, {20, fileValue<T>(20)}}));
}

// The end pair of next(): EOF_ with the zero of the cursor's kind.
template <typename T>
vornql::Value endValue();
// This is a zero, not a null: next() converts the T{} of the end pair like any other value. A null
// comes only from bufCursor::nextAt.
template <>
vornql::Value endValue<double>() { return vornql::Value::Float(0); }
template <>
vornql::Value endValue<int64_t>() { return vornql::Value::Integer(0); }
template <>
vornql::Value endValue<uint64_t>() { return vornql::Value::Unsigned(0); }
template <>
vornql::Value endValue<std::string>() { return vornql::Value::String(""); }
template <>
vornql::Value endValue<bool>() { return vornql::Value::Boolean(false); }

TYPED_TEST(ValueCursorTypes, NothingOnEitherSideEndsAtOnceAndStaysEnded) {
  using T = TypeParam;
  KeyShard shard;
  shard.Open();
  for (bool ascending : {true, false}) {
    auto c = newValueCursor<T>(0, ascending, {}, shard.Cursor(0, ascending));
    // Several reads show that the end is stable; nextTyped returns before it moves either
    // position.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c->next(), (std::pair{tsdb::EOF_, endValue<T>()}));
    // Without a key cursor at all, too.
    auto bare = newValueCursor<T>(0, ascending, {}, nullptr);
    EXPECT_EQ(bare->next(), (std::pair{tsdb::EOF_, endValue<T>()}));
  }
}

// The next() values carry the cursor's kind.
TEST(ValueCursor, NextWrapsTheValueInItsKind) {
  // A null key cursor leaves the file side empty, so each pair comes from the single cache value
  // and shows just the conversion to the query value.
  auto f = newFloatCursor(0, true, {NewFloatValue(1, 1.5)}, nullptr);
  EXPECT_EQ(f->next(), (std::pair{int64_t(1), vornql::Value::Float(1.5)}));
  auto i = newIntegerCursor(0, true, {NewIntegerValue(1, -3)}, nullptr);
  EXPECT_EQ(i->next(), (std::pair{int64_t(1), vornql::Value::Integer(-3)}));
  auto u = newUnsignedCursor(0, true, {NewUnsignedValue(1, 3)}, nullptr);
  EXPECT_EQ(u->next(), (std::pair{int64_t(1), vornql::Value::Unsigned(3)}));
  auto s = newStringCursor(0, true, {NewStringValue(1, "x")}, nullptr);
  EXPECT_EQ(s->next(), (std::pair{int64_t(1), vornql::Value::String("x")}));
  auto b = newBooleanCursor(0, true, {NewBooleanValue(1, true)}, nullptr);
  EXPECT_EQ(b->next(), (std::pair{int64_t(1), vornql::Value::Boolean(true)}));
}

// Random files, deletes and caches against a merge of the written values.
TYPED_TEST(ValueCursorTypes, MatchesAReferenceMergeOverRandomShards) {
  using T = TypeParam;
  // The seed fixes the scenario and is printed on a mismatch, so a failing case can be run again.
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    Scenario<T> s(seed);
    const Values cache = s.RandomCache();
    std::vector<int64_t> seeks = s.SeekTimes();
    // Seeks at the first, middle and last cache times test exact hits on the cache side. front()
    // and back() need a non-empty list.
    if (!cache.empty()) {
      seeks.push_back(cache.front().UnixNano());
      seeks.push_back(cache[cache.size() / 2].UnixNano());
      seeks.push_back(cache.back().UnixNano());
    }
    for (int64_t seek : seeks) {
      for (bool ascending : {true, false}) {
        Points<T> want = s.Want(seek, ascending, cache);
        // Want lists its points oldest first, so the descending expectation is its reverse.
        if (!ascending) std::reverse(want.begin(), want.end());
        auto c = newValueCursor<T>(seek, ascending, cache,
                                   s.store().KeyCursor(context::Context::Background(), testutil::kKey, seek,
                                                       ascending));
        EXPECT_EQ(ReadAll(*c), want) << "seed " << seed << " seek " << seek << (ascending ? " asc" : " desc");
        EXPECT_TRUE(c->close().ok());
      }
    }
    // Each cursor is closed inside the loop, so none is left open on the store when it closes.
    EXPECT_TRUE(s.store().Close().ok());
  }
}

// Cache values inside the readable block and after the damaged one.
class FailingBlock : public ::testing::Test {
 protected:
  void SetUp() override { testutil::WriteReadableThenDamagedBlock(shard_); }
  // Time 5 is also in the readable block, while 40 can come only from the cache, which shows
  // whether the cache side outlives the failure.
  const Values cache_ = {NewFloatValue(5, 50), NewFloatValue(40, 400)};
  KeyShard shard_;
};

TEST_F(FailingBlock, KeepsTheFailureEndsTheFilesAndReportsItInClose) {
  struct Case {
    bool ascending;
    int64_t seek;
    std::vector<int64_t> want;
  };
  // Ascending, the failure comes after the first block; descending, the
  // damaged block is the first batch.
  const Case cases[] = {{true, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 40}}, {false, 100, {40, 5}}};
  // Ascending, the first block gives 0 to 9, with 5 merged from both sides; the next read fails
  // and leaves 40 from the cache. Descending, the constructor's own read fails, so the older
  // readable block is never reached and only 40 and 5 remain.
  for (const Case& c : cases) {
    auto cur = newFloatCursor(c.seek, c.ascending, cache_, shard_.Cursor(c.seek, c.ascending));
    std::vector<int64_t> got;
    for (const auto& [t, v] : ReadAll(*cur)) got.push_back(t);
    EXPECT_EQ(got, c.want);
    const Error err = cur->err();
    EXPECT_FALSE(err.ok());
    // The first close hands out the kept failure and the second succeeds, so a caller has to use
    // the result of the first.
    EXPECT_EQ(cur->close(), err);
    EXPECT_TRUE(cur->close().ok());
    // A failed read must not leave the file referenced: close releases the key cursor whatever
    // err_ holds.
    EXPECT_FALSE((*shard_.store().Files())[0]->InUse());
    // Through a bufCursor, too.
    auto buf = newBufCursor(newFloatCursor(c.seek, c.ascending, cache_, shard_.Cursor(c.seek, c.ascending)),
                            c.ascending);
    while (buf->peek().first != tsdb::EOF_) buf->next();
    // err() has to be checked before close, since a closed bufCursor no longer has a cursor to ask
    // and reports none.
    EXPECT_FALSE(buf->err().ok());
    EXPECT_FALSE(buf->close().ok());
    EXPECT_TRUE(buf->close().ok());
  }
}

TEST(ValueCursor, ClosedCursorsReadTheEndAndCloseAgain) {
  KeyShard shard;
  shard.Write(0, {{NewFloatValue(1, 1), NewFloatValue(2, 2)}});
  shard.Open();
  auto c = newFloatCursor(0, true, {NewFloatValue(3, 3)}, shard.Cursor(0, true));
  EXPECT_EQ(c->nextFloat(), (std::pair<int64_t, double>{1, 1}));
  // The open cursor keeps the file in use; the same check after close shows that the reference is
  // gone.
  EXPECT_TRUE((*shard.store().Files())[0]->InUse());
  EXPECT_TRUE(c->close().ok());
  EXPECT_FALSE((*shard.store().Files())[0]->InUse());
  // Times 2 and 3 were still unread, yet the closed cursor returns the end pair because close
  // empties both lists.
  EXPECT_EQ(c->nextFloat(), (std::pair<int64_t, double>{tsdb::EOF_, 0}));
  EXPECT_TRUE(c->close().ok());
  auto bare = newFloatCursor(0, true, {NewFloatValue(3, 3)}, nullptr);
  EXPECT_TRUE(bare->close().ok());
  EXPECT_EQ(bare->nextFloat().first, tsdb::EOF_);
}

TEST(ValueCursorDeathTest, ACacheValueOfAnotherTypeIsUnreachable) {
  // Construction succeeds because it looks only at the timestamps. The type is checked when the
  // value is read, so the mismatch shows on the first nextFloat.
  auto c = newFloatCursor(0, true, {NewIntegerValue(1, 1)}, nullptr);
  EXPECT_DEATH(c->nextFloat(), "unreachable: tsm1.IntegerValue");
}

// ---- bufCursor ---------------------------------------------------------------------

std::unique_ptr<bufCursor> floats(bool ascending, std::vector<int64_t> times) {
  Values cache;
  // Each value is a tenth of its time, so time 20 reads as 2. The times must be given in ascending
  // order, as the cursor expects a sorted cache list in both directions.
  for (int64_t t : times) cache.push_back(NewFloatValue(t, double(t) / 10));
  // The start times 0 and 100 lie outside the times used below, so a cursor begins at the first
  // value in its direction.
  return newBufCursor(newFloatCursor(ascending ? 0 : 100, ascending, cache, nullptr), ascending);
}

TEST(BufCursor, NextAtReadsTheValuesAtTheChosenTimes) {
  const vornql::Value null = vornql::Value::Null(DataType::Float);
  auto asc = floats(true, {10, 20, 30});
  EXPECT_EQ(asc->nextAt(20), vornql::Value::Float(2));  // 10 is dropped
  EXPECT_EQ(asc->nextAt(25), null);                   // 30 is kept
  EXPECT_EQ(asc->nextAt(30), vornql::Value::Float(3));
  EXPECT_EQ(asc->nextAt(40), null);
  // nextAt(40) met the end and pushed nothing back; peek reads the cursor again and gets the end
  // pair with a float zero, where nextAt gave a null.
  EXPECT_EQ(asc->peek(), (std::pair{tsdb::EOF_, vornql::Value::Float(0)}));

  auto desc = floats(false, {10, 20, 30});
  // Descending seeks have to fall from call to call, as values passed over are gone.
  EXPECT_EQ(desc->nextAt(25), null);  // 30 lies before 25 in read order: dropped
  EXPECT_EQ(desc->nextAt(20), vornql::Value::Float(2));
  EXPECT_EQ(desc->nextAt(15), null);  // 10 is kept
  EXPECT_EQ(desc->nextAt(10), vornql::Value::Float(1));
  EXPECT_EQ(desc->peek().first, tsdb::EOF_);
}

TEST(BufCursor, PeekAndUnreadPushBackOnePair) {
  auto c = floats(true, {10, 20});
  EXPECT_EQ(c->peek(), (std::pair{int64_t(10), vornql::Value::Float(1)}));
  EXPECT_EQ(c->next(), (std::pair{int64_t(10), vornql::Value::Float(1)}));
  c->unread(7, vornql::Value::Float(7));
  c->unread(8, vornql::Value::Float(8));  // replaces the first
  // The buffer holds one pair, so 7 is lost and the read after 8 continues with 20 from the
  // wrapped cursor.
  EXPECT_EQ(c->next(), (std::pair{int64_t(8), vornql::Value::Float(8)}));
  EXPECT_EQ(c->next(), (std::pair{int64_t(20), vornql::Value::Float(2)}));
  // The end pair pushed back by peek comes once more, then from the cursor.
  EXPECT_EQ(c->peek().first, tsdb::EOF_);
  EXPECT_EQ(c->next().first, tsdb::EOF_);
  EXPECT_EQ(c->next().first, tsdb::EOF_);
  EXPECT_TRUE(c->close().ok());
  EXPECT_TRUE(c->close().ok());
  EXPECT_EQ(c->next().first, tsdb::EOF_);
}

TEST(BufCursor, NullsKeepTheKindOfTheWrappedCursor) {
  struct Case {
    std::unique_ptr<cursor> cur;
    DataType want;
  };
  Case cases[] = {
      {newFloatCursor(0, true, {}, nullptr), DataType::Float},
      {newIntegerCursor(0, true, {}, nullptr), DataType::Integer},
      {newUnsignedCursor(0, true, {}, nullptr), DataType::Unsigned},
      {newStringCursor(0, true, {}, nullptr), DataType::String},
      {newBooleanCursor(0, true, {}, nullptr), DataType::Boolean},
  };
  // The loop takes each case by mutable reference because the cursor is moved out of it. These
  // cursors hold no values, so the kind of the null can come only from the cursor's type, found at
  // construction.
  for (Case& c : cases) {
    auto b = newBufCursor(std::move(c.cur), true);
    EXPECT_EQ(b->nextAt(1), vornql::Value::Null(c.want)) << int(c.want);
  }
}

// A cursor that offers no typed read.
class untypedCursor : public cursor {
 public:
  Error close() override { return Error(); }
  std::pair<int64_t, vornql::Value> next() override { return {tsdb::EOF_, vornql::Value()}; }
  Error err() const override { return Error(); }
};

TEST(BufCursorDeathTest, AnUntypedCursorIsUnreachable) {
  // The panic comes from the constructor, where typedKind finds none of the five typed interfaces,
  // so no read is needed to trigger it.
  EXPECT_DEATH(newBufCursor(std::make_unique<untypedCursor>(), true), "unreachable");
}

}  // namespace
}  // namespace vorn::tsm1
