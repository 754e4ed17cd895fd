// Every binary container operation on seeded pairs of every kind, checked
// against a bitset: the values, the result's kind, whether the receiver or a
// new container came back, the argument (and for operations not in place the
// receiver) unchanged, and the count (-1 after a lazy union).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "roaring/container_testing.h"

namespace vorn::roaring {
namespace {

using namespace testing;

enum class Op { Or, IOr, LazyOr, LazyIOr, And, IAnd, AndNot, IAndNot, Xor };
// checkPair runs only what is listed here, so a new Op needs an entry as well as cases in opName,
// apply, reference and expected, and in inPlace when it changes its receiver.
constexpr Op kOps[] = {Op::Or, Op::IOr, Op::LazyOr, Op::LazyIOr, Op::And, Op::IAnd, Op::AndNot, Op::IAndNot, Op::Xor};

const char* opName(Op op) {
  switch (op) {
    case Op::Or: return "or";
    case Op::IOr: return "ior";
    case Op::LazyOr: return "lazyOR";
    case Op::LazyIOr: return "lazyIOR";
    case Op::And: return "and";
    case Op::IAnd: return "iand";
    case Op::AndNot: return "andNot";
    case Op::IAndNot: return "iandNot";
    case Op::Xor: return "xor";
  }
  return "?";
}

const char* kindName(contype k) {
  switch (k) {
    case arrayContype: return "array";
    case bitmapContype: return "bitmap";
    case run16Contype: return "run";
  }
  return "?";
}

ContainerRef apply(Op op, container& a, const container& b) {
  switch (op) {
    case Op::Or: return a.or_(b);
    case Op::IOr: return a.ior(b);
    case Op::LazyOr: return a.lazyOR(b);
    case Op::LazyIOr: return a.lazyIOR(b);
    case Op::And: return a.and_(b);
    case Op::IAnd: return a.iand(b);
    case Op::AndNot: return a.andNot(b);
    case Op::IAndNot: return a.iandNot(b);
    case Op::Xor: return a.xor_(b);
  }
  // An op without a case yields a null handle, which the ASSERT_TRUE in checkPair turns into a
  // failure before anything dereferences it.
  return {};
}

// In-place and lazy variants share the plain operation's answer: they may differ in which
// container comes back and in its count, not in the values.
Bits reference(Op op, const Bits& a, const Bits& b) {
  switch (op) {
    case Op::Or:
    case Op::IOr:
    case Op::LazyOr:
    case Op::LazyIOr: return a | b;
    case Op::And:
    case Op::IAnd: return a & b;
    case Op::AndNot:
    case Op::IAndNot: return andNot(a, b);
    case Op::Xor: return a ^ b;
  }
  return {};
}

bool inPlace(Op op) { return op == Op::IOr || op == Op::LazyIOr || op == Op::IAnd || op == Op::IAndNot; }

enum class From { Receiver, New };
// lazy means that getCardinality must answer -1 although the values themselves are already
// complete.
struct Expect {
  contype kind;
  From from;
  bool lazy = false;
};


// The result rules of the container operations, by the kinds of the
// operands, their sizes (a run operand of 65536 values is full), and the
// size of the result.
Expect expected(Op op, contype ka, contype kb, int64_t na, int64_t nb, int64_t card) {
  constexpr contype A = arrayContype, B = bitmapContype, R = run16Contype;
  // Values within a container are distinct 16-bit numbers, so a size of 65536 alone proves that
  // the run operand is full.
  const bool aFull = ka == R && na == maxCapacity;
  const bool bFull = kb == R && nb == maxCapacity;
  const bool full = card == maxCapacity;
  // The limit is inclusive for arrays: 4096 values give an array, 4097 a bitmap.
  const contype byCard = card > arrayDefaultMaxSize ? B : A;
  // A result computed in a bitmap container, which becomes the full run
  // container when every value is set.
  const contype byCardOrRun = full ? R : byCard;
  // The sizes added without subtracting shared values, so it can exceed the union. With 3000 and
  // 3000 values sharing 2000, m is 6000 while the union holds 4000.
  const int64_t m = na + nb;
  const bool isOr = op == Op::Or || op == Op::LazyOr;
  const bool isIOr = op == Op::IOr || op == Op::LazyIOr;
  if (ka == A) {
    if (kb == A) {
      switch (op) {
        case Op::Or: return {m > arrayDefaultMaxSize ? byCard : A, From::New};
        case Op::IOr:
        case Op::LazyIOr:
          // m decides whether the receiver survives, and card only decides the kind. With 2049 and
          // 2048 values sharing one, m is 4097, so a new container is due even though the 4096
          // resulting values form an array again.
          if (m > arrayDefaultMaxSize) return {byCard, From::New};
          return {A, From::Receiver};
        case Op::LazyOr:
          // The lower lazy limit also applies to m: 600 and 425 values sharing 300 add up to 1025,
          // so a bitmap with count -1 is expected for a union of only 725 values. 512 and 512 stop
          // at 1024 and stay an array.
          if (m > arrayLazyLowerBound) return {B, From::New, true};
          return {A, From::New};
        case Op::And:
        case Op::AndNot: return {A, From::New};
        case Op::IAnd:
        case Op::IAndNot: return {A, From::Receiver};
        case Op::Xor: return {m > arrayDefaultMaxSize ? byCard : A, From::New};
      }
    }
    if (kb == B) {
      switch (op) {
        case Op::Or:
        // Filling the key does not lead to a run container here: one value joined with the 65535
        // others is still expected as a bitmap, unlike the lazyIOR case below.
        case Op::IOr: return {B, From::New};
        case Op::LazyOr: return {B, From::New, true};
        case Op::LazyIOr:
          if (card <= arrayDefaultMaxSize) return {A, From::Receiver};
          return {byCardOrRun, From::New};
        case Op::And:
        case Op::AndNot: return {A, From::New};
        case Op::IAnd:
        case Op::IAndNot: return {A, From::Receiver};
        case Op::Xor: return {byCard, From::New};
      }
    }
    switch (op) {  // a run argument
      case Op::Or:
      case Op::LazyOr:
        if (bFull) return {R, From::New};
        return {byCardOrRun, From::New};
      case Op::IOr:
      case Op::LazyIOr:
        if (bFull) return {R, From::New};
        if (card <= arrayDefaultMaxSize) return {A, From::Receiver};
        return {byCardOrRun, From::New};
      case Op::And:
      case Op::AndNot: return {A, From::New};
      // Intersecting with a full run changes nothing, so the receiver itself comes back; for other
      // runs a new array is expected.
      case Op::IAnd: return {A, bFull ? From::Receiver : From::New};
      case Op::IAndNot: return {A, From::Receiver};
      case Op::Xor: return {byCardOrRun, From::New};
    }
  }
  if (ka == B) {
    if (kb == A) {
      switch (op) {
        case Op::Or: return {B, From::New};
        // A bitmap receiver is kept until the union fills the key; then a new full run container
        // replaces it, as with 65535 values plus the missing one.
        case Op::IOr: return full ? Expect{R, From::New} : Expect{B, From::Receiver};
        case Op::LazyOr: return {B, From::New, true};
        case Op::LazyIOr: return {B, From::Receiver, true};
        case Op::And:
        case Op::IAnd: return {A, From::New};
        case Op::AndNot:
        case Op::Xor: return {byCard, From::New};
        // The receiver stays only while more than 4096 values remain. Taking one present value
        // from 4097 leaves 4096, which calls for a new array.
        case Op::IAndNot: return {byCard, byCard == B ? From::Receiver : From::New};
      }
    }
    if (kb == B) {
      switch (op) {
        case Op::Or: return {byCardOrRun, From::New};
        case Op::IOr: return full ? Expect{R, From::New} : Expect{B, From::Receiver};
        case Op::LazyOr: return {B, From::New, true};
        case Op::LazyIOr: return {B, From::Receiver, true};
        case Op::And:
        case Op::AndNot: return {byCard, From::New};
        case Op::Xor: return {byCardOrRun, From::New};
        case Op::IAnd:
        case Op::IAndNot: return {byCard, byCard == B ? From::Receiver : From::New};
      }
    }
    switch (op) {  // a run argument
      case Op::Or:
      case Op::LazyOr:
        if (bFull) return {R, From::New};
        return {byCardOrRun, From::New};
      case Op::IOr:
        if (bFull || full) return {R, From::New};
        return {B, From::Receiver};
      case Op::LazyIOr:
        if (bFull) return {R, From::New};
        // Only a full argument gives a run container here. A union that fills the key in another
        // way stays a bitmap with count -1, whereas the ior rule above also tests the result.
        return {B, From::Receiver, true};
      case Op::And:
        if (bFull) return {B, From::New};
        return {byCard, From::New};
      case Op::IAnd:
        // Even the in-place form answers with a new bitmap when the argument is full, although the
        // values equal the receiver's.
        if (bFull) return {B, From::New};
        return {byCard, byCard == B ? From::Receiver : From::New};
      case Op::AndNot: return {byCard, From::New};
      case Op::IAndNot: return {byCard, byCard == B ? From::Receiver : From::New};
      case Op::Xor: return {byCardOrRun, From::New};
    }
  }
  // A run receiver; the full one answers some operations at once.
  if (aFull) {
    // Everything intersected with the full set is the argument, so the result takes the argument's
    // kind but must be a separate container.
    if (op == Op::And || op == Op::IAnd) return {kb, From::New};
    if (isOr) return {R, From::New};
    if (isIOr) return {R, From::Receiver};
  }
  // Runs that are not full arrive here, and so do full ones for the xor and difference operations,
  // which the block above leaves alone.
  switch (op) {
    case Op::And:
      // Run results of two run operands are not converted by size, so even an empty intersection
      // is expected as a run container.
      if (kb == R) return {R, From::New};
      return {kb == A ? A : byCard, From::New};
    case Op::IAnd:
      if (kb == A) return {A, From::New};
      return {R, From::Receiver};
    case Op::Or:
    case Op::LazyOr:
      if (kb == R) return {R, From::New};
      return {byCardOrRun, From::New};
    case Op::IOr:
    // In-place unions keep the run receiver whatever the argument's kind, and their count stays
    // exact even for lazyIOR.
    case Op::LazyIOr: return {R, From::Receiver};
    case Op::Xor: return {byCardOrRun, From::New};
    case Op::AndNot:
      if (kb == R) return {R, From::New};
      return {byCard, From::New};
    case Op::IAndNot: return {R, From::Receiver};
  }
  // Reached only when no case matched the op. The failure is recorded without stopping the test,
  // and the returned value merely lets the caller go on.
  ADD_FAILURE() << "no rule for " << kindName(ka) << " x " << kindName(kb);
  return {A, From::New};
}

// Builds the requested kind without checking that it suits the size; EqualsAcrossKinds relies on
// this to get bitmaps of a few values and runs of none.
ContainerRef make(contype kind, const Values& v) {
  if (kind == arrayContype) return arrayOf(v);
  if (kind == bitmapContype) return bitmapOf(v);
  return runOf(v);
}

// The kinds a set may take: an array up to 4096 values, a bitmap above, and
// runs when it is not empty.
std::vector<contype> kindsFor(const Values& v) {
  std::vector<contype> k;
  k.push_back(v.size() <= size_t(arrayDefaultMaxSize) ? arrayContype : bitmapContype);
  if (!v.empty()) k.push_back(run16Contype);
  return k;
}

// Sizes (na, nb, common) around the boundaries: 1024/1025 values in all (the
// lazy union), 4096/4097 (the array limit), and results that land on 4096,
// 4097, 65535 and 65536 values.
struct Shape {
  size_t na, nb, common;
};
// The union has na + nb - common values and the intersection has common. So {8000, 8000, 4097} and
// {8000, 8000, 4096} put the intersection on either side of the array limit, and {4097, 1, 1} does
// the same for a difference.
const Shape kShapes[] = {
    {0, 0, 0},          {0, 5, 0},          {5, 0, 0},          {512, 512, 0},      {513, 512, 0},
    {600, 425, 300},    {600, 424, 0},      {2048, 2048, 0},    {2048, 2049, 0},    {2049, 2048, 1},
    {3000, 3000, 2000}, {4096, 4096, 4096}, {4096, 1, 0},       {1, 4096, 1},       {10, 5000, 5},
    {4096, 4097, 0},    {4096, 4097, 4096}, {1, 65535, 0},      {0, 4097, 0},       {4097, 1, 1},
    {4097, 1, 0},       {65535, 1, 0},      {5000, 4096, 2000}, {4097, 0, 0},       {65536, 100, 100},
    {4097, 4097, 4097}, {4097, 4097, 1},    {8000, 8000, 4097}, {8000, 8000, 4096}, {65535, 65535, 65534},
    {32768, 32768, 0},  {65536, 65536, 65536}, {100, 65536, 100}, {65536, 5000, 5000},
};

void checkPair(contype ka, contype kb, const Values& va, const Values& vb) {
  const Bits ra = bitsOf(va), rb = bitsOf(vb);
  // The operands are made once; the in-place operations work on copies of
  // the receiver, the others must leave both as they are.
  const ContainerRef a0 = make(ka, va), b = make(kb, vb);
  for (Op op : kOps) {
    SCOPED_TRACE(std::string(kindName(ka)) + " " + std::to_string(va.size()) + " " + opName(op) + " " +
                 kindName(kb) + " " + std::to_string(vb.size()) + " sharing " + std::to_string((ra & rb).count()));
    // Operations not in place get a0 itself, so a change to the receiver shows up in the a0 checks
    // below. For the others, a is the clone whose address the result is compared with.
    ContainerRef a = inPlace(op) ? a0->clone() : a0;
    const Bits want = reference(op, ra, rb);
    ContainerRef r = apply(op, *a, *b);
    ASSERT_TRUE(r);
    const Expect e = expected(op, ka, kb, int64_t(va.size()), int64_t(vb.size()), int64_t(want.count()));
    EXPECT_TRUE(bitsOf(*r) == want) << "values differ";
    // One side is made a std::string so that the texts are compared rather than two character
    // pointers.
    EXPECT_EQ(kindName(r->containerType()), std::string(kindName(e.kind)));
    EXPECT_EQ(r->getCardinality(), e.lazy ? invalidCardinality : int64_t(want.count()));
    // The addresses can be compared reliably because a and b still hold their containers, so a new
    // container cannot reuse either address.
    if (e.from == From::Receiver) {
      EXPECT_EQ(r.get(), a.get()) << "the receiver should come back";
    } else {
      EXPECT_NE(r.get(), a.get()) << "a new container should come back";
      EXPECT_NE(r.get(), b.get());
    }
    // Checked after each op because a0 and b serve the whole loop: a change would spoil the later
    // results, and here the trace still names the op responsible.
    EXPECT_TRUE(bitsOf(*b) == rb) << "the argument changed";
    EXPECT_EQ(b->getCardinality(), int64_t(vb.size()));
    EXPECT_TRUE(bitsOf(*a0) == ra) << "the receiver changed";
    EXPECT_EQ(a0->getCardinality(), int64_t(va.size()));
  }
  // These operations answer without building a container, so they are checked once per pair
  // against the bitsets.
  EXPECT_EQ(a0->orCardinality(*b), int64_t((ra | rb).count()));
  EXPECT_EQ(a0->andCardinality(*b), int64_t((ra & rb).count()));
  EXPECT_EQ(a0->intersects(*b), (ra & rb).any());
  EXPECT_EQ(a0->equals(*b), ra == rb);
  EXPECT_TRUE(bitsOf(*a0) == ra);
  EXPECT_TRUE(bitsOf(*b) == rb);
}

void checkAllKinds(const Values& va, const Values& vb) {
  // Up to four combinations per pair of sets; an empty set contributes only its array form.
  for (contype ka : kindsFor(va)) {
    for (contype kb : kindsFor(vb)) checkPair(ka, kb, va, vb);
  }
}

TEST(ContainerModel, BinaryOperationsOnEveryPairOfKinds) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  // The fixed seed makes a failure repeatable. One generator serves all the shapes, so inserting a
  // shape changes the sets drawn for those after it.
  std::mt19937 rng(2024);
  for (const Shape& s : kShapes) {
    auto [va, vb] = randomPair(rng, s.na, s.nb, s.common);
    checkAllKinds(va, vb);
  }
}

// Sets made of runs, so that run containers are the natural kind, with runs
// that overlap, touch and nest; results that fill a key; the full run
// container as either operand.
TEST(ContainerModel, BinaryOperationsOnRunnySets) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  std::mt19937 rng(77);
  const struct {
    size_t runs;
    int maxRun, maxGap;
  } shapes[] = {{1, 50, 1}, {5, 30, 20}, {40, 200, 300}, {300, 100, 100}, {2000, 3, 3}, {20, 4000, 50}};
  for (size_t i = 0; i < std::size(shapes); ++i) {
    // j starts at i, so each shape also meets a second, separately drawn set of its own shape. For
    // two different shapes, the earlier one is always the receiver.
    for (size_t j = i; j < std::size(shapes); ++j) {  // each pair of shapes once
      const auto &x = shapes[i], &y = shapes[j];
      checkAllKinds(runnyValues(rng, x.runs, x.maxRun, x.maxGap), runnyValues(rng, y.runs, y.maxRun, y.maxGap));
    }
  }
  Values all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = uint16_t(i);
  Values allButOne = all;
  // Position and value coincide in all, so this removes the value 777. Joining {777} to the
  // remaining 65535 values then fills the key exactly.
  allButOne.erase(allButOne.begin() + 777);
  checkAllKinds(allButOne, {777});
  checkAllKinds({777}, allButOne);
  // With 65536 values, all is tried both as a bitmap and as the full run container, first as
  // receiver and then as argument.
  checkAllKinds(all, runnyValues(rng, 50, 100, 100));
  checkAllKinds(runnyValues(rng, 50, 100, 100), all);
}

TEST(ContainerModel, EqualsAcrossKinds) {
  std::mt19937 rng(8);
  for (size_t n : {0, 1, 2, 100, 5000}) {
    const Values v = randomValues(rng, n);
    // All nine combinations are built directly instead of through kindsFor, so equality is also
    // tested on kinds that do not match the size.
    for (contype ka : {arrayContype, bitmapContype, run16Contype}) {
      for (contype kb : {arrayContype, bitmapContype, run16Contype}) {
        EXPECT_TRUE(make(ka, v)->equals(*make(kb, v))) << n;
        if (n > 0) {
          Values w = v;
          // Moves the last value by one, so {3, 9} becomes {3, 8}: a set that differs only at its
          // end, which a comparison stopping early would miss. A last value of 0 moves up to 1
          // instead.
          w.back() = uint16_t(w.back() == 0 ? 1 : w.back() - 1);
          if (sorted(w) != v) {
            EXPECT_FALSE(make(ka, v)->equals(*make(kb, sorted(w)))) << n;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorn::roaring
