// Helpers of the container tests: containers of a chosen kind built from
// values, their values read back, and a container of no known kind.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <random>
#include <vector>

#include "pkg/testutil/sanitizer.h"
#include "roaring/array_container.h"
#include "roaring/bitmap_container.h"
#include "roaring/container.h"
#include "roaring/run_container.h"

namespace vorn::roaring::testing {

using Values = std::vector<uint16_t>;

// A set of 16-bit values as 1024 words: the reference the containers are
// checked against.
class Bits {
 public:
  bool operator[](size_t i) const { return (w_[i / 64] >> (i % 64)) & 1; }
  void set(size_t i) { w_[i / 64] |= uint64_t(1) << (i % 64); }
  void flip(size_t i) { w_[i / 64] ^= uint64_t(1) << (i % 64); }
  size_t count() const {
    size_t n = 0;
    for (uint64_t x : w_) n += size_t(std::popcount(x));
    return n;
  }
  bool any() const { return count() > 0; }
  size_t size() const { return 65536; }
  uint64_t* words() { return w_.data(); }
  friend bool operator==(const Bits&, const Bits&) = default;
  template <typename F>
  friend Bits combine(const Bits& a, const Bits& b, F f) {
    Bits r;
    for (size_t i = 0; i < a.w_.size(); ++i) r.w_[i] = f(a.w_[i], b.w_[i]);
    return r;
  }
  friend Bits operator|(const Bits& a, const Bits& b) { return combine(a, b, [](uint64_t x, uint64_t y) { return x | y; }); }
  friend Bits operator&(const Bits& a, const Bits& b) { return combine(a, b, [](uint64_t x, uint64_t y) { return x & y; }); }
  friend Bits operator^(const Bits& a, const Bits& b) { return combine(a, b, [](uint64_t x, uint64_t y) { return x ^ y; }); }
  friend Bits andNot(const Bits& a, const Bits& b) { return combine(a, b, [](uint64_t x, uint64_t y) { return x & ~y; }); }

 private:
  std::array<uint64_t, 1024> w_{};
};

inline Values sorted(Values v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

inline Ref<arrayContainer> arrayOf(const Values& values) {
  const Values v = sorted(values);
  auto ac = newArrayContainerSize(int64_t(v.size()));
  std::copy(v.begin(), v.end(), ac->content.data());
  return ac;
}

inline Ref<bitmapContainer> bitmapOf(const Values& values) {
  auto bc = newBitmapContainer();
  uint64_t* w = bc->bitmap.data();
  for (uint16_t x : values) w[x / 64] |= uint64_t(1) << (x % 64);
  bc->cardinality = bc->computeCardinality();
  return bc;
}

inline Ref<runContainer16> runOf(const Values& values) { return newRunContainer16FromArray(*arrayOf(values)); }

// n values in runs of 1 to maxRun values with gaps of 1 to maxGap, from a
// random start.
inline Values runnyValues(std::mt19937& rng, size_t runs, int maxRun, int maxGap) {
  Values v;
  int64_t x = rng() % 2000;
  for (size_t r = 0; r < runs && x < 65536; ++r) {
    const int64_t len = 1 + rng() % maxRun;
    for (int64_t i = 0; i < len && x < 65536; ++i) v.push_back(uint16_t(x++));
    x += 1 + rng() % maxGap;
  }
  return v;
}

// The values by walking the container (valid also while a lazily built
// bitmap container's count is -1).
inline Values valuesOf(const container& c) {
  Values out;
  auto it = c.getShortIterator();
  while (it->hasNext()) out.push_back(it->next());
  return out;
}

inline Bits bitsOf(const Values& v) {
  Bits b;
  for (uint16_t x : v) b.set(x);
  return b;
}

inline Values valuesOf(const Bits& b) {
  Values out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i]) out.push_back(uint16_t(i));
  }
  return out;
}

// The values of a container as bits, read in batches (valid also while a
// lazily built bitmap container's count is -1).
inline Bits bitsOf(const container& c) {
  Bits b;
  if (c.containerType() == bitmapContype) {
    const auto& bc = static_cast<const bitmapContainer&>(c);
    for (int64_t i = 0; i < 1024; ++i) b.words()[i] = bc.word(i);
    return b;
  }
  auto it = c.getManyIterator();
  uint32_t buf[1024];
  while (int64_t n = it->nextMany(0, buf)) {
    for (int64_t i = 0; i < n; ++i) b.set(buf[i] & 0xFFFF);
  }
  return b;
}

