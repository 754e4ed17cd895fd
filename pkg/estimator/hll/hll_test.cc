#include "pkg/estimator/hll/hll.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "pkg/binaryutil/binaryutil.h"

namespace vorn::hll {
namespace {

using Bytes = std::vector<uint8_t>;

Plus Make(uint8_t p, uint8_t pp = kDefaultSparsePrecision) {
  auto s = NewPlus(p, pp);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return std::move(*s);
}

Bytes Marshal(const Plus& s) {
  auto b = s.MarshalBinary();
  EXPECT_TRUE(b.has_value());
  return Bytes(b->begin(), b->end());
}

std::string Key(int i) { return "key-" + std::to_string(i); }

// Registers built straight from the dense rule (index = top p bits of the
// hash, rank = leading zeros after them + 1), independent of the sketch.
Bytes DenseRegisters(const std::vector<std::string>& keys, uint8_t p) {
  Bytes regs(size_t(1) << p, 0);
  for (const std::string& k : keys) {
    const uint64_t x = XXH64(k.data(), k.size(), 0);
    const size_t index = size_t(x >> (64 - p));
    const uint8_t rank = uint8_t(std::countl_zero((x << p) | (uint64_t(1) << (p - 1))) + 1);
    regs[index] = std::max(regs[index], rank);
  }
  return regs;
}

Bytes RegistersOf(const Plus& s) {
  Bytes b = Marshal(s);
  EXPECT_EQ(b[2], 0) << "not dense";
  return Bytes(b.begin() + 7, b.end());
}

TEST(Plus, NewChecksPrecisions) {
  for (int p : {3, 19, 0, 255}) {
    auto s = NewPlus(uint8_t(p));
    ASSERT_FALSE(s.has_value()) << p;
    EXPECT_EQ(s.error().message(), "precision must be between 4 and 18");
  }
  EXPECT_FALSE(NewPlus(14, 13).has_value());
  EXPECT_FALSE(NewPlus(14, 26).has_value());
  EXPECT_TRUE(NewPlus(14, 20).has_value());
  EXPECT_TRUE(NewPlus(4).has_value());
  EXPECT_TRUE(NewPlus(18).has_value());
}

TEST(Plus, NewSketchMarshalsTo19Bytes) {
  Plus s = Make(16);
  EXPECT_EQ(Marshal(s), (Bytes{2, 16, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_EQ(s.Bytes(), 112u + 65536u);
}

// Expected bytes come from an independent model of the code and list rules
// over the xxhsum-checked hashes of "a", "b" and "c"; "k474" has an odd code.
TEST(Plus, SparseFormIsPinned) {
  Plus s = Make(16);
  for (const char* k : {"b", "a", "c", "a"}) s.Add(k);
  Bytes before = Marshal(s);
  ASSERT_EQ(before.size(), 19u + 12u);
  EXPECT_EQ(before[6], 3);  // three values waiting in the temporary set
  std::set<uint32_t> tmp;
  for (size_t i = 7; i < 19; i += 4) tmp.insert(binaryutil::Uint32BE(&before[i]));
  EXPECT_EQ(tmp, (std::set<uint32_t>{0x01e114aa, 0x028f6b44, 0x03493b12}));

  EXPECT_EQ(s.Count(), 3u);  // merges the set into the list
  EXPECT_EQ(Marshal(s), (Bytes{0x02, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
                               0x03, 0x49, 0x3b, 0x12, 0x00, 0x00, 0x00, 0x0c, 0xaa, 0xa9, 0x84,
                               0x0f, 0x9a, 0xad, 0xb9, 0x05, 0xce, 0x9f, 0xe7, 0x05}));

  Plus o = Make(16);
  o.Add("a");
  o.Add("k474");
  o.Count();
  EXPECT_EQ(Marshal(o), (Bytes{0x02, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff,
                               0xf1, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09, 0x92, 0xf6, 0xa4, 0x1a, 0xf5,
                               0x89, 0x9f, 0xe5, 0x0f}));
}

TEST(Plus, CodesDecodeToDenseIndexAndRank) {
  for (auto [p, pp] : {std::pair<uint8_t, uint8_t>{16, 25}, {4, 25}, {14, 20}, {18, 18}}) {
    Plus s = Make(p, pp);
    for (int i = 0; i < 20000; ++i) {
      const std::string k = Key(i);
      const uint64_t x = XXH64(k.data(), k.size(), 0);
      auto [index, rank] = s.DecodeHash(s.EncodeHash(x));
      ASSERT_EQ(index, uint32_t(x >> (64 - p))) << k;
      ASSERT_EQ(rank, std::countl_zero((x << p) | (uint64_t(1) << (p - 1))) + 1) << k;
    }
  }
}

TEST(Plus, RepeatedValueCountsOne) {
  Plus s = Make(16);
  for (int i = 0; i < 1000; ++i) s.Add("same");
  EXPECT_EQ(s.Count(), 1u);
  EXPECT_TRUE(s.Sparse());
}

// With p = 16 the temporary set is merged when its 656th value arrives.
TEST(Plus, TemporarySetMergesAboveOnePercent) {
  Plus s = Make(16);
  for (int i = 0; i < 655; ++i) s.Add(Key(i));
  Bytes b = Marshal(s);
  EXPECT_EQ(binaryutil::Uint32BE(&b[3]), 655u);
  s.Add(Key(655));
  b = Marshal(s);
  EXPECT_EQ(binaryutil::Uint32BE(&b[3]), 0u);
  EXPECT_EQ(binaryutil::Uint32BE(&b[7]), 656u);  // list count
}

size_t ListSize(const Plus& s, const std::vector<std::string>& keys) {
  std::set<uint32_t> codes;
  for (const std::string& k : keys) codes.insert(s.EncodeHash(XXH64(k.data(), k.size(), 0)));
  size_t n = 0;
  uint32_t last = 0;
  for (uint32_t c : codes) {
    n += size_t(binaryutil::UvarintSize(c - last));
    last = c;
  }
  return n;
}

// The sketch turns dense in the Add whose merge makes the list longer than
// m bytes, and the registers it then holds are those of every key added.
TEST(Plus, TurnsDenseWhenListOutgrowsRegisters) {
  for (uint8_t p : {uint8_t(4), uint8_t(10)}) {
    Plus s = Make(p);
    const size_t m = size_t(1) << p;
    std::vector<std::string> keys;
    size_t lastSparseLen = 0;
    for (int i = 0; s.Sparse(); ++i) {
      ASSERT_LT(i, 100000);
      Bytes b = Marshal(s);
      lastSparseLen = binaryutil::Uint32BE(&b[3 + 4 + 4 * binaryutil::Uint32BE(&b[3]) + 8]);
      keys.push_back(Key(i));
      s.Add(keys.back());
    }
    EXPECT_LE(lastSparseLen, m);
    EXPECT_GT(ListSize(s, keys), m);
    EXPECT_EQ(RegistersOf(s), DenseRegisters(keys, p));
  }
}

TEST(Plus, RoundTrips) {
  // Sparse with values still in the temporary set.
  Plus s = Make(16);
  for (int i = 0; i < 1000; ++i) s.Add(Key(i));
  Bytes b = Marshal(s);
  Plus r = Make(4);
  ASSERT_FALSE(r.UnmarshalBinary(b));
  EXPECT_EQ(r.Precision(), 16);
  EXPECT_EQ(Marshal(r).size(), b.size());
  EXPECT_EQ(r.Count(), s.Count());  // both merge their temporary sets
  EXPECT_EQ(Marshal(r), Marshal(s));

  // Dense: the registers come back exactly.
  Plus d = Make(12);
  for (int i = 0; i < 20000; ++i) d.Add(Key(i));
  ASSERT_FALSE(d.Sparse());
  Bytes db = Marshal(d);
  ASSERT_FALSE(r.UnmarshalBinary(db));
  EXPECT_FALSE(r.Sparse());
  EXPECT_EQ(Marshal(r), db);
  EXPECT_EQ(r.Count(), d.Count());
}

class OtherSketch : public estimator::Sketch {
 public:
  void Add(std::string_view) override {}
  size_t Bytes() const override { return 0; }
  std::unique_ptr<estimator::Sketch> Clone() const override { return std::make_unique<OtherSketch>(); }
  uint64_t Count() override { return 0; }
  Result<std::string> MarshalBinary() const override { return std::string(); }
  Error Merge(const estimator::Sketch*) override { return Error(); }
  Error UnmarshalBinary(std::span<const uint8_t>) override { return Error(); }
};

TEST(Plus, MergeRules) {
  Plus a = Make(14);
  Plus b = Make(14);
  std::vector<std::string> ka, kb;
  for (int i = 0; i < 50; ++i) ka.push_back(Key(i));
  for (int i = 30; i < 90; ++i) kb.push_back(Key(i));
  for (auto& k : ka) a.Add(k);
  for (auto& k : kb) b.Add(k);

  EXPECT_FALSE(a.Merge(nullptr));
  EXPECT_TRUE(a.Sparse());

  // A sparse sketch merged in is unchanged; the receiver becomes dense.
  Bytes bBefore = Marshal(b);
  ASSERT_FALSE(a.Merge(&b));
  EXPECT_EQ(Marshal(b), bBefore);
  EXPECT_FALSE(a.Sparse());
  std::vector<std::string> all = ka;
  all.insert(all.end(), kb.begin(), kb.end());
  EXPECT_EQ(RegistersOf(a), DenseRegisters(all, 14));

  // Dense into dense takes the larger register; a sketch built with another
  // sparse precision decodes its own codes.
  Plus c = Make(14, 20);
  std::vector<std::string> kc;
  for (int i = 1000; i < 30000; ++i) kc.push_back(Key(i));
  for (auto& k : kc) c.Add(k);
  ASSERT_FALSE(c.Sparse());
  ASSERT_FALSE(a.Merge(&c));
  all.insert(all.end(), kc.begin(), kc.end());
  EXPECT_EQ(RegistersOf(a), DenseRegisters(all, 14));

  Plus other = Make(15);
  EXPECT_EQ(a.Merge(&other).message(), "precisions must be equal");
  OtherSketch wrong;
  EXPECT_EQ(a.Merge(&wrong).message(), "wrong type for merging: vorn::hll::(anonymous namespace)::OtherSketch");

  // Merging into itself keeps the registers.
  Bytes self = RegistersOf(a);
  ASSERT_FALSE(a.Merge(&a));
  EXPECT_EQ(RegistersOf(a), self);
}

TEST(Plus, CloneIsDeep) {
  Plus s = Make(16);
  s.Add("x");
  auto c = s.Clone();
  c->Add("y");
  EXPECT_EQ(s.Count(), 1u);
  EXPECT_EQ(c->Count(), 2u);
}

// 10^6 distinct keys: the estimate lies within three standard errors.
TEST(Plus, EstimateWithinThreeStandardErrors) {
  constexpr int kN = 1000000;
  for (auto [p, pp] : {std::pair<uint8_t, uint8_t>{16, 25}, {14, 20}}) {
    Plus s = Make(p, pp);
    for (int i = 0; i < kN; ++i) s.Add(Key(i));
    const double bound = 3 * 1.04 / std::sqrt(double(1u << p));
    const double err = std::abs(double(s.Count()) - kN) / kN;
    EXPECT_LT(err, bound) << "p=" << int(p) << " pp=" << int(pp) << " count=" << s.Count();
  }
}

Bytes DenseForm(uint8_t p, const Bytes& regs) {
  std::string out = {2, char(p), 0};
  binaryutil::AppendUint32BE(&out, uint32_t(regs.size()));
  out.append(regs.begin(), regs.end());
  return Bytes(out.begin(), out.end());
}

// Dense estimates computed by an independent model of the formula: the bias
// constants of m = 16, 32, 64 and the general one, and the zero-register
// correction with registers up to 40.
TEST(Plus, DenseEstimateIsPinned) {
  struct Case {
    uint8_t p;
    Bytes regs;
    uint64_t want;
  };
  Bytes mixed(65536);
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = uint8_t(i % 41);
  Bytes fewSet(1024, 0);
  std::fill(fewSet.begin() + 1000, fewSet.end(), 3);
  const Case cases[] = {
      {4, Bytes(16, 1), 22},   {5, Bytes(32, 1), 45}, {6, Bytes(64, 1), 91},
      {7, Bytes(128, 1), 183}, {16, mixed, 1033115},  {10, fewSet, 21},
      {10, Bytes(1024, 0), 0},
  };
  for (const Case& c : cases) {
    Plus s = Make(16);
    ASSERT_FALSE(s.UnmarshalBinary(DenseForm(c.p, c.regs)));
    EXPECT_EQ(s.Count(), c.want) << int(c.p);
  }
}

// Small sets stay sparse and are counted almost exactly.
TEST(Plus, SparseEstimateOfSmallSets) {
  Plus s = Make(14, 20);
  for (int i = 0; i < 100; ++i) s.Add(Key(i));
  EXPECT_TRUE(s.Sparse());
  EXPECT_EQ(s.Count(), 100u);
}

Bytes Sparse(uint32_t n, std::vector<uint32_t> tmp, uint32_t count, uint32_t last, Bytes list) {
  std::string out = {2, 16, 1};
  binaryutil::AppendUint32BE(&out, n);
  for (uint32_t v : tmp) binaryutil::AppendUint32BE(&out, v);
  binaryutil::AppendUint32BE(&out, count);
  binaryutil::AppendUint32BE(&out, last);
  binaryutil::AppendUint32BE(&out, uint32_t(list.size()));
  out.append(list.begin(), list.end());
  return Bytes(out.begin(), out.end());
}

TEST(Plus, UnmarshalRefusesDamagedData) {
  Plus s = Make(16);
  auto shortErr = s.UnmarshalBinary(Bytes{2, 16, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(shortErr.message(), "provided buffer [2 16 1 0 0 0 0 0 0 0 0] too short for initializing HLL sketch");
  EXPECT_EQ(s.UnmarshalBinary(Bytes{2, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}).message(),
            "precision must be between 4 and 18");

  // Every truncation of a valid sparse and a valid dense form fails.
  Plus full = Make(8);  // merges on every third value
  for (int i = 0; i < 4; ++i) full.Add(Key(i));
  Bytes sparse = Marshal(full);
  ASSERT_EQ(binaryutil::Uint32BE(&sparse[3]), 1u);
  Plus dense = Make(4);
  for (int i = 0; i < 100; ++i) dense.Add(Key(i));
  ASSERT_FALSE(dense.Sparse());
  Bytes denseBytes = Marshal(dense);
  for (const Bytes& good : {sparse, denseBytes}) {
    for (size_t n = 0; n < good.size(); ++n) {
      Plus t = Make(16);
      EXPECT_TRUE(t.UnmarshalBinary(std::span(good.data(), n))) << n;
      EXPECT_EQ(Marshal(t), Marshal(Make(16))) << "a failed read changed the sketch";
    }
  }

  const Bytes forged[] = {
      Sparse(0xFFFFFFFF, {1, 2}, 0, 0, {}),  // temporary set past the end
      Sparse(0, {}, 1, 5, {0x85}),           // list ends inside a value
      Sparse(0, {}, 3, 5, {0x05}),           // count larger than the list
      Sparse(0, {}, 0, 5, {0x05}),           // count smaller than the list
      Bytes{2, 16, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},  // L past the end
      Bytes{2, 4, 0, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 17 registers for p 4
      Bytes{2, 4, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0},  // registers cut short
  };
  for (const Bytes& f : forged) {
    Plus t = Make(16);
    Error err = t.UnmarshalBinary(f);
    EXPECT_TRUE(err) << testing::PrintToString(f);
  }
  Plus t = Make(16);
  EXPECT_EQ(t.UnmarshalBinary(forged[0]).message(),
            "HLL sketch: temporary set of 4294967295 values at offset 7 runs past the end of the 27-byte buffer");
}

// Forged counts and registers give clamped estimates, never undefined
// conversions.
TEST(Plus, ForgedEstimatesAreClamped) {
  // A list count equal to 2^25 makes linear counting infinite; one above it
  // makes the logarithm negative.
  Bytes ones(33554432, 0x01);
  Plus t = Make(16);
  ASSERT_FALSE(t.UnmarshalBinary(Sparse(0, {}, 33554432, 33554432, ones)));
  EXPECT_EQ(t.Count(), UINT64_MAX);
  ones.push_back(0x01);
  ASSERT_FALSE(t.UnmarshalBinary(Sparse(0, {}, 33554433, 33554433, ones)));
  EXPECT_EQ(t.Count(), 0u);

  ASSERT_FALSE(t.UnmarshalBinary(DenseForm(4, Bytes(16, 0xFF))));
  EXPECT_GT(t.Count(), 0u);  // huge, but a number

}

}  // namespace
}  // namespace vorn::hll
