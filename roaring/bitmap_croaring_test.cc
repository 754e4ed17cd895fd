// Seeded sequences of bitmap operations run on a Bitmap and on a CRoaring
// bitmap side by side; values and answers agree after every step, and the
// bitmap keeps its structural invariants.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <roaring/roaring.h>

#include "roaring/bitmap.h"
#include "roaring/bitmap_testing.h"
#include "roaring/container_testing.h"

namespace vorn::roaring {
namespace {

using namespace testing;
using U32s = std::vector<uint32_t>;

// Owns one CRoaring bitmap and frees it on destruction. Copying is deleted because two owners
// would free the same pointer twice.
struct CRoaring {
  // This initializer runs only for the default constructor; the pointer constructor replaces it,
  // so no second bitmap is created and lost.
  roaring_bitmap_t* r = roaring_bitmap_create();
  CRoaring() = default;
  explicit CRoaring(roaring_bitmap_t* p) : r(p) {}
  CRoaring(const CRoaring&) = delete;
  CRoaring& operator=(const CRoaring&) = delete;
  ~CRoaring() { roaring_bitmap_free(r); }
  // The held bitmap is freed before p is stored, so p must be a different bitmap, and this object
  // owns it from here on.
  void reset(roaring_bitmap_t* p) {
    roaring_bitmap_free(r);
    r = p;
  }
  // The vector gets its full size first, because roaring_bitmap_to_uint32_array writes every value
  // without being told the room. Values come out ascending, ready to compare with ToArray().
  U32s values() const {
    U32s v(roaring_bitmap_get_cardinality(r));
    roaring_bitmap_to_uint32_array(r, v.data());
    return v;
  }
};

// Where values fall: a few keys, sparse or dense, or long runs.
struct Profile {
  const char* name;
  uint32_t keys;        // values fall in keys 0..keys-1, spread over the space
  uint32_t keyStride;   // distance between the keys used
  uint32_t maxRange;    // longest range of the range operations
  uint32_t manyValues;  // values per AddMany
  int steps;
};

// Holds both bitmaps and feeds them the same random operands. The profile and the generator are
// kept by reference, so both must outlive the pair.
class Pair {
 public:
  Pair(const Profile& p, std::mt19937& rng) : p_(p), rng_(rng) {}

  // A value in one of the first `keys` keys of the profile.
  uint32_t value(uint32_t keys = 0) {
    // A keys argument of 0 means all keys of the profile. The largest key must fit in 16 bits or
    // the shift below would lose its top: "sparse" reaches 39 * 1500 = 58500 and "runny" 7 * 9000
    // = 63000.
    const uint32_t key = (uint32_t(rng_()) % (keys ? keys : p_.keys)) * p_.keyStride;
    return (key << 16) | (rng_() & 0xFFFF);
  }
  // A half-open range of 1 to maxRange values, so never empty. The end is 64-bit because the
  // exclusive end of the last value, 2^32, does not fit in 32 bits.
  std::pair<uint64_t, uint64_t> span(uint32_t keys = 0) {
    const uint64_t start = value(keys);
    uint64_t end = start + 1 + rng_() % p_.maxRange;
    if (end > MaxRange) end = MaxRange;
    return {start, end};
  }

  // Another pair of bitmaps (ours, theirs) with the same values, over all
  // keys of the profile or only the first half of them.
  void makeOther(Bitmap& ours, CRoaring& theirs) {
    // With half the keys ("sparse" 21 of 40, "dense" 2 of 3) the operand lacks keys the receiver
    // may have, so unmatched containers are met too.
    const uint32_t keys = rng_() % 2 ? p_.keys : p_.keys / 2 + 1;
    const int n = int(rng_() % 5);
    for (int i = 0; i < n; ++i) {
      auto [s, e] = span(keys);
      ours.AddRange(s, e);
      roaring_bitmap_add_range(theirs.r, s, e);
    }
    for (uint32_t i = 0; i < p_.manyValues; ++i) {
      const uint32_t v = value(keys);
      ours.Add(v);
      roaring_bitmap_add(theirs.r, v);
    }
    if (rng_() % 2) {
      ours.RunOptimize();
      roaring_bitmap_run_optimize(theirs.r);
    }
  }

