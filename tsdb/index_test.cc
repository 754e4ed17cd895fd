/*
 * Tests the combinators of series-ID streams and name streams, and the two adapters that consult a
 * series file. Most ID tests build inputs with IDs() for the streaming path or Slice() for the
 * set-backed path, combine them, and compare what Drain() reads with expected elements, conditions
 * being compared as printed text. Small fakes supply failures on demand and count closes, so the
 * tests can also check who closes an input and which error comes back. A seeded test runs random
 * lists through both paths and compares them with a plain map-based model. The last test uses a
 * real series file in a temporary directory.
 */
#include "tsdb/index.h"

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/series_file.h"
#include "tsdb/series_set.h"
#include "tsdb/series_key.h"
#include "tsdb/series_test_util.h"
#include "vornql/parser.h"

namespace vorn::tsdb {
namespace {

using models::Tag;
using models::Tags;

// An element as a test writes it: an ID and its condition in query text,
// empty for none.
struct Elem {
  uint64_t id;
  std::string cond;
  // Comparison and printing let gtest compare whole vectors of elements and show both sides when
  // they differ.
  bool operator==(const Elem&) const = default;
  friend void PrintTo(const Elem& e, std::ostream* os) { *os << "{" << e.id << " " << e.cond << "}"; }
};

vornql::ExprPtr Cond(const std::string& text) {
  // No text becomes a null expression, the form in which streams report an unconditional series.
  // Text that does not parse marks the test failed and also gives null, so the test goes on.
  if (text.empty()) return nullptr;
  auto e = vornql::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text;
  return e ? *e : nullptr;
}

// What a stream reports of its use.
struct Probe {
  // A probe is held by raw pointer and may be shared by several streams, whose counts then add up.
  // It has to outlive them.
  int closes = 0;
  int nexts = 0;
};

// A streaming (not set-backed) series-ID stream over fixed elements. It
// fails at position failAt, and its Close fails with closeErr.
class fakeIDs final : public SeriesIDIterator {
 public:
  // The default failAt of -1 matches no position, so such a stream never fails. With failAt 1 the
  // first element is yielded and the second call fails.
  fakeIDs(std::vector<Elem> elems, Probe* probe = nullptr, Error closeErr = Error(), int failAt = -1)
      : elems_(std::move(elems)), probe_(probe), closeErr_(std::move(closeErr)), failAt_(failAt) {}
  Result<SeriesIDElem> Next() override {
    if (probe_) ++probe_->nexts;
    // Tested before the end, so a failAt equal to the number of elements fails in place of the
    // end. The position does not advance, so the failure repeats.
    if (int(pos_) == failAt_) return Fail(NewError("next failed"));
    if (pos_ >= elems_.size()) return SeriesIDElem{};
    const Elem& e = elems_[pos_++];
    return SeriesIDElem{e.id, Cond(e.cond)};
  }
  Error Close() override {
    if (probe_) ++probe_->closes;
    // Returns its error on every call. A combinator whose second Close() succeeds has therefore
    // not passed that call on to its inputs.
    return closeErr_;
  }

