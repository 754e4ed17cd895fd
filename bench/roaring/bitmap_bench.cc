// Whole bitmaps next to CRoaring on the same values: ascending Add and
// AddMany (values per second, also next to std::vector::push_back), Contains
// and the four set operations on sparse, dense and runny sets, the in-place
// Or of sets in runs, ToArray and iteration (also next to memcpy of the
// values).
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <roaring/roaring.h>

#include "roaring/bitmap.h"

namespace {

using vorn::roaring::Bitmap;

// Shared by the five ascending benchmarks, which store x * 3. The largest value is 1048575 * 3 =
// 3145725, well within 32 bits and spread over 48 chunks of 65536 values. The step of 3 keeps
// neighbours from being consecutive, so the set does not collapse into runs.
constexpr int64_t kAscending = 1 << 20;

void BM_BitmapAddAscending(benchmark::State& state) {
  for (auto _ : state) {
    Bitmap b;
    for (uint32_t x = 0; x < kAscending; ++x) b.Add(x * 3);
    // Reading something from the bitmap keeps the compiler from treating the additions as unused
    // work.
    benchmark::DoNotOptimize(b.IsEmpty());
  }
  state.SetItemsProcessed(state.iterations() * kAscending);
}

void BM_CRoaringAddAscending(benchmark::State& state) {
  for (auto _ : state) {
    roaring_bitmap_t* r = roaring_bitmap_create();
    for (uint32_t x = 0; x < kAscending; ++x) roaring_bitmap_add(r, x * 3);
    benchmark::DoNotOptimize(r);
    roaring_bitmap_free(r);
  }
  state.SetItemsProcessed(state.iterations() * kAscending);
}

// The floor for the Add figures: a plain append that neither looks up a container nor checks for
// duplicates. Nothing is reserved, so the vector's regrowth is included.
void BM_VectorPushBack(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<uint32_t> v;
    for (uint32_t x = 0; x < kAscending; ++x) v.push_back(x * 3);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * kAscending);
}

std::vector<uint32_t> ascendingValues() {
  std::vector<uint32_t> v(kAscending);
  for (uint32_t x = 0; x < kAscending; ++x) v[x] = x * 3;
  return v;
}

void BM_BitmapAddManyAscending(benchmark::State& state) {
  // Built before the loop, so the figure covers the bulk add alone and not the making of the
  // values.
  const auto v = ascendingValues();
  for (auto _ : state) {
    Bitmap b;
    b.AddMany(v);
    benchmark::DoNotOptimize(b.IsEmpty());
  }
  state.SetItemsProcessed(state.iterations() * kAscending);
}

void BM_CRoaringAddManyAscending(benchmark::State& state) {
  const auto v = ascendingValues();
  for (auto _ : state) {
    roaring_bitmap_t* r = roaring_bitmap_create();
    roaring_bitmap_add_many(r, v.size(), v.data());
    benchmark::DoNotOptimize(r);
    roaring_bitmap_free(r);
  }
  state.SetItemsProcessed(state.iterations() * kAscending);
}