  // Applies operation op, 0 to 13, to both sides. Each random operand is drawn once into a local,
  // so both sides get the same one. Answers are compared here; the resulting values are left to
  // the caller.
  void step(int op) {
    switch (op) {
      case 0: {
        const uint32_t v = value();
        ours.Add(v);
        roaring_bitmap_add(theirs.r, v);
        break;
      }
      case 1: {
        const uint32_t v = pick();
        ours.Remove(v);
        roaring_bitmap_remove(theirs.r, v);
        break;
      }
      case 2: {
        // Mixing arbitrary values with likely present ones makes both answers, true and false,
        // turn up.
        const uint32_t v = rng_() % 2 ? value() : pick();
        EXPECT_EQ(ours.CheckedAdd(v), roaring_bitmap_add_checked(theirs.r, v)) << v;
        break;
      }
      case 3: {
        const uint32_t v = rng_() % 2 ? value() : pick();
        EXPECT_EQ(ours.CheckedRemove(v), roaring_bitmap_remove_checked(theirs.r, v)) << v;
        break;
      }
      case 4: {
        U32s vs;
        // The values are unsorted and may repeat, and AddMany has to cope with both.
        for (uint32_t i = 0; i < p_.manyValues; ++i) vs.push_back(value());
        ours.AddMany(vs);
        roaring_bitmap_add_many(theirs.r, vs.size(), vs.data());
        break;
      }
      case 5: {
        auto [s, e] = span();
        ours.AddRange(s, e);
        roaring_bitmap_add_range(theirs.r, s, e);
        break;
      }
      case 6: {
        auto [s, e] = span();
        ours.RemoveRange(s, e);
        roaring_bitmap_remove_range(theirs.r, s, e);
        break;
      }
      case 7: {
        auto [s, e] = span();
        ours.Flip(s, e);
        roaring_bitmap_flip_inplace(theirs.r, s, e);
        break;
      }
      case 8:
      case 9:
      case 10:
      case 11: {
        Bitmap o;
        CRoaring t;
        makeOther(o, t);
        EXPECT_EQ(invariantProblem(o), "");
        // The counting forms are compared before the operation below, while the receiver still has
        // its old values.
        EXPECT_EQ(ours.AndCardinality(o), roaring_bitmap_and_cardinality(theirs.r, t.r));
        EXPECT_EQ(ours.OrCardinality(o), roaring_bitmap_or_cardinality(theirs.r, t.r));
        EXPECT_EQ(ours.Intersects(o), roaring_bitmap_intersect(theirs.r, t.r));
        if (op == 8) {
          ours.Or(o);
          roaring_bitmap_or_inplace(theirs.r, t.r);
        } else if (op == 9) {
          ours.Xor(o);
          roaring_bitmap_xor_inplace(theirs.r, t.r);
        } else if (op == 10) {
          // The in-place and the two-bitmap form are picked at random; both must match the one
          // in-place result of CRoaring.
          if (rng_() % 2) {
            ours.And(o);
          } else {
            ours = And(ours, o);
          }
          roaring_bitmap_and_inplace(theirs.r, t.r);
        } else {
          if (rng_() % 2) {
            ours.AndNot(o);
          } else {
            ours = AndNot(ours, o);
          }
          roaring_bitmap_andnot_inplace(theirs.r, t.r);
        }
        // After the operation the receiver may share containers with the argument, so a write
        // through a shared one would show up here.
        EXPECT_EQ(o.ToArray(), t.values()) << "the argument changed";
        break;
      }
      case 12: {
        const uint32_t v = rng_() % 2 ? value() : pick();
        EXPECT_EQ(ours.Rank(v), roaring_bitmap_rank(theirs.r, v)) << v;
        EXPECT_EQ(ours.Contains(v), roaring_bitmap_contains(theirs.r, v)) << v;
        const uint64_t card = ours.GetCardinality();
        // On an empty bitmap index 0 is asked for, and both sides must then report that nothing
        // was found.
        const uint32_t i = card ? uint32_t(rng_() % card) : 0;
        uint32_t theirValue = 0;
        const bool found = roaring_bitmap_select(theirs.r, i, &theirValue);
        auto s = ours.Select(i);
        EXPECT_EQ(bool(s), found);
        if (s && found) {
          EXPECT_EQ(*s, theirValue);
        }
        break;
      }
      case 13:
        ours.RunOptimize();
        roaring_bitmap_run_optimize(theirs.r);
        break;
    }
  }

  // A value likely present.
  uint32_t pick() {
    // Indexes for Select run from 0 to card - 1. The empty case has to leave first, since a
    // remainder by 0 is undefined.
    const uint64_t card = ours.GetCardinality();
    if (card == 0) return value();
    auto s = ours.Select(uint32_t(rng_() % card));
    return s ? *s : value();
  }

  Bitmap ours;
  CRoaring theirs;

 private:
  const Profile& p_;
  std::mt19937& rng_;
};

TEST(BitmapAgainstCRoaring, SeededSequences) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  const Profile profiles[] = {
      {"sparse", 40, 1500, 50, 30, 250},
      {"dense", 3, 1, 3000, 1500, 250},
      {"runny", 8, 9000, 60000, 5, 250},
      {"wide", 30, 1, 1500000, 20, 60},  // ranges over dozens of keys
  };
  for (const Profile& p : profiles) {
    // Every profile restarts from the same seed, and the choice of operation shares the generator
    // with the operands. One more or one fewer draw anywhere in Pair therefore changes the rest of
    // the sequence.
    std::mt19937 rng(99);
    Pair pair(p, rng);
    for (int step = 0; step < p.steps; ++step) {
      const int op = int(rng() % 14);
      pair.step(op);
      // These are ASSERTs so that the run ends at the first difference; later steps would only
      // build on bitmaps that already disagree. The cheap count is compared before the full value
      // lists.
      ASSERT_EQ(pair.ours.GetCardinality(), roaring_bitmap_get_cardinality(pair.theirs.r))
          << p.name << " step " << step << " op " << op;
      ASSERT_EQ(pair.ours.ToArray(), pair.theirs.values()) << p.name << " step " << step << " op " << op;
      ASSERT_EQ(invariantProblem(pair.ours), "") << p.name << " step " << step << " op " << op;
    }
  }
}

}  // namespace
}  // namespace vorn::roaring