 private:
  std::vector<Elem> elems_;
  Probe* probe_;
  Error closeErr_;
  int failAt_;
  size_t pos_ = 0;
};

SeriesIDIteratorPtr IDs(std::vector<Elem> elems, Probe* probe = nullptr, Error closeErr = Error()) {
  return std::make_unique<fakeIDs>(std::move(elems), probe, std::move(closeErr));
}

// The set-backed counterpart of IDs(): two such inputs lead a combinator onto its set path.
SeriesIDIteratorPtr Slice(std::vector<uint64_t> ids) { return NewSeriesIDSliceIterator(std::move(ids)); }

// Reads a stream to its end, twice past it, with conditions printed.
std::vector<Elem> Drain(SeriesIDIterator* itr) {
  std::vector<Elem> out;
  if (itr == nullptr) return out;
  for (;;) {
    auto e = itr->Next();
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
    // A failed result holds no element, so reading stops here with what was gathered; the failure
    // itself is already recorded above.
    if (!e) return out;
    if (e->SeriesID == 0) break;
    out.push_back({e->SeriesID, e->Expr ? e->Expr->String() : ""});
  }
  for (int i = 0; i < 2; ++i) {
    // Consumers may ask again after the end, for instance while the other input of a pair still
    // has elements, so the end has to be stable and carry no condition.
    auto e = itr->Next();
    EXPECT_TRUE(e.has_value() && e->SeriesID == 0 && e->Expr == nullptr) << "end repeats";
  }
  return out;
}

SeriesIDIterators List(std::vector<SeriesIDIteratorPtr> itrs) { return SeriesIDIterators(std::move(itrs)); }

std::vector<SeriesIDIteratorPtr> Vec(SeriesIDIteratorPtr a, SeriesIDIteratorPtr b) {
  // Built by push_back because an initializer list copies its members and these pointers can only
  // be moved.
  std::vector<SeriesIDIteratorPtr> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}

TEST(SeriesIDStreams, CombineIDsAndConditions) {
  using Combine = SeriesIDIteratorPtr (*)(SeriesIDIteratorPtr, SeriesIDIteratorPtr);
  // The merge takes a list where the other combinators take a pair. This lambda captures nothing,
  // so it converts to the same function pointer type and fits the table.
  const Combine merge2 = [](SeriesIDIteratorPtr a, SeriesIDIteratorPtr b) {
    return MergeSeriesIDIterators(List(Vec(std::move(a), std::move(b))));
  };
  struct Case {
    const char* name;
    Combine combine;
    std::vector<Elem> left, right, want;
  };
  // The conditions follow from what a series ID means. In a union, ID 2 with "a > 1" on the left
  // and no condition on the right is selected without a filter, so the result has none. In an
  // intersection, the only condition of the two still applies and is kept. A merge does not
  // combine at all: for ID 3 the condition of the earlier list stands.
  const std::vector<Case> cases = {
      {"merge keeps the earlier input's condition", merge2,
       {{1, "a1 > 0"}, {3, "a3 > 0"}, {5, "a5 > 0"}},
       {{3, ""}, {4, ""}},
       {{1, "a1 > 0"}, {3, "a3 > 0"}, {4, ""}, {5, "a5 > 0"}}},
      {"merge with an empty side", merge2, {}, {{2, "b > 0"}}, {{2, "b > 0"}}},
      {"intersection ANDs the conditions", IntersectSeriesIDIterators,
       {{1, ""}, {2, "a > 1"}, {3, ""}},
       {{2, "b > 2"}, {3, ""}},
       {{2, "a > 1 AND b > 2"}, {3, ""}}},
      {"intersection keeps the one condition", IntersectSeriesIDIterators,
       {{4, ""}, {5, "x = 1 OR y = 2"}},
       {{4, "b > 2"}, {5, ""}},
       {{4, "b > 2"}, {5, "x = 1 OR y = 2"}}},
      {"intersection folds and drops one outer parenthesis", IntersectSeriesIDIterators,
       {{1, "(a > 1)"}, {2, "((a > 1))"}, {3, "false"}},
       {{1, "true"}, {2, "true"}, {3, "b > 1"}},
       {{1, "a > 1"}, {2, "a > 1"}, {3, "false"}}},
      {"intersection keeps parentheses inside", IntersectSeriesIDIterators,
       {{1, "a = 1 OR b = 2"}},
       {{1, "(c = 3 OR d = 4)"}},
       {{1, "a = 1 OR b = 2 AND (c = 3 OR d = 4)"}}},
      {"union without a condition on one side is unconditional", UnionSeriesIDIterators,
       {{1, "a > 1"}, {2, "a > 1"}},
       {{2, ""}, {3, ""}},
       {{1, "a > 1"}, {2, ""}, {3, ""}}},
      {"union ORs two conditions", UnionSeriesIDIterators,
       {{2, "a > 1"}, {7, ""}},
       {{1, "c > 1"}, {2, "b > 2"}},
       {{1, "c > 1"}, {2, "a > 1 OR b > 2"}, {7, ""}}},
      {"union folds", UnionSeriesIDIterators, {{1, "a > 1"}}, {{1, "true"}}, {{1, "true"}}},
      {"difference keeps the left conditions", DifferenceSeriesIDIterators,
       {{1, "a > 1"}, {2, "a > 2"}, {3, "a > 3"}},
       {{2, "b > 2"}},
       {{1, "a > 1"}, {3, "a > 3"}}},
      {"difference with an empty right side", DifferenceSeriesIDIterators, {{1, ""}, {9, "q > 1"}}, {},
       {{1, ""}, {9, "q > 1"}}},
      {"difference past the end of the right side", DifferenceSeriesIDIterators,
       {{1, ""}, {5, ""}, {6, ""}},
       {{2, ""}, {5, ""}},
       {{1, ""}, {6, ""}}},
  };
  for (const Case& c : cases) {
    auto itr = c.combine(IDs(c.left), IDs(c.right));
    ASSERT_NE(itr, nullptr) << c.name;
    // A set holds IDs without conditions, so a result built from streaming inputs must not claim
    // to be set-backed, or a later combinator would lose the conditions.
    EXPECT_EQ(AsSeriesIDSetIterator(itr.get()), nullptr) << c.name;
    EXPECT_EQ(Drain(itr.get()), c.want) << c.name;
    EXPECT_TRUE(itr->Close().ok()) << c.name;
  }
}

TEST(SeriesIDStreams, AbsentInputs) {
  // Merge: an empty list gives none, one member is that member itself, and
  // two absent members give a stream that ends at once.
  EXPECT_EQ(MergeSeriesIDIterators(SeriesIDIterators()), nullptr);
  auto one = IDs({{1, ""}});
  // The address is noted before ownership moves on, so the comparison can show that the very same
  // stream came back and not a wrapper.
  SeriesIDIterator* raw = one.get();
  std::vector<SeriesIDIteratorPtr> v;
  v.push_back(std::move(one));
  EXPECT_EQ(MergeSeriesIDIterators(List(std::move(v))).get(), raw);
  auto none = MergeSeriesIDIterators(List(Vec(nullptr, nullptr)));
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(Drain(none.get()).empty());
  // One absent member of two: the other's elements, still a merge.
  auto half = MergeSeriesIDIterators(List(Vec(nullptr, IDs({{4, "x > 1"}}))));
  EXPECT_EQ(Drain(half.get()), (std::vector<Elem>{{4, "x > 1"}}));

  // A union with one side none is the other input itself.
  auto left = IDs({{1, ""}});
  raw = left.get();
  EXPECT_EQ(UnionSeriesIDIterators(std::move(left), nullptr).get(), raw);
  auto right = IDs({{1, ""}});
  raw = right.get();
  EXPECT_EQ(UnionSeriesIDIterators(nullptr, std::move(right)).get(), raw);
  EXPECT_EQ(UnionSeriesIDIterators(nullptr, nullptr), nullptr);

  // An intersection with one side none is none and has closed the other.
  Probe p;
  // The result is a bare pointer, so the error from closing the unused side has no way out and is
  // dropped. The probe runs through the rest of this test, which is why its count climbs from 1 to
  // 3.
  EXPECT_EQ(IntersectSeriesIDIterators(IDs({{1, ""}}, &p, NewError("ignored")), nullptr), nullptr);
  EXPECT_EQ(p.closes, 1);
  EXPECT_EQ(IntersectSeriesIDIterators(nullptr, IDs({{1, ""}}, &p)), nullptr);
  EXPECT_EQ(p.closes, 2);

  // A difference: no left side closes the right; no right side gives the
  // left itself.
  EXPECT_EQ(DifferenceSeriesIDIterators(nullptr, IDs({{1, ""}}, &p)), nullptr);
  EXPECT_EQ(p.closes, 3);
  EXPECT_EQ(DifferenceSeriesIDIterators(nullptr, nullptr), nullptr);
  left = IDs({{1, ""}});
  raw = left.get();
  EXPECT_EQ(DifferenceSeriesIDIterators(std::move(left), nullptr).get(), raw);
}

TEST(SeriesIDStreams, FailuresAndClosing) {
  // A failing input makes every combinator fail.
  auto failing = [] { return std::make_unique<fakeIDs>(std::vector<Elem>{{1, ""}, {2, ""}}, nullptr, Error(), 1); };
  auto merge = MergeSeriesIDIterators(List(Vec(IDs({{1, ""}, {5, ""}}), failing())));
  ASSERT_TRUE(merge->Next().has_value());
  // The first step yielded 1, which both inputs hold. The next step must pull both again and
  // fails, rather than yield 5, since the broken input might have held a smaller ID.
  auto e = merge->Next();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "next failed");
  // The failure comes from the step that pulls the failing input again.
  auto failsWithin = [](SeriesIDIterator* itr, int steps) {
    for (int i = 0; i < steps; ++i) {
      auto e = itr->Next();
      // True only when the failure arrives on exactly the last allowed step. An earlier failure or
      // none at all gives false.
      if (!e) return e.error().message() == "next failed" && i == steps - 1;
    }
    return false;
  };
  for (auto combine : {IntersectSeriesIDIterators, UnionSeriesIDIterators}) {
    // Two steps: both inputs start with 1, so the first step yields it and the second meets the
    // failure. The combined stream is a temporary that lives until the whole expression is done.
    EXPECT_TRUE(failsWithin(combine(failing(), IDs({{1, ""}, {2, ""}})).get(), 2));
    EXPECT_TRUE(failsWithin(combine(IDs({{1, ""}, {2, ""}}), failing()).get(), 2));
  }
  // One step is enough here: ID 1 is on both sides and yields nothing, so the first call already
  // moves past it and meets the failure.
  EXPECT_TRUE(failsWithin(DifferenceSeriesIDIterators(failing(), IDs({{1, ""}, {2, ""}})).get(), 1));
  EXPECT_TRUE(failsWithin(DifferenceSeriesIDIterators(IDs({{1, ""}, {2, ""}}), failing()).get(), 1));

