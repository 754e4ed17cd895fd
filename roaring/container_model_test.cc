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
  return {};
}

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
struct Expect {
  contype kind;
  From from;
  bool lazy = false;
};

// The result rules of the container operations, by the kinds of the
// operands, their sizes and the size of the result.
Expect expected(Op op, contype ka, contype kb, int64_t na, int64_t nb, int64_t card) {
  const contype byCard = card > arrayDefaultMaxSize ? bitmapContype : arrayContype;
  const int64_t m = na + nb;
  if (ka == arrayContype && kb == arrayContype) {
    switch (op) {
      case Op::Or: return {m > arrayDefaultMaxSize ? byCard : arrayContype, From::New};
      case Op::IOr:
      case Op::LazyIOr:
        if (m > arrayDefaultMaxSize) return {byCard, From::New};
        return {arrayContype, From::Receiver};
      case Op::LazyOr:
        if (m > arrayLazyLowerBound) return {bitmapContype, From::New, true};
        return {arrayContype, From::New};
      case Op::And:
      case Op::AndNot: return {arrayContype, From::New};
      case Op::IAnd:
      case Op::IAndNot: return {arrayContype, From::Receiver};
      case Op::Xor: return {m > arrayDefaultMaxSize ? byCard : arrayContype, From::New};
    }
  }
  if (ka == arrayContype && kb == bitmapContype) {
    switch (op) {
      case Op::Or:
      case Op::IOr: return {bitmapContype, From::New};
      case Op::LazyOr: return {bitmapContype, From::New, true};
      case Op::LazyIOr:
        if (card <= arrayDefaultMaxSize) return {arrayContype, From::Receiver};
        return {bitmapContype, From::New};
      case Op::And:
      case Op::AndNot: return {arrayContype, From::New};
      case Op::IAnd:
      case Op::IAndNot: return {arrayContype, From::Receiver};
      case Op::Xor: return {byCard, From::New};
    }
  }
  if (ka == bitmapContype && kb == arrayContype) {
    switch (op) {
      case Op::Or: return {bitmapContype, From::New};
      case Op::IOr: return {bitmapContype, From::Receiver};
      case Op::LazyOr: return {bitmapContype, From::New, true};
      case Op::LazyIOr: return {bitmapContype, From::Receiver, true};
      case Op::And:
      case Op::IAnd: return {arrayContype, From::New};
      case Op::AndNot:
      case Op::Xor: return {byCard, From::New};
      case Op::IAndNot: return {byCard, byCard == bitmapContype ? From::Receiver : From::New};
    }
  }
  if (ka == bitmapContype && kb == bitmapContype) {
    switch (op) {
      case Op::Or: return {bitmapContype, From::New};
      case Op::IOr: return {bitmapContype, From::Receiver};
      case Op::LazyOr: return {bitmapContype, From::New, true};
      case Op::LazyIOr: return {bitmapContype, From::Receiver, true};
      case Op::And:
      case Op::AndNot:
      case Op::Xor: return {byCard, From::New};
      case Op::IAnd:
      case Op::IAndNot: return {byCard, byCard == bitmapContype ? From::Receiver : From::New};
    }
  }
  ADD_FAILURE() << "no rule for " << kindName(ka) << " x " << kindName(kb);
  return {arrayContype, From::New};
}

ContainerRef make(contype kind, const Values& v) {
  if (kind == arrayContype) return arrayOf(v);
  return bitmapOf(v);
}

struct Shape {
  contype ka;
  size_t na;
  contype kb;
  size_t nb;
  size_t common;
};

