/*
 * Runs the merges and the adapters over in-memory fakes instead of files. Lists of Item feed
 * FakeIterator, which overwrites its single element on each step and can end with a chosen error.
 * The tests hand such iterators to a merge, newest source first, and compare the names that come
 * out with the expected union. Merged results keep deleted names, marked "!" where they are
 * collected as strings, while the adapters must drop them. Names are views into the current
 * element, so they are copied into strings before the next step.
 */
#include "tsdb/index/tsi1/tsi1.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::tsi1 {
namespace {

// Elements and iterators of a fake file. The iterators reuse one element, as
// the index-file iterators do, and count the calls made after their end.
struct Item {
  std::string name;
  bool deleted = false;
  std::vector<Item> values;  // tag keys only
};

class FakeValue final : public TagValueElem {
 public:
  Item item;
  bool Deleted() const override { return item.deleted; }
  std::string_view Value() const override { return item.name; }
};

class FakeMeasurement final : public MeasurementElem {
 public:
  Item item;
  bool Deleted() const override { return item.deleted; }
  std::string_view Name() const override { return item.name; }
};

// With stop set, the iterator ends after its items as a damaged file's
// would: with that error.
template <typename Base, typename Elem>
class FakeIterator final : public Base {
 public:
  // afterEnd may be null, which turns the counting off; otherwise the counter must outlive the
  // iterator.
  explicit FakeIterator(std::vector<Item> items, int* afterEnd = nullptr, Error stop = Error())
      : items_(std::move(items)), afterEnd_(afterEnd), stop_(std::move(stop)) {}
  const Elem* Next() override {
    if (pos_ >= items_.size()) {
      // The first null is not counted: with two items, pos_ is 2 on that call and 2 > 2 fails, but
      // pos_ becomes 3, so the next call adds one.
      if (afterEnd_ && pos_++ > items_.size()) ++*afterEnd_;
      return nullptr;
    }
    // Overwrites the element handed out before, so a reader that keeps a pointer or a view across
    // steps sees the new name instead of its own.
    e_.item = items_[pos_++];
    return &e_;
  }
  // The error shows as soon as the last item is handed out, before Next has returned null, and
  // from the start when there are no items. A reader should therefore ask for it only after a
  // null.
  Error Err() const override { return pos_ >= items_.size() ? stop_ : Error(); }

 private:
  std::vector<Item> items_;
  size_t pos_ = 0;
  int* afterEnd_;
  Error stop_;
  Elem e_;
};

using ValueItr = FakeIterator<TagValueIterator, FakeValue>;
using MeasurementItr = FakeIterator<MeasurementIterator, FakeMeasurement>;

class FakeKey final : public TagKeyElem {
 public:
  Item item;
  bool Deleted() const override { return item.deleted; }
  std::string_view Key() const override { return item.name; }
  // The new iterator gets its own copy of the values, so it stays usable after the key iterator
  // has overwritten this element. The return type is qualified because the method's name hides the
  // class of the same name.
  std::unique_ptr<tsi1::TagValueIterator> TagValueIterator() const override {
    return std::make_unique<ValueItr>(item.values);
  }
};
using KeyItr = FakeIterator<TagKeyIterator, FakeKey>;

std::vector<Item> Items(std::initializer_list<std::string> names) {
  std::vector<Item> out;
  for (const auto& n : names) out.push_back(Item{n, false, {}});
  return out;
}

// The names a value iterator yields, "!" marking deleted ones.
std::vector<std::string> Drain(TagValueIterator* itr) {
  // A null iterator and one that yields nothing both give an empty list, and Err is not looked at,
  // so tests that care about either check it themselves.
  std::vector<std::string> out;
  if (!itr) return out;
  while (const TagValueElem* e = itr->Next()) out.push_back(std::string(e->Value()) + (e->Deleted() ? "!" : ""));
  return out;
}

TEST(MergeIterators, EmptyListIsNull) {
  EXPECT_EQ(MergeMeasurementIterators({}), nullptr);
  EXPECT_EQ(MergeTagKeyIterators({}), nullptr);
  EXPECT_EQ(MergeTagValueIterators({}), nullptr);
}

TEST(MergeIterators, UnionInOrderWithEveryElementNewestFirst) {
  std::vector<Item> newer = Items({"a", "c"});
  // Only the newer "c" is a tombstone; the older source lists the same name as live.
  newer[1].deleted = true;
  std::vector<Item> older = Items({"b", "c", "d"});
  int afterEnd[2] = {0, 0};
  std::vector<std::unique_ptr<MeasurementIterator>> itrs;
  itrs.push_back(std::make_unique<MeasurementItr>(newer, &afterEnd[0]));
  itrs.push_back(std::make_unique<MeasurementItr>(older, &afterEnd[1]));
  auto m = MergeMeasurementIterators(std::move(itrs));
  ASSERT_NE(m, nullptr);

  std::vector<std::string> got;
  while (const MeasurementElem* e = m->Next()) got.push_back(std::string(e->Name()) + (e->Deleted() ? "!" : ""));
  // "c" is deleted in the newest source, which decides.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c!", "d"}));
  // Sources that ended are asked again, and the merge keeps answering null.
  EXPECT_EQ(m->Next(), nullptr);
  EXPECT_EQ(m->Next(), nullptr);
  // A source's first null is not counted, so a count of 2 means that it was asked at least three
  // times at its end.
  EXPECT_GE(afterEnd[0], 2);
  EXPECT_GE(afterEnd[1], 2);
}

TEST(MergeIterators, TheNewestSourceDecidesDeleted) {
  struct Case {
    // The two mixed rows matter most: {true, false} would fail if every source had to be deleted,
    // and {false, true} would fail if one deleted source were enough.
    bool newerDeleted, olderDeleted, want;
  } cases[] = {{true, false, true}, {false, true, false}, {true, true, true}, {false, false, false}};
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<TagValueIterator>> itrs;
    itrs.push_back(std::make_unique<ValueItr>(std::vector<Item>{{"v", c.newerDeleted, {}}}));
    itrs.push_back(std::make_unique<ValueItr>(std::vector<Item>{{"v", c.olderDeleted, {}}}));
    auto m = MergeTagValueIterators(std::move(itrs));
    const TagValueElem* e = m->Next();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Deleted(), c.want);
    // Both sources hold "v", so a second element here would mean that the duplicate was not folded
    // into the first.
    EXPECT_EQ(m->Next(), nullptr);
  }
}