  // The merge closes every input and returns the first failure; a second
  // Close does nothing.
  Probe p;
  std::vector<SeriesIDIteratorPtr> three;
  three.push_back(IDs({}, &p));
  three.push_back(IDs({}, &p, NewError("second")));
  three.push_back(IDs({}, &p, NewError("third")));
  merge = MergeSeriesIDIterators(List(std::move(three)));
  // The first member closes well, so the error of the second is the first failure. The count of 3
  // shows that the third was closed regardless.
  EXPECT_EQ(merge->Close().message(), "second");
  EXPECT_EQ(p.closes, 3);
  EXPECT_TRUE(merge->Close().ok());
  EXPECT_EQ(p.closes, 3);

  // A pair closes left then right and returns the left failure first.
  for (auto combine : {IntersectSeriesIDIterators, UnionSeriesIDIterators, DifferenceSeriesIDIterators}) {
    // Both sides share this probe, so one Close() of the pair adds two. The second pair below
    // brings it to 4.
    Probe q;
    auto itr = combine(IDs({{1, ""}}, &q, NewError("left")), IDs({{1, ""}}, &q, NewError("right")));
    EXPECT_EQ(itr->Close().message(), "left");
    EXPECT_EQ(q.closes, 2);
    EXPECT_TRUE(itr->Close().ok());
    itr = combine(IDs({{1, ""}}, &q), IDs({{1, ""}}, &q, NewError("right")));
    EXPECT_EQ(itr->Close().message(), "right");
    EXPECT_EQ(q.closes, 4);
  }

