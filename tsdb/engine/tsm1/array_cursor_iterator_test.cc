/*
 * Sends requests for one series and field to a cursor iterator and checks which cursor comes back,
 * what it reads and what it holds. The fixture builds a shard with points in a file and in the
 * cache, registers the field types and creates the iterator. A test gets a cursor through next,
 * drains it with readTimes and closes it before asking again. Cursors are handed out repeatedly,
 * so a pointer from an earlier request shows the state of the latest one.
 */
#include "tsdb/engine/tsm1/array_cursor_iterator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_read_test_util.h"
#include "tsdb/engine/tsm1/metrics.h"

namespace vorn::tsm1 {
namespace {

using testutil::ReadShard;
using vornql::DataType;

// The bounds go in as low and high time for both directions: a descending read of 100 to 200
// passes 100 as start and delivers 200 first.
cursors::CursorRequest request(std::string name, models::Tags tags, std::string field, bool ascending, int64_t start,
                               int64_t end) {
  cursors::CursorRequest r;
  r.Name = std::move(name);
  r.Tags = std::move(tags);
  r.Field = std::move(field);
  r.Ascending = ascending;
  r.StartTime = start;
  r.EndTime = end;
  return r;
}

// Every batch of a typed cursor until the empty one: the times, in order.
template <typename T>
std::vector<int64_t> readTimes(cursors::Cursor* c) {
  auto* typed = dynamic_cast<cursors::TypedArrayCursor<cursors::Array<T>>*>(c);
  EXPECT_NE(typed, nullptr);
  std::vector<int64_t> out;
  if (typed == nullptr) return out;
  for (int guard = 0; guard < 1000; ++guard) {
    cursors::Array<T>* a = typed->Next();
    if (a->Len() == 0) break;
    // Times are copied out because the next call to Next refills the array.
    out.insert(out.end(), a->Timestamps.begin(), a->Timestamps.end());
  }
  return out;
}

// Both ends are included and the value equals its time, so floats(10, 50, 10) gives five points.
// The step must be positive for the loop to end.
Values floats(int64_t from, int64_t to, int64_t step) {
  Values out;
  for (int64_t t = from; t <= to; t += step) out.push_back(FloatValue{t, double(t)});
  return out;
}

// Two series with a float field v in the file, host=a at 10..50 and
// host=b at 100..300, an integer field n on host=a in the cache and a
// float field e without data.
class ArrayCursorIterator : public ::testing::Test {
 protected:
  ArrayCursorIterator()
      : shard_({{"cpu,host=a#!~#v", {floats(10, 50, 10)}},
                {"cpu,host=b#!~#v", {floats(100, 300, 100)}}}) {
    // The registered type decides which cursor a request gets, so e has to be declared even though
    // it has no points.
    shard_.Field("cpu", "v", DataType::Float);
    shard_.Field("cpu", "n", DataType::Integer);
    shard_.Field("cpu", "e", DataType::Float);
    shard_.Cache("cpu,host=a#!~#n", {IntegerValue{5, 1}});
    auto itr = shard_.engine().CreateCursorIterator(context::Context::Background());
    EXPECT_TRUE(itr.has_value());
    itr_ = std::move(*itr);
  }

  // A failed request is reported here and comes back as null. A successful request can give null
  // too, so a test that needs a cursor must check for it.
  cursors::Cursor* next(const context::Context& ctx, const cursors::CursorRequest& req) {
    Result<cursors::Cursor*> c = itr_->Next(ctx, req);
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }
  cursors::Cursor* next(const cursors::CursorRequest& req) { return next(context::Context::Background(), req); }