// Sets: 0 sparse (one or two values per key over the whole space), 1 dense
// (random values in 256 keys, arrays and bitmaps), 2 runny (ranges,
// run-optimized).
std::vector<uint32_t> setValues(int kind, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> v;
  if (kind == 0) {
    // 100000 draws over 65536 possible keys (the upper 16 bits) average about 1.5 values per key.
    for (int i = 0; i < 100000; ++i) v.push_back(uint32_t(rng()));
  } else if (kind == 1) {
    // The mask keeps 24 bits, so the upper 16 bits of a value take only 256 settings and each key
    // receives about 3900 draws.
    for (int i = 0; i < 1000000; ++i) v.push_back(uint32_t(rng()) & 0xFFFFFF);
  } else {
    for (int i = 0; i < 2000; ++i) {
      // The start is limited to 26 bits, or 1024 keys, so adding an offset below 1000 cannot
      // overflow 32 bits.
      const uint32_t s = uint32_t(rng()) & 0x3FFFFFF;
      for (uint32_t k = 0; k < 1 + rng() % 1000; ++k) v.push_back(s + k);
    }
  }
  // Sorting and dropping duplicates makes the vector's length equal the number of values in the
  // bitmap. The item counts and the output buffers below rely on that.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Holds two value lists and the bitmaps both libraries build from them, so each pair of benchmarks
// works on identical sets. The lists are drawn with different seeds and therefore overlap only
// partly.
struct Sets {
  std::vector<uint32_t> a, b;
  Bitmap ours[2];
  roaring_bitmap_t* theirs[2];
  explicit Sets(int kind) : a(setValues(kind, 1)), b(setValues(kind, 2)) {
    ours[0].AddMany(a);
    ours[1].AddMany(b);
    theirs[0] = roaring_bitmap_create();
    theirs[1] = roaring_bitmap_create();
    roaring_bitmap_add_many(theirs[0], a.size(), a.data());
    roaring_bitmap_add_many(theirs[1], b.size(), b.data());
    // Only the runny sets are converted, and in both libraries, so that neither side is measured
    // on a different container choice.
    if (kind == 2) {
      ours[0].RunOptimize();
      ours[1].RunOptimize();
      roaring_bitmap_run_optimize(theirs[0]);
      roaring_bitmap_run_optimize(theirs[1]);
    }
  }
  int64_t values() const { return int64_t(a.size() + b.size()); }
};

const Sets& sets(int kind) {
  // All three kinds are built on the first call, whichever is asked for. Callers fetch their set
  // before the timing loop, so this cost stays out of the figures.
  static const Sets s0(0), s1(1), s2(2);
  return kind == 0 ? s0 : kind == 1 ? s1 : s2;
}

void BM_BitmapContains(benchmark::State& state) {
  const Sets& s = sets(int(state.range(0)));
  for (auto _ : state) {
    int64_t n = 0;
    // Looks up the second list in the first set, so most probes of the sparse kind miss: 100000 *
    // 100000 / 2^32 is about 2 expected hits.
    for (uint32_t x : s.b) n += s.ours[0].Contains(x);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(s.b.size()));
}

void BM_CRoaringContains(benchmark::State& state) {
  const Sets& s = sets(int(state.range(0)));
  for (auto _ : state) {
    int64_t n = 0;
    for (uint32_t x : s.b) n += roaring_bitmap_contains(s.theirs[0], x);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(s.b.size()));
}

// Runs an operation that returns a new bitmap and leaves its operands alone, since they are shared
// by later benchmarks. The result is destroyed inside the loop, matching the free in theirs.
template <typename F>
void ours(benchmark::State& state, F f) {
  const Sets& s = sets(int(state.range(0)));
  for (auto _ : state) {
    Bitmap r = f(s.ours[0], s.ours[1]);
    benchmark::DoNotOptimize(r.IsEmpty());
  }
  state.SetItemsProcessed(state.iterations() * s.values());
}

// f must return a bitmap that the caller owns, because it is freed here after each round.
template <typename F>
void theirs(benchmark::State& state, F f) {
  const Sets& s = sets(int(state.range(0)));
  for (auto _ : state) {
    roaring_bitmap_t* r = f(s.theirs[0], s.theirs[1]);
    benchmark::DoNotOptimize(r);
    roaring_bitmap_free(r);
  }
  state.SetItemsProcessed(state.iterations() * s.values());
}

// And is not imported by name; it is found through the namespace of its Bitmap arguments.
void BM_BitmapAnd(benchmark::State& s) { ours(s, [](const Bitmap& a, const Bitmap& b) { return And(a, b); }); }
void BM_BitmapAndNot(benchmark::State& s) {
  ours(s, [](const Bitmap& a, const Bitmap& b) { return AndNot(a, b); });
}
void BM_BitmapOr(benchmark::State& s) {
  ours(s, [](const Bitmap& a, const Bitmap& b) {
    // Or changes its receiver, and the shared sets are const, so it works on a clone. The clone is
    // timed, as the counterpart roaring_bitmap_or also has to produce a new bitmap.
    Bitmap r = a.Clone();
    r.Or(b);
    return r;
  });
}
void BM_BitmapXor(benchmark::State& s) {
  // Cloned for the same reason as in BM_BitmapOr: Xor works in place.
  ours(s, [](const Bitmap& a, const Bitmap& b) {
    Bitmap r = a.Clone();
    r.Xor(b);
    return r;
  });
}
void BM_CRoaringAnd(benchmark::State& s) { theirs(s, roaring_bitmap_and); }
void BM_CRoaringAndNot(benchmark::State& s) { theirs(s, roaring_bitmap_andnot); }
void BM_CRoaringOr(benchmark::State& s) { theirs(s, roaring_bitmap_or); }
void BM_CRoaringXor(benchmark::State& s) { theirs(s, roaring_bitmap_xor); }

// Two bitmaps of a million values each in runs of 1 to 100 values with gaps
// of 1 to 60 (run containers of some 800 runs): the in-place Or into a fresh
// copy of the first, made with the timer paused, next to CRoaring's
// roaring_bitmap_or_inplace on the same sets. The figure counts the values
// of both.
std::vector<uint32_t> runValues(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> v;
  // The length is checked only between runs, so the list ends with a whole run and holds 1000000
  // to 1000099 values. A run and its gap average 50.5 + 30.5 = 81 positions, which gives about
  // 65536 / 81 = 809 runs per container.
  for (uint32_t x = rng() % 100; v.size() < 1000000;) {
    const uint32_t len = 1 + rng() % 100;
    for (uint32_t i = 0; i < len; ++i) v.push_back(x++);
    // x already stands one past the run, so adding at least 1 leaves a hole and runs never join:
    // after 10 to 14, x is 15 and the next run starts at 16 or later.
    x += 1 + rng() % 60;
  }
  return v;
}

// The lists are member initializers and so are complete before the constructor body fills the
// bitmaps. They come out ascending and distinct, which is why no sort is needed here.
struct RunSets {
  std::vector<uint32_t> a = runValues(7), b = runValues(8);
  Bitmap ours[2];
  roaring_bitmap_t* theirs[2];
  RunSets() {
    ours[0].AddMany(a);
    ours[1].AddMany(b);
    ours[0].RunOptimize();
    ours[1].RunOptimize();
    theirs[0] = roaring_bitmap_create();
    theirs[1] = roaring_bitmap_create();
    roaring_bitmap_add_many(theirs[0], a.size(), a.data());
    roaring_bitmap_add_many(theirs[1], b.size(), b.data());
    roaring_bitmap_run_optimize(theirs[0]);
    roaring_bitmap_run_optimize(theirs[1]);
  }
  int64_t values() const { return int64_t(a.size() + b.size()); }
};

const RunSets& runSets() {
  static const RunSets s;
  return s;
}

void BM_BitmapOrInPlaceRuns(benchmark::State& state) {
  const RunSets& s = runSets();
  // Declared outside the loop so that the previous result is released by the assignment below,
  // while the timer is paused.
  Bitmap r;
  for (auto _ : state) {
    state.PauseTiming();
    r = s.ours[0].Clone();
    state.ResumeTiming();
    r.Or(s.ours[1]);
    benchmark::DoNotOptimize(r.IsEmpty());
  }
  state.SetItemsProcessed(state.iterations() * s.values());
}

void BM_CRoaringOrInPlaceRuns(benchmark::State& state) {
  const RunSets& s = runSets();
  roaring_bitmap_t* r = nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    // Frees the previous round's result while the timer is paused; the last one is freed after the
    // loop.
    if (r) roaring_bitmap_free(r);
    r = roaring_bitmap_copy(s.theirs[0]);
    state.ResumeTiming();
    roaring_bitmap_or_inplace(r, s.theirs[1]);
    benchmark::DoNotOptimize(r);
  }
  if (r) roaring_bitmap_free(r);
  state.SetItemsProcessed(state.iterations() * s.values());
}