// Sizes around the boundaries: 1024/1025 values in all (the lazy union),
// 4096/4097 (the array limit), and unions, intersections and differences
// that land on 4096, 4097, 65535 and 65536 values.
const Shape kShapes[] = {
    {arrayContype, 0, arrayContype, 0, 0},          {arrayContype, 0, arrayContype, 5, 0},
    {arrayContype, 5, arrayContype, 0, 0},          {arrayContype, 512, arrayContype, 512, 0},
    {arrayContype, 513, arrayContype, 512, 0},      {arrayContype, 600, arrayContype, 425, 300},
    {arrayContype, 600, arrayContype, 424, 0},      {arrayContype, 2048, arrayContype, 2048, 0},
    {arrayContype, 2048, arrayContype, 2049, 0},    {arrayContype, 2049, arrayContype, 2048, 1},
    {arrayContype, 3000, arrayContype, 3000, 2000}, {arrayContype, 4096, arrayContype, 4096, 4096},
    {arrayContype, 4096, arrayContype, 1, 0},       {arrayContype, 1, arrayContype, 4096, 1},
    {arrayContype, 10, bitmapContype, 5000, 5},     {arrayContype, 4096, bitmapContype, 4097, 0},
    {arrayContype, 4096, bitmapContype, 4097, 4096}, {arrayContype, 1, bitmapContype, 65535, 0},
    {arrayContype, 0, bitmapContype, 4097, 0},      {bitmapContype, 4097, arrayContype, 1, 1},
    {bitmapContype, 4097, arrayContype, 1, 0},      {bitmapContype, 65535, arrayContype, 1, 0},
    {bitmapContype, 5000, arrayContype, 4096, 2000}, {bitmapContype, 4097, arrayContype, 0, 0},
    {bitmapContype, 65536, arrayContype, 100, 100}, {bitmapContype, 4097, bitmapContype, 4097, 4097},
    {bitmapContype, 4097, bitmapContype, 4097, 1},  {bitmapContype, 8000, bitmapContype, 8000, 4097},
    {bitmapContype, 8000, bitmapContype, 8000, 4096}, {bitmapContype, 65535, bitmapContype, 65535, 65534},
    {bitmapContype, 32768, bitmapContype, 32768, 0}, {bitmapContype, 65536, bitmapContype, 65536, 65536},
};

void checkPair(const Shape& s, const Values& va, const Values& vb) {
  const Bits ra = bitsOf(va), rb = bitsOf(vb);
  for (Op op : kOps) {
    SCOPED_TRACE(std::string(kindName(s.ka)) + " " + std::to_string(s.na) + " " + opName(op) + " " +
                 kindName(s.kb) + " " + std::to_string(s.nb) + " sharing " + std::to_string(s.common));
    ContainerRef a = make(s.ka, va), b = make(s.kb, vb);
    const Bits want = reference(op, ra, rb);
    ContainerRef r = apply(op, *a, *b);
    ASSERT_TRUE(r);
    const Expect e = expected(op, s.ka, s.kb, int64_t(va.size()), int64_t(vb.size()), int64_t(want.count()));
    EXPECT_TRUE(bitsOf(*r) == want) << "values differ";
    EXPECT_EQ(kindName(r->containerType()), std::string(kindName(e.kind)));
    EXPECT_EQ(r->getCardinality(), e.lazy ? invalidCardinality : int64_t(want.count()));
    if (e.from == From::Receiver) {
      EXPECT_EQ(r.get(), a.get()) << "the receiver should come back";
    } else {
      EXPECT_NE(r.get(), a.get()) << "a new container should come back";
      EXPECT_NE(r.get(), b.get());
    }
    EXPECT_TRUE(bitsOf(*b) == rb) << "the argument changed";
    EXPECT_EQ(b->getCardinality(), int64_t(vb.size()));
    if (!inPlace(op)) {
      EXPECT_TRUE(bitsOf(*a) == ra) << "the receiver changed";
      EXPECT_EQ(a->getCardinality(), int64_t(va.size()));
    }
  }
  ContainerRef a = make(s.ka, va), b = make(s.kb, vb);
  EXPECT_EQ(a->orCardinality(*b), int64_t((ra | rb).count()));
  EXPECT_EQ(a->andCardinality(*b), int64_t((ra & rb).count()));
  EXPECT_EQ(a->intersects(*b), (ra & rb).any());
  EXPECT_EQ(a->equals(*b), ra == rb);
  EXPECT_TRUE(bitsOf(*a) == ra);
  EXPECT_TRUE(bitsOf(*b) == rb);
}

TEST(ContainerModel, BinaryOperationsOnEveryPairOfKinds) {
  std::mt19937 rng(2024);
  for (const Shape& s : kShapes) {
    for (int round = 0; round < 2; ++round) {
      auto [va, vb] = randomPair(rng, s.na, s.nb, s.common);
      checkPair(s, va, vb);
    }
  }
}

TEST(ContainerModel, EqualsAcrossKinds) {
  std::mt19937 rng(8);
  for (size_t n : {0, 1, 2, 100, 4097, 65536}) {
    const Values v = randomValues(rng, n);
    for (contype ka : {arrayContype, bitmapContype}) {
      for (contype kb : {arrayContype, bitmapContype}) {
        EXPECT_TRUE(make(ka, v)->equals(*make(kb, v))) << n;
        if (n > 0) {
          Values w = v;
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