// n distinct values drawn from [0, range), ascending.
inline Values randomValues(std::mt19937& rng, size_t n, size_t range = 65536) {
  n = std::min(n, range);
  std::vector<bool> taken(range);
  size_t have = 0;
  // Draw while few are taken; otherwise pick the values to leave out.
  const bool leaveOut = n > range / 2;
  const size_t draws = leaveOut ? range - n : n;
  while (have < draws) {
    const size_t v = rng() % range;
    if (!taken[v]) {
      taken[v] = true;
      ++have;
    }
  }
  Values out;
  out.reserve(n);
  for (size_t v = 0; v < range; ++v) {
    if (taken[v] != leaveOut) out.push_back(uint16_t(v));
  }
  return out;
}

// Two sets of na and nb values of which exactly `common` are shared.
inline std::pair<Values, Values> randomPair(std::mt19937& rng, size_t na, size_t nb, size_t common) {
  Values all = randomValues(rng, na + nb - common);
  std::shuffle(all.begin(), all.end(), rng);
  Values a(all.begin(), all.begin() + ptrdiff_t(na));
  Values b(all.begin() + ptrdiff_t(na - common), all.begin() + ptrdiff_t(na - common + nb));
  return {sorted(a), sorted(b)};
}

// A container of the declared but unused kind run32Contype; every operation
// answers trivially. Only its kind matters to the tests.
class foreignContainer final : public container {
 public:
  foreignContainer() : container(run32Contype) {}
  std::string String() const override { return ""; }
  std::array<ContainerRef, 2> addOffset(uint16_t) const override { return {}; }
  ContainerRef and_(const container&) const override { return {}; }
  int64_t andCardinality(const container&) const override { return 0; }
  ContainerRef andNot(const container&) const override { return {}; }
  ContainerRef clone() const override { return {}; }
  bool contains(uint16_t) const override { return false; }
  bool equals(const container&) const override { return false; }
  void fillLeastSignificant16bits(std::span<uint32_t>, int64_t, uint32_t) const override {}
  int64_t getCardinality() const override { return 0; }
  std::unique_ptr<manyIterable> getManyIterator() const override { return {}; }
  std::unique_ptr<shortIterable> getReverseIterator() const override { return {}; }
  std::unique_ptr<shortIterable> getShortIterator() const override { return {}; }
  int64_t getSizeInBytes() const override { return 0; }
  bool iadd(uint16_t) override { return false; }
  ContainerRef iaddRange(int64_t, int64_t) override { return {}; }
  ContainerRef iaddReturnMinimized(uint16_t) override { return {}; }
  ContainerRef iand(const container&) override { return {}; }
  ContainerRef iandNot(const container&) override { return {}; }
  ContainerRef inot(int64_t, int64_t) override { return {}; }
  bool intersects(const container&) const override { return false; }
  ContainerRef ior(const container&) override { return {}; }
  bool iremove(uint16_t) override { return false; }
  ContainerRef iremoveRange(int64_t, int64_t) override { return {}; }
  ContainerRef iremoveReturnMinimized(uint16_t) override { return {}; }
  bool isFull() const override { return false; }
  ContainerRef lazyIOR(const container&) override { return {}; }
  ContainerRef lazyOR(const container&) const override { return {}; }
  uint16_t maximum() const override { return 0; }
  uint16_t minimum() const override { return 0; }
  ContainerRef not_(int64_t, int64_t) const override { return {}; }
  int64_t numberOfRuns() const override { return 0; }
  ContainerRef or_(const container&) const override { return {}; }
  int64_t orCardinality(const container&) const override { return 0; }
  int64_t rank(uint16_t) const override { return 0; }
  int64_t selectInt(uint16_t) const override { return 0; }
  int64_t serializedSizeInBytes() const override { return 0; }
  ContainerRef toEfficientContainer() const override { return {}; }
  ContainerRef xor_(const container&) const override { return {}; }
  Result<int64_t> readFrom(bufio::ReadSource&) override { return 0; }
  Result<int64_t> writeTo(bufio::WriteSink&) const override { return 0; }
};

}  // namespace vorn::roaring::testing