void BM_BitmapToArray(benchmark::State& state) {
  const Sets& s = sets(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s.ours[0].ToArray().data());
  state.SetItemsProcessed(state.iterations() * int64_t(s.a.size()));
}

void BM_CRoaringToArray(benchmark::State& state) {
  const Sets& s = sets(int(state.range(0)));
  // roaring_bitmap_to_uint32_array takes no buffer size, so the buffer must hold the whole set;
  // the distinct list's length is exactly that. Allocating it once keeps allocation out of the
  // timing.
  std::vector<uint32_t> out(s.a.size());
  for (auto _ : state) {
    roaring_bitmap_to_uint32_array(s.theirs[0], out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(s.a.size()));
}

void BM_MemcpyValues(benchmark::State& state) {
  const Sets& s = sets(int(state.range(0)));
  std::vector<uint32_t> out(s.a.size());
  for (auto _ : state) {
    // The lower bound for ToArray: the same values moved as one block, 4 bytes each.
    std::memcpy(out.data(), s.a.data(), s.a.size() * 4);
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler assume the copied bytes are read, so it cannot drop the repeated copies.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(s.a.size()));
}

void BM_BitmapIterate(benchmark::State& state) {
  const Sets& s = sets(int(state.range(0)));
  for (auto _ : state) {
    // The sum may wrap around, which is well defined for unsigned integers; it exists only so that
    // each value is used.
    uint32_t sum = 0;
    auto it = s.ours[0].Iterator();
    while (it->HasNext()) sum += it->Next();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(s.a.size()));
}

void BM_CRoaringIterate(benchmark::State& state) {
  const Sets& s = sets(int(state.range(0)));
  for (auto _ : state) {
    uint32_t sum = 0;
    roaring_uint32_iterator_t it;
    // Initializing already places the iterator on the first value, so has_value is tested before
    // current_value is read, and an empty set would skip the loop.
    roaring_init_iterator(s.theirs[0], &it);
    while (it.has_value) {
      sum += it.current_value;
      roaring_advance_uint32_iterator(&it);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(s.a.size()));
}

BENCHMARK(BM_BitmapAddAscending);
BENCHMARK(BM_CRoaringAddAscending);
BENCHMARK(BM_VectorPushBack);
BENCHMARK(BM_BitmapAddManyAscending);
BENCHMARK(BM_CRoaringAddManyAscending);
// The range passes 0, 1 and 2, the kinds that sets() understands; any other value would select the
// runny set.
BENCHMARK(BM_BitmapContains)->DenseRange(0, 2);
BENCHMARK(BM_CRoaringContains)->DenseRange(0, 2);
BENCHMARK(BM_BitmapAnd)->DenseRange(0, 2);
BENCHMARK(BM_BitmapAndNot)->DenseRange(0, 2);
BENCHMARK(BM_BitmapOr)->DenseRange(0, 2);
BENCHMARK(BM_BitmapXor)->DenseRange(0, 2);
BENCHMARK(BM_CRoaringAnd)->DenseRange(0, 2);
BENCHMARK(BM_CRoaringAndNot)->DenseRange(0, 2);
BENCHMARK(BM_CRoaringOr)->DenseRange(0, 2);
BENCHMARK(BM_CRoaringXor)->DenseRange(0, 2);
BENCHMARK(BM_BitmapOrInPlaceRuns);
BENCHMARK(BM_CRoaringOrInPlaceRuns);
BENCHMARK(BM_BitmapToArray)->DenseRange(0, 2);
BENCHMARK(BM_CRoaringToArray)->DenseRange(0, 2);
BENCHMARK(BM_MemcpyValues)->DenseRange(0, 2);
BENCHMARK(BM_BitmapIterate)->DenseRange(0, 2);
BENCHMARK(BM_CRoaringIterate)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