TEST(MergeIterators, SingleSource) {
  std::vector<std::unique_ptr<TagValueIterator>> itrs;
  std::vector<Item> items = Items({"x", "y"});
  // A tombstone passes through the merge with its flag; leaving it out is the adapters' job.
  items[0].deleted = true;
  itrs.push_back(std::make_unique<ValueItr>(items));
  auto m = MergeTagValueIterators(std::move(itrs));
  EXPECT_EQ(Drain(m.get()), (std::vector<std::string>{"x!", "y"}));
}

TEST(MergeIterators, ProperPrefixSortsFirst) {
  std::vector<std::unique_ptr<TagValueIterator>> itrs;
  itrs.push_back(std::make_unique<ValueItr>(Items({"ab", "b"})));
  // "\xff" comes last only when bytes compare as unsigned; as a signed char it would be negative
  // and sort before "a".
  itrs.push_back(std::make_unique<ValueItr>(Items({"a", "\xff"})));
  auto m = MergeTagValueIterators(std::move(itrs));
  EXPECT_EQ(Drain(m.get()), (std::vector<std::string>{"a", "ab", "b", "\xff"}));
}

TEST(MergeIterators, DeletedKeyHidesOlderValues) {
  // newest: key "k" deleted, listing "v1"; middle: "k" live with "v2";
  // oldest: "k" live with "v3". The tombstone hides "v2" and "v3".
  auto key = [](bool deleted, std::initializer_list<std::string> values) {
    return std::vector<Item>{{"k", deleted, Items(values)}};
  };
  {
    std::vector<std::unique_ptr<TagKeyIterator>> itrs;
    itrs.push_back(std::make_unique<KeyItr>(key(true, {"v1"})));
    itrs.push_back(std::make_unique<KeyItr>(key(false, {"v2"})));
    itrs.push_back(std::make_unique<KeyItr>(key(false, {"v3"})));
    auto m = MergeTagKeyIterators(std::move(itrs));
    const TagKeyElem* e = m->Next();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->Deleted());
    // The deleted key still yields the values listed in its own source, so "v1" stays while the
    // two older sources add nothing.
    EXPECT_EQ(Drain(e->TagValueIterator().get()), std::vector<std::string>{"v1"});
  }
  {
    // A tombstone in the middle source hides only what is older.
    std::vector<std::unique_ptr<TagKeyIterator>> itrs;
    // Values are gathered from the newest source down to the first deleted one, that one included:
    // "v1" and "v3", then "v2". "v0" lies below the tombstone; if it leaked through, it would come
    // first in the result.
    itrs.push_back(std::make_unique<KeyItr>(key(false, {"v1", "v3"})));
    itrs.push_back(std::make_unique<KeyItr>(key(true, {"v2"})));
    itrs.push_back(std::make_unique<KeyItr>(key(false, {"v0"})));
    auto m = MergeTagKeyIterators(std::move(itrs));
    const TagKeyElem* e = m->Next();
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->Deleted());
    EXPECT_EQ(Drain(e->TagValueIterator().get()), (std::vector<std::string>{"v1", "v2", "v3"}));
  }
}

