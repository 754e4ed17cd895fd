// The in-place unions of a run container (with a run, an array and a bitmap
// container): checked against the value-at-a-time form, kept here as the
// reference, and against CRoaring on the same sets. The result is the
// receiver itself, its serialized bytes and count cache are those of the
// reference, and the operand is left as it was.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <roaring/roaring.h>

#include "pkg/bufio/bufio.h"
#include "roaring/bitmap.h"
#include "roaring/bitmap_testing.h"
#include "roaring/container_testing.h"

namespace vorn::roaring {
namespace {

using namespace testing;

// The reference: every value of the operand added with Add, ascending.
void addEachValue(runContainer16& rc, const container& other) {
  for (uint16_t v : valuesOf(other)) rc.Add(v);
}

std::string bytesOf(const container& c) {
  bufio::StringSink sink;
  EXPECT_TRUE(c.writeTo(sink).has_value());
  return sink.data;
}

ContainerRef make(contype kind, const Values& v) {
  if (kind == arrayContype) return arrayOf(v);
  if (kind == bitmapContype) return bitmapOf(v);
  return runOf(v);
}

Values range(int64_t first, int64_t last) {
  Values v;
  for (int64_t x = first; x <= last; ++x) v.push_back(uint16_t(x));
  return v;
}

Values join(std::initializer_list<Values> parts) {
  Values v;
  for (const Values& p : parts) v.insert(v.end(), p.begin(), p.end());
  return sorted(v);
}

struct Named {
  std::string name;
  Values v;
};

// Around the runs [10, 20] and [30, 40]: operands that touch them on either
// side, fill the gap between them exactly, overlap, nest and cover them;
// runs at 0 and 65535; the empty and the full set; runny and random sets.
std::vector<Named> sets() {
  std::mt19937 rng(91);
  Values allButOne = range(0, 65535);
  allButOne.erase(allButOne.begin() + 777);
  Values everyOther;
  for (int64_t x = 0; x < 8192; x += 2) everyOther.push_back(uint16_t(x));
  return {
      {"empty", {}},
      {"full", range(0, 65535)},
      {"all but 777", allButOne},
      {"0", {0}},
      {"65535", {65535}},
      {"both ends", join({range(0, 9), range(65526, 65535)})},
      {"[10,20] [30,40]", join({range(10, 20), range(30, 40)})},
      {"touching left", range(5, 9)},
      {"touching right", range(21, 25)},
      {"filling the gap", range(21, 29)},
      {"overlapping", range(15, 35)},
      {"nested", range(12, 14)},
      {"covering", range(0, 100)},
      {"every other below 8192", everyOther},
      {"odd below 100", [] {
         Values v;
         for (int64_t x = 1; x < 100; x += 2) v.push_back(uint16_t(x));
         return v;
       }()},
      {"runny short", runnyValues(rng, 300, 5, 5)},
      {"runny long", runnyValues(rng, 40, 3000, 200)},
      {"runny to the end", join({runnyValues(rng, 200, 100, 100), range(60000, 65535)})},
      {"random 3000", randomValues(rng, 3000)},
      {"random 40000", randomValues(rng, 40000)},
  };
}

// The kinds the operand is tried in: an array while it has at most 4096
// values, a bitmap and a run container always.
std::vector<contype> operandKinds(const Values& v) {
  std::vector<contype> k{bitmapContype, run16Contype};
  if (v.size() <= size_t(arrayDefaultMaxSize)) k.push_back(arrayContype);
  return k;
}

const char* kindName(contype k) {
  return k == arrayContype ? "array" : k == bitmapContype ? "bitmap" : "run";
}

// A set with its operands of each kind, made once and checked unchanged at
// the end.
struct Operands {
  const Named* set;
  Bits bits;
  std::vector<std::pair<contype, ContainerRef>> byKind;
};

TEST(RunContainerInPlaceUnion, SameRunsAndCountAsValueAtATime) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  const std::vector<Named> all = sets();
  std::vector<Operands> operands;
  for (const Named& b : all) {
    Operands o{&b, bitsOf(b.v), {}};
    for (contype kb : operandKinds(b.v)) o.byKind.emplace_back(kb, make(kb, b.v));
    operands.push_back(std::move(o));
  }
  for (const Named& a : all) {
    const Ref<runContainer16> a0 = runOf(a.v);
    for (const Operands& b : operands) {
      // The count cache exact, unknown (0) and unknown after a removal (-1).
      for (int64_t cache : {int64_t(a.v.size()), int64_t(0), int64_t(-1)}) {
        const Ref<runContainer16> want = a0->Clone();
        want->card.store(cache);
        addEachValue(*want, *b.byKind[0].second);
        const std::string wantBytes = bytesOf(*want);
        for (const auto& [kb, other] : b.byKind) {
          SCOPED_TRACE(a.name + " |= " + kindName(kb) + " " + b.set->name + ", cache " + std::to_string(cache));
          for (bool lazy : {false, true}) {
            const Ref<runContainer16> got = a0->Clone();
            got->card.store(cache);
            const ContainerRef r = lazy ? got->lazyIOR(*other) : got->ior(*other);
            ASSERT_EQ(r.get(), got.get()) << "the receiver should come back";
            EXPECT_EQ(bytesOf(*got), wantBytes);
            EXPECT_EQ(got->cachedCardinality(), want->cachedCardinality());
          }
        }
      }
    }
  }
  for (const Operands& b : operands) {
    for (const auto& [kb, other] : b.byKind) {
      EXPECT_TRUE(bitsOf(*other) == b.bits) << "the operand changed: " << kindName(kb) << " " << b.set->name;
      EXPECT_EQ(other->getCardinality(), int64_t(b.set->v.size()));
    }
  }
}

TEST(RunContainerInPlaceUnion, WithItself) {
  const Ref<runContainer16> a = runOf(join({range(0, 9), range(20, 29), range(65530, 65535)}));
  const std::string before = bytesOf(*a);
  EXPECT_EQ(a->inplaceUnion(*a).get(), a.get());
  EXPECT_EQ(bytesOf(*a), before);
  EXPECT_EQ(a->cachedCardinality(), 26);
}

TEST(RunContainerInPlaceUnion, ResultsAsFewRunsAsTheUnionNeeds) {
  // The runs that the operand joins are replaced in one piece; runs before
  // and after stay as they are.
  const Ref<runContainer16> a = runOf(join({range(0, 1), range(10, 20), range(30, 40), range(50, 60), range(70, 71)}));
  a->ior(*runOf(join({range(21, 29), range(45, 49), range(62, 62)})));
  EXPECT_EQ(a->String(), "runContainer16{0:[0, 1], 1:[10, 40], 2:[45, 60], 3:[62, 62], 4:[70, 71], }");
  EXPECT_EQ(a->cachedCardinality(), 2 + 31 + 16 + 1 + 2);
}

struct CRoaring {
  roaring_bitmap_t* r;
  explicit CRoaring(roaring_bitmap_t* p) : r(p) {}
  explicit CRoaring(const std::vector<uint32_t>& v) : r(roaring_bitmap_create()) {
    roaring_bitmap_add_many(r, v.size(), v.data());
    roaring_bitmap_run_optimize(r);
  }
  CRoaring(const CRoaring&) = delete;
  CRoaring& operator=(const CRoaring&) = delete;
  ~CRoaring() { roaring_bitmap_free(r); }
  std::string bytes() const {
    std::string s(roaring_bitmap_portable_size_in_bytes(r), '\0');
    roaring_bitmap_portable_serialize(r, s.data());
    return s;
  }
};

// The values of a set at keys 0 and 3, so that the union meets runs in two
// containers.
std::vector<uint32_t> atTwoKeys(const Values& v) {
  std::vector<uint32_t> out;
  for (uint32_t key : {0u, 3u}) {
    for (uint16_t x : v) out.push_back(key << 16 | x);
  }
  return out;
}

// A bitmap holding c at keys 0 and 3.
Bitmap bitmapAtTwoKeys(const ContainerRef& c) {
  Bitmap b;
  b.highlowcontainer.appendContainer(0, c->clone(), false);
  b.highlowcontainer.appendContainer(3, c->clone(), false);
  return b;
}

// Bitmap::Or with a run container as the receiver at each key: the receiver
// read from CRoaring's bytes without copying (a run container where CRoaring
// wrote one, else made a run container here), the operand of each kind. The
// bytes we write are read back by CRoaring and equal its own in-place union.
TEST(RunContainerInPlaceUnion, BitmapOrAgainstCRoaring) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  const std::vector<Named> all = sets();
  for (const Named& a : all) {
    if (a.v.empty()) continue;  // a bitmap keeps no empty container
    const CRoaring theirsA(atTwoKeys(a.v));
    const auto bytesA = std::make_shared<const std::string>(theirsA.bytes());
    for (const Named& b : all) {
      if (b.v.empty()) continue;
      const CRoaring theirsB(atTwoKeys(b.v));
      // CRoaring's in-place union of the same sets.
      CRoaring want(roaring_bitmap_copy(theirsA.r));
      roaring_bitmap_or_inplace(want.r, theirsB.r);
      for (contype kb : operandKinds(b.v)) {
        SCOPED_TRACE(a.name + " |= " + kindName(kb) + " " + b.name);
        Bitmap ours;
        ASSERT_TRUE(ours.FromBuffer({reinterpret_cast<const uint8_t*>(bytesA->data()), bytesA->size()}, bytesA));
        for (int64_t i = 0; i < ours.highlowcontainer.size(); ++i) {
          if (ours.highlowcontainer.getContainerAtIndex(i)->containerType() != run16Contype) {
            ours.highlowcontainer.setContainerAtIndex(i, runOf(a.v));
          }
        }
        ours.Or(bitmapAtTwoKeys(make(kb, b.v)));
        EXPECT_EQ(invariantProblem(ours), "");
        auto out = ours.ToBytes();
        ASSERT_TRUE(out);
        const CRoaring read(roaring_bitmap_portable_deserialize_safe(out->data(), out->size()));
        ASSERT_NE(read.r, nullptr);
        EXPECT_TRUE(roaring_bitmap_equals(read.r, want.r));
      }
    }
  }
}

}  // namespace
}  // namespace vorn::roaring