  // Declared before the iterator, so the shard outlives it on destruction.
  ReadShard shard_;
  std::unique_ptr<cursors::CursorIterator> itr_;
  const models::Tags a_ = models::NewTags({{"host", "a"}});
  const models::Tags b_ = models::NewTags({{"host", "b"}});
};

TEST_F(ArrayCursorIterator, UnknownMeasurementsAndFieldsGiveNoCursorAndCountNothing) {
  std::shared_ptr<metrics::Group> group = metrics::NewGroup(tsmGroup);
  const context::Context ctx = metrics::NewContextWithGroup(context::Context::Background(), group);
  EXPECT_EQ(next(ctx, request("mem", a_, "v", true, 0, 100)), nullptr);
  EXPECT_EQ(next(ctx, request("cpu", a_, "nope", true, 0, 100)), nullptr);
  // The counter follows the cursors handed out: still 0 after two nulls, 1 after the request
  // below.
  EXPECT_EQ(group->GetCounter(numberOfRefCursorsCounter).Value(), 0);
  cursors::Cursor* c = next(ctx, request("cpu", a_, "v", true, 0, 100));
  ASSERT_NE(c, nullptr);
  c->Close();
  EXPECT_EQ(group->GetCounter(numberOfRefCursorsCounter).Value(), 1);
}

TEST_F(ArrayCursorIterator, OneCursorPerTypeAndDirectionIsReaimedForEachRequest) {
  cursors::Cursor* first = next(request("cpu", a_, "v", true, 0, 1000));
  ASSERT_NE(dynamic_cast<floatArrayAscendingCursor*>(first), nullptr);
  EXPECT_EQ(readTimes<double>(first), (std::vector<int64_t>{10, 20, 30, 40, 50}));
  first->Close();
  cursors::Cursor* second = next(request("cpu", b_, "v", true, 0, 1000));
  // The same object now reads host=b, so none of the five times of host=a may show up in its
  // batches.
  EXPECT_EQ(second, first);
  EXPECT_EQ(readTimes<double>(second), (std::vector<int64_t>{100, 200, 300}));
  second->Close();

  // Descending from EndTime down to StartTime, both included.
  cursors::Cursor* desc = next(request("cpu", b_, "v", false, 100, 200));
  EXPECT_NE(desc, first);
  ASSERT_NE(dynamic_cast<floatArrayDescendingCursor*>(desc), nullptr);
  EXPECT_EQ(readTimes<double>(desc), (std::vector<int64_t>{200, 100}));
  desc->Close();
  EXPECT_EQ(next(request("cpu", a_, "v", false, 20, 40)), desc);
  EXPECT_EQ(readTimes<double>(desc), (std::vector<int64_t>{40, 30, 20}));
  desc->Close();

  // The stored type chooses the cursor; a field without data is empty.
  cursors::Cursor* n = next(request("cpu", a_, "n", true, 0, 100));
  ASSERT_NE(dynamic_cast<integerArrayAscendingCursor*>(n), nullptr);
  EXPECT_EQ(readTimes<int64_t>(n), std::vector<int64_t>{5});
  n->Close();
  cursors::Cursor* e = next(request("cpu", a_, "e", true, 0, 100));
  // e is a float field, so the ascending float cursor comes back; its empty read shows that no
  // points of host=b stayed behind.
  EXPECT_EQ(e, first);
  EXPECT_EQ(readTimes<double>(e), std::vector<int64_t>{});
  e->Close();

  // Fourteen points were read above, yet the iterator's statistics stay at zero.
  EXPECT_EQ(itr_->Stats().ScannedValues, 0);
  EXPECT_EQ(itr_->Stats().ScannedBytes, 0);
  EXPECT_FALSE(shard_.FilesInUse());
}

TEST(ArrayCursorIteratorKey, IsTheSeriesKeyTheSeparatorAndTheField) {
  arrayCursorIterator itr(nullptr);
  EXPECT_EQ(itr.seriesFieldKeyBytes("cpu", models::NewTags({{"host", "a"}}), "value"), "cpu,host=a#!~#value");
  EXPECT_EQ(itr.seriesFieldKeyBytes("c pu", models::NewTags({{"dc", ""}, {"host", "a b"}}), "v"),
            "c\\ pu,host=a\\ b#!~#v");
}

TEST(ArrayCursorIteratorFailure, ABlockReadFailureShowsInErrAndCloseReleasesTheFiles) {
  auto block = Encode(floats(0, 9, 1));
  ASSERT_TRUE(block.has_value());
  const std::string key = "cpu#!~#v";
  // The first block holds ten readable points; the second is entered for times 20 to 29 and is the
  // one whose read fails.
  ReadShard shard(std::vector<testutil::FixtureBlock>{{key, 0, 9, BlockFloat64, *block},
                                                      {key, 20, 29, BlockFloat64, testutil::MakeBlock(BlockFloat64, 16)}});
  shard.Field("cpu", "v", DataType::Float);
  auto itr = shard.engine().CreateCursorIterator(context::Context::Background());
  ASSERT_TRUE(itr.has_value());
  Result<cursors::Cursor*> c = (*itr)->Next(context::Context::Background(), request("cpu", {}, "v", true, 0, 100));
  ASSERT_TRUE(c.has_value() && *c != nullptr);
  // The ten points of the first block still arrive and the failure looks like a normal end of
  // data, so a reader has to ask Err afterwards.
  EXPECT_EQ(readTimes<double>(*c).size(), 10u);
  EXPECT_FALSE((*c)->Err().ok());
  // Neither the failure nor the empty batch lets go of the file; Close does.
  EXPECT_TRUE(shard.FilesInUse());
  (*c)->Close();
  EXPECT_FALSE(shard.FilesInUse());
}

TEST(ArrayCursorIteratorDeathTest, AStoredTypeOutsideTheFiveStops) {
  // The field exists, so the request gets as far as the choice of cursor, where Tag has none.
  // EXPECT_DEATH runs the call in a child process, so the test program survives the stop.
  ReadShard shard;
  shard.Field("cpu", "t", DataType::Tag);
  auto itr = shard.engine().CreateCursorIterator(context::Context::Background());
  ASSERT_TRUE(itr.has_value());
  EXPECT_DEATH((void)(*itr)->Next(context::Context::Background(), request("cpu", {}, "t", true, 0, 1)),
               "unreachable: vorn::vornql::DataType");
}

}  // namespace
}  // namespace vorn::tsm1