TEST(Adapters, YieldLiveNamesOnly) {
  // Deleted in the newest source hides the entry; deleted only in an older
  // one does not.
  std::vector<Item> newer = Items({"a", "b", "d"});
  // "b" is deleted here but live in the older source, and must not resurface from there; "d" is
  // the reverse case and must be kept.
  newer[1].deleted = true;
  std::vector<Item> older = Items({"b", "c", "d"});
  older[2].deleted = true;
  std::vector<std::unique_ptr<MeasurementIterator>> itrs;
  itrs.push_back(std::make_unique<MeasurementItr>(newer));
  itrs.push_back(std::make_unique<MeasurementItr>(older));
  auto a = NewTSDBMeasurementIteratorAdapter(MergeMeasurementIterators(std::move(itrs)));
  std::vector<std::string> got;
  for (;;) {
    auto n = a->Next();
    // Next answers on two levels: the outer result tells failure from success, the inner optional
    // is empty at the end of the stream.
    ASSERT_TRUE(n.has_value());
    if (!*n) break;
    got.emplace_back(**n);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c", "d"}));
  // Asking again after the end gives the same empty answer, not an error.
  auto end = a->Next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  EXPECT_TRUE(a->Close().ok());

  // The deleted key comes first, so one call has to step over it to reach "k2".
  std::vector<Item> keys = {{"k1", true, {}}, {"k2", false, {}}};
  auto k = NewTSDBTagKeyIteratorAdapter(std::make_unique<KeyItr>(keys));
  EXPECT_EQ(**k->Next(), "k2");
  EXPECT_FALSE(k->Next()->has_value());

  // Here the deleted value comes last, so skipping it must run into the end and report that, not
  // "v2".
  std::vector<Item> values = {{"v1", false, {}}, {"v2", true, {}}};
  auto v = NewTSDBTagValueIteratorAdapter(std::make_unique<ValueItr>(values));
  EXPECT_EQ(**v->Next(), "v1");
  EXPECT_FALSE(v->Next()->has_value());
  EXPECT_TRUE(v->Close().ok());
}

// A source that stops short stops the merge with its error, after what came
// before the stop in name order; adapters hand the error on after the
// names.
TEST(MergeIterators, ASourceThatStopsShortStopsTheMergeWithItsError) {
  const Error damaged = NewError("x.tsi: tag value element at offset 9: short buffer");
  std::vector<std::unique_ptr<TagValueIterator>> itrs;
  // After "c" this source stops with the error while "d" is still pending in the other. "d" is
  // held back, since the names lost after "c" could sort before it.
  itrs.push_back(std::make_unique<ValueItr>(Items({"a", "c"}), nullptr, damaged));
  itrs.push_back(std::make_unique<ValueItr>(Items({"b", "d"})));
  auto m = MergeTagValueIterators(std::move(itrs));
  EXPECT_EQ(Drain(m.get()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m->Err(), damaged);
  // The stop is final: "d" is not delivered by a later call either.
  EXPECT_EQ(m->Next(), nullptr);

  std::vector<std::unique_ptr<MeasurementIterator>> ms;
  ms.push_back(std::make_unique<MeasurementItr>(Items({"a"})));
  // This time the older source is the damaged one; its "b" still comes out before the error.
  ms.push_back(std::make_unique<MeasurementItr>(Items({"b"}), nullptr, damaged));
  auto a = NewTSDBMeasurementIteratorAdapter(MergeMeasurementIterators(std::move(ms)));
  EXPECT_EQ(**a->Next(), "a");
  EXPECT_EQ(**a->Next(), "b");
  auto end = a->Next();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), damaged);

  // With no items before the damage, the very first call returns the error instead of an empty
  // end.
  auto k = NewTSDBTagKeyIteratorAdapter(std::make_unique<KeyItr>(std::vector<Item>{}, nullptr, damaged));
  EXPECT_EQ(k->Next().error(), damaged);
  auto v = NewTSDBTagValueIteratorAdapter(std::make_unique<ValueItr>(Items({"v"}), nullptr, damaged));
  EXPECT_EQ(**v->Next(), "v");
  EXPECT_EQ(v->Next().error(), damaged);
}

}  // namespace
}  // namespace vorn::tsi1