  // The lists close every member also after a failure.
  Probe r;
  SeriesIDIterators list;
  list.push_back(IDs({}, &r, NewError("first")));
  // An absent member in the middle is skipped, so two closes are counted for three entries.
  list.push_back(nullptr);
  list.push_back(IDs({}, &r, NewError("later")));
  EXPECT_EQ(list.Close().message(), "first");
  EXPECT_EQ(r.closes, 2);
  EXPECT_TRUE(list.Close().ok());
}

TEST(SeriesIDStreams, SetStreamsCombineAsSets) {
  // A slice stream is set-backed; its set holds the low 32 bits of the IDs
  // it has not yielded yet.
  auto slice = NewSeriesIDSliceIterator({2, 4294967297ULL});
  // 4294967297 is 2^32 + 1, whose low 32 bits are 1. The set is ordered by those bits and so reads
  // 1, 2, although the stream itself yields 2 first.
  EXPECT_EQ(slice->SeriesIDSet()->Slice(), (std::vector<uint64_t>{1, 2}));
  ASSERT_TRUE(slice->Next().has_value());
  // After 2 has been yielded only the second ID remains, shown as 1.
  EXPECT_EQ(slice->SeriesIDSet()->Slice(), (std::vector<uint64_t>{1}));

  auto ss = NewSeriesIDSet({3, 1, 2});
  EXPECT_EQ(NewSeriesIDSetIterator(nullptr), nullptr);
  auto setItr = NewSeriesIDSetIterator(ss);
  // The stream exposes the very set it was given, not a copy.
  EXPECT_EQ(setItr->SeriesIDSet(), ss);
  EXPECT_EQ(Drain(setItr.get()), (std::vector<Elem>{{1, ""}, {2, ""}, {3, ""}}));

  struct Case {
    const char* name;
    SeriesIDIteratorPtr itr;
    std::vector<Elem> want;
  };
  // Filled by push_back because a case owns its stream and cannot be copied.
  std::vector<Case> cases;
  cases.push_back({"merge", MergeSeriesIDIterators(List(Vec(Slice({1, 3, 5}), Slice({3, 4})))),
                   {{1, ""}, {3, ""}, {4, ""}, {5, ""}}});
  cases.push_back({"merge over an absent member", MergeSeriesIDIterators(List(Vec(nullptr, Slice({3, 4})))),
                   {{3, ""}, {4, ""}}});
  cases.push_back({"intersection", IntersectSeriesIDIterators(Slice({1, 2, 3}), Slice({2, 3, 9})), {{2, ""}, {3, ""}}});
  cases.push_back({"union", UnionSeriesIDIterators(Slice({1, 2}), Slice({2, 3})), {{1, ""}, {2, ""}, {3, ""}}});
  cases.push_back({"difference", DifferenceSeriesIDIterators(Slice({1, 2, 3}), Slice({2})), {{1, ""}, {3, ""}}});
  // The union gives {1, 2, 5, 6} and the intersection {5}, which leaves 1, 2, 6. It works on sets
  // throughout only because a set-backed result is itself a valid set-backed input.
  cases.push_back({"nested",
                   DifferenceSeriesIDIterators(UnionSeriesIDIterators(Slice({1, 2}), Slice({5, 6})),
                                               IntersectSeriesIDIterators(Slice({2, 5}), Slice({5}))),
                   {{1, ""}, {2, ""}, {6, ""}}});
  for (Case& c : cases) {
    ASSERT_NE(c.itr, nullptr) << c.name;
    // Asked before draining, to establish that the set path was taken; the elements alone would
    // look the same on either path.
    EXPECT_NE(AsSeriesIDSetIterator(c.itr.get()), nullptr) << c.name;
    EXPECT_EQ(Drain(c.itr.get()), c.want) << c.name;
    EXPECT_TRUE(c.itr->Close().ok()) << c.name;
  }

  // One streaming side takes the streaming path and keeps the conditions.
  auto mixed = IntersectSeriesIDIterators(Slice({1, 2}), IDs({{2, "x > 1"}}));
  EXPECT_EQ(AsSeriesIDSetIterator(mixed.get()), nullptr);
  EXPECT_EQ(Drain(mixed.get()), (std::vector<Elem>{{2, "x > 1"}}));

  // The set stream closes the streams it replaced, first failure first.
  class closingSet final : public SeriesIDSetIterator {
   public:
    closingSet(std::shared_ptr<tsdb::SeriesIDSet> ss, Error err, int* closes)
        : ss_(std::move(ss)), err_(std::move(err)), closes_(closes) {}
    // Ends at once although the set has members. IDs seen in the combined result can therefore
    // have come only from SeriesIDSet(), not from stepping this stream.
    Result<SeriesIDElem> Next() override { return SeriesIDElem{}; }
    Error Close() override {
      ++*closes_;
      return err_;
    }
    std::shared_ptr<tsdb::SeriesIDSet> SeriesIDSet() const override { return ss_; }

   private:
    std::shared_ptr<tsdb::SeriesIDSet> ss_;
    Error err_;
    int* closes_;
  };
  int closes = 0;
  auto u = UnionSeriesIDIterators(std::make_unique<closingSet>(NewSeriesIDSet({1}), Error(), &closes),
                                  std::make_unique<closingSet>(NewSeriesIDSet({2}), NewError("r"), &closes));
  EXPECT_EQ(Drain(u.get()), (std::vector<Elem>{{1, ""}, {2, ""}}));
  EXPECT_EQ(u->Close().message(), "r");
  // Both inputs were closed once by the combined stream, even though their elements were never
  // pulled from them.
  EXPECT_EQ(closes, 2);
  EXPECT_TRUE(u->Close().ok());
  EXPECT_EQ(closes, 2);

  // NewSeriesIDSetIterators: every member a set stream, else none.
  SeriesIDIterators all = List(Vec(Slice({1}), Slice({2})));
  auto sets = NewSeriesIDSetIterators(all);
  ASSERT_TRUE(sets.has_value());
  EXPECT_EQ(sets->size(), 2u);
  SeriesIDIterators some = List(Vec(Slice({1}), IDs({})));
  EXPECT_FALSE(NewSeriesIDSetIterators(some).has_value());
  // The list is still whole after the refusal, so a caller can go on to the streaming path with
  // the same members.
  EXPECT_EQ(some.size(), 2u);
  SeriesIDIterators gap = List(Vec(Slice({1}), nullptr));
  // A null member counts as not set-backed here, whereas the merge above drops absent members and
  // still gives a set stream.
  EXPECT_FALSE(NewSeriesIDSetIterators(gap).has_value());
  SeriesIDIterators empty;
  EXPECT_FALSE(NewSeriesIDSetIterators(empty).has_value());
}

// A model of the combinators over ID lists with conditions, with conditions
// that Reduce cannot fold, so combined ones print as "l AND r" / "l OR r".
std::vector<Elem> ModelMerge(const std::vector<std::vector<Elem>>& in) {
  std::map<uint64_t, std::string> m;
  for (const auto& l : in) {
    // emplace leaves an ID that is already present alone, so the condition of the earliest list
    // wins, as in the merge. The map also brings the result into ascending order.
    for (const Elem& e : l) m.emplace(e.id, e.cond);
  }
  std::vector<Elem> out;
  for (auto& [id, c] : m) out.push_back({id, c});
  return out;
}

std::vector<Elem> Model(char op, const std::vector<Elem>& a, const std::vector<Elem>& b) {
  std::map<uint64_t, std::string> l, r;
  for (const Elem& e : a) l[e.id] = e.cond;
  for (const Elem& e : b) r[e.id] = e.cond;
  std::vector<Elem> out;
  std::set<uint64_t> ids;
  // Collects the IDs of both sides once, in ascending order, which is the order the combinators
  // yield.
  for (auto& [id, c] : l) ids.insert(id);
  for (auto& [id, c] : r) ids.insert(id);
  for (uint64_t id : ids) {
    const bool inL = l.count(id) > 0, inR = r.count(id) > 0;
    // Looked up only when present, because the subscript operator would insert a missing ID. An
    // empty text thus means either absent or unconditional, and inL and inR tell the two apart.
    const std::string lc = inL ? l[id] : "", rc = inR ? r[id] : "";
    switch (op) {
      case '&':
        // With at most one condition present, joining the two texts gives that condition, or an
        // empty text when neither side has one.
        if (inL && inR) out.push_back({id, !lc.empty() && !rc.empty() ? lc + " AND " + rc : lc + rc});
        break;
      case '|':
        if (inL && inR) {
          // One unconditional side makes the result unconditional: "f1 > 5" united with no
          // condition leaves none.
          out.push_back({id, !lc.empty() && !rc.empty() ? lc + " OR " + rc : ""});
        } else {
          out.push_back({id, inL ? lc : rc});
        }
        break;
      case '-':
        // The right condition plays no part: its ID is removed even if the right side holds it
        // only conditionally.
        if (inL && !inR) out.push_back({id, lc});
        break;
    }
  }
  return out;
}

std::vector<Elem> RandomElems(std::mt19937& rng, bool conditions) {
  // A set keeps the IDs distinct and ascending, as the streams require.
  std::set<uint64_t> ids;
  const int n = int(rng() % 40);
  // Up to 39 draws from 1 to 60 make overlaps between lists common, and zero draws give an empty
  // list. The 1 keeps ID 0 out, since that marks the end of a stream.
  for (int i = 0; i < n; ++i) ids.insert(1 + rng() % 60);
  std::vector<Elem> out;
  for (uint64_t id : ids) {
    std::string c;
    // About two in three elements get a condition, such as "f2 > 17" for ID 17. The ID in the text
    // shows in a failure message which element a misplaced condition came from.
    if (conditions && rng() % 3 != 0) c = "f" + std::to_string(rng() % 4) + " > " + std::to_string(id);
    out.push_back({id, c});
  }
  return out;
}

std::vector<uint64_t> IDsOf(const std::vector<Elem>& v) {
  std::vector<uint64_t> out;
  for (const Elem& e : v) out.push_back(e.id);
  return out;
}

// Takes the list by value, so the caller's conditions remain for the streaming comparison.
std::vector<Elem> NoConds(std::vector<Elem> v) {
  for (Elem& e : v) e.cond.clear();
  return v;
}

TEST(SeriesIDStreams, AgreeWithAModelOnSeededLists) {
  // The seed is fixed and the C++ standard defines the engine's output, so the round number in a
  // failure message is enough to find the same lists again.
  std::mt19937 rng(51);
  for (int round = 0; round < 300; ++round) {
    const auto a = RandomElems(rng, true), b = RandomElems(rng, true), c = RandomElems(rng, true);
    for (char op : {'&', '|', '-'}) {
      auto combine = op == '&' ? IntersectSeriesIDIterators
                     : op == '|' ? UnionSeriesIDIterators
                                 : DifferenceSeriesIDIterators;
      auto streamed = combine(IDs(a), IDs(b));
      EXPECT_EQ(Drain(streamed.get()), Model(op, a, b)) << op << " round " << round;
      // The same IDs on the set path, where conditions cannot be carried, hence the model over
      // lists stripped of them. Both paths have to agree on the IDs.
      auto sets = combine(Slice(IDsOf(a)), Slice(IDsOf(b)));
      EXPECT_EQ(Drain(sets.get()), Model(op, NoConds(a), NoConds(b))) << op << " round " << round;
    }
    std::vector<SeriesIDIteratorPtr> three;
    three.push_back(IDs(a));
    three.push_back(IDs(b));
    three.push_back(IDs(c));
    auto merged = MergeSeriesIDIterators(List(std::move(three)));
    // With three inputs an ID may occur three times and must still be yielded once, with the
    // condition from a if a holds it, then from b, then from c.
    EXPECT_EQ(Drain(merged.get()), ModelMerge({a, b, c})) << "round " << round;
    std::vector<SeriesIDIteratorPtr> threeSets;
    threeSets.push_back(Slice(IDsOf(a)));
    threeSets.push_back(Slice(IDsOf(b)));
    threeSets.push_back(Slice(IDsOf(c)));
    merged = MergeSeriesIDIterators(List(std::move(threeSets)));
    EXPECT_EQ(Drain(merged.get()), ModelMerge({NoConds(a), NoConds(b), NoConds(c)})) << "round " << round;
  }
}

TEST(SeriesIDStreams, ConditionStreamReplacesConditions) {
  EXPECT_EQ(newSeriesIDExprIterator(nullptr, Cond("a > 1")), nullptr);
  Probe p;
  auto itr = newSeriesIDExprIterator(IDs({{1, "x > 1"}, {2, ""}}, &p, NewError("closed")), Cond("a > 1"));
  // The given condition takes the place of "x > 1" instead of being joined to it, and ID 2, which
  // had none, receives it too.
  EXPECT_EQ(Drain(itr.get()), (std::vector<Elem>{{1, "a > 1"}, {2, "a > 1"}}));
  EXPECT_EQ(itr->Close().message(), "closed");
  EXPECT_TRUE(itr->Close().ok());
  // The first Close() passed the input's error on; the second did not reach the input, which would
  // have failed again.
  EXPECT_EQ(p.closes, 1);
}

// ---- Name streams -------------------------------------------------------------

template <typename Kind>
std::vector<std::string> DrainNames(NameIterator<Kind>* itr) {
  std::vector<std::string> out;
  for (;;) {
    auto v = itr->Next();
    EXPECT_TRUE(v.has_value());
    // The end is a missing value, not an empty name, because an empty name is a legal element. The
    // result is tested first, since a failed one cannot be read.
    if (!v || !*v) break;
    // The stream yields a view, so the bytes are copied into a string before the next call.
    out.emplace_back(**v);
  }
  auto end = itr->Next();
  EXPECT_TRUE(end.has_value() && !end->has_value()) << "end repeats";
  return out;
}

class fakeNames final : public TagKeyIterator {
 public:
  fakeNames(std::vector<std::string> names, Error closeErr, int failAt = -1)
      : names_(std::move(names)), closeErr_(std::move(closeErr)), failAt_(failAt) {}
  Result<std::optional<std::string_view>> Next() override {
    // Works as in fakeIDs: the failure comes before the end is considered, and -1 never matches.
    if (int(pos_) == failAt_) return Fail(NewError("next failed"));
    if (pos_ >= names_.size()) return std::nullopt;
    // The view points into names_ and is good only while this stream lives.
    return std::string_view(names_[pos_++]);
  }
  Error Close() override { return closeErr_; }

 private:
  std::vector<std::string> names_;
  Error closeErr_;
  int failAt_;
  size_t pos_ = 0;
};

TEST(NameStreams, MergeYieldsEachNameOnceAscending) {
  {
    MeasurementIterators in;
    in.push_back(NewMeasurementSliceIterator({"a", "c"}));
    in.push_back(NewMeasurementSliceIterator({"b", "c"}));
    auto m = MergeMeasurementIterators(std::move(in));
    // Both inputs end with "c", which has to come out once, so the merge must advance both when
    // they show the same name.
    EXPECT_EQ(DrainNames(m.get()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(m->Close().ok());
  }
  {
    // An empty name is a value and comes first; bytes compare unsigned; a
    // prefix sorts first.
    TagValueIterators in;
    // The byte 0xff is 255 unsigned and sorts after "b", which is 98. Compared as a signed char it
    // would be -1 and come before the letters.
    in.push_back(NewTagValueSliceIterator({"", "ab", "\xff"}));
    in.push_back(NewTagValueSliceIterator({"a", "ab", "b"}));
    in.push_back(NewTagValueSliceIterator({}));
    auto m = MergeTagValueIterators(std::move(in));
    EXPECT_EQ(DrainNames(m.get()), (std::vector<std::string>{"", "a", "ab", "b", "\xff"}));
  }
  EXPECT_EQ(MergeTagKeyIterators(TagKeyIterators()), nullptr);
  TagKeyIterators one;
  one.push_back(NewTagKeySliceIterator({"host"}));
  // Notes the address before the list is moved, to show that a single member is returned as it is.
  TagKeyIterator* raw = one[0].get();
  EXPECT_EQ(MergeTagKeyIterators(std::move(one)).get(), raw);
}

TEST(NameStreams, MergeFailuresAndClosing) {
  TagKeyIterators in;
  in.push_back(std::make_unique<fakeNames>(std::vector<std::string>{"a", "b"}, NewError("first")));
  // Fails at position 1, in place of "c".
  in.push_back(std::make_unique<fakeNames>(std::vector<std::string>{"a", "c"}, NewError("second"), 1));
  auto m = MergeTagKeyIterators(std::move(in));
  auto v = m->Next();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, "a");
  // "a" was in both inputs, so both must be pulled again. The second fails, and "b" from the first
  // is not yielded.
  v = m->Next();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "next failed");
  // Both inputs fail to close; the error of the earlier one is returned. Closing still works after
  // Next() has failed.
  EXPECT_EQ(m->Close().message(), "first");
  EXPECT_TRUE(m->Close().ok());
}

// ---- Filter and series adapter over a series file --------------------------------

TEST(SeriesFileStreams, FilterAndAdapterAskTheSeriesFile) {
  // Declared before the series file, so it is destroyed after it and the directory outlasts the
  // open file.
  testutil::TempDir dir;
  SeriesFile f(dir.Join("_series"));
  ASSERT_TRUE(f.Open().ok());
  std::vector<std::string_view> names{"cpu", "cpu", "mem"};
  std::vector<Tags> tags{Tags{}, Tags{Tag{"host", "a"}}, Tags{Tag{"host", "b"}, Tag{"region", "w"}}};
  auto ids = f.CreateSeriesListIfNotExists(names, tags);
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ((*ids)[0], 6u);
  ASSERT_EQ((*ids)[1], 7u);
  const uint64_t mem = (*ids)[2];
  // Deletion marks the series but leaves its key readable, which is what the two halves of this
  // test depend on: the filter drops ID 7, the adapter still reports it with its mark.
  ASSERT_TRUE(f.DeleteSeriesID(7).ok());
  std::vector<Elem> elems{{6, "a > 1"}, {7, ""}, {mem, ""}, {999, "b > 1"}};
  // Streams must ascend by ID, and the ID of the mem series is taken from the file and not fixed
  // here, so its place in the list is settled by sorting.
  std::sort(elems.begin(), elems.end(), [](const Elem& x, const Elem& y) { return x.id < y.id; });

  EXPECT_EQ(FilterUndeletedSeriesIDIterator(&f, nullptr), nullptr);
  // 999 was never issued: the series file reports it deleted too.
  auto filtered = FilterUndeletedSeriesIDIterator(&f, IDs(elems));
  std::vector<Elem> want;
  for (const Elem& e : elems) {
    // Picked from the sorted list, so the expected elements have the right order and keep their
    // conditions.
    if (e.id == 6 || e.id == mem) want.push_back(e);
  }
  EXPECT_EQ(Drain(filtered.get()), want);

  // The adapter skips IDs without a key and reports deleted marks.
  std::map<uint64_t, std::string> wantByID{
      {6, "cpu [] a > 1"}, {7, "cpu [{host a}] deleted"}, {mem, "mem [{host b} {region w}]"}};
  // The map is keyed by ID, so its texts come out in the order of the input stream, wherever the
  // mem series falls. ID 999 has no entry because it has no key to show.
  std::vector<std::string> wantSeries;
  for (auto& [id, text] : wantByID) wantSeries.push_back(text);
  auto series = NewSeriesIteratorAdapter(&f, IDs(elems));
  std::vector<std::string> got;
  for (;;) {
    auto s = series->Next();
    ASSERT_TRUE(s.has_value());
    // Here the end is a null series in a successful result, unlike the zero ID of the ID streams.
    if (*s == nullptr) break;
    got.push_back(std::string((*s)->Name()) + " " + (*s)->Tags().String() + ((*s)->Deleted() ? " deleted" : "") +
                  ((*s)->Expr() ? " " + (*s)->Expr()->String() : ""));
  }
  EXPECT_EQ(got, wantSeries);
  // The adapter is closed while the series file it reads from is still open.
  EXPECT_TRUE(series->Close().ok());
  EXPECT_TRUE(f.Close().ok());
}

}  // namespace
}  // namespace vorn::tsdb
