// Container operations of one key: bitmap x bitmap combinations with their
// counts (bytes of input words per second) next to memcpy of 8 KiB and to
// CRoaring on one-key bitmaps of the same values; array x array union and
// intersection, run x run, run x bitmap and run x array operations (also in
// place) and the run container's walks (input values per second) next to
// CRoaring on one-key (run-optimized where runs are meant) bitmaps of the
// same values.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <roaring/roaring.h>

#include "roaring/array_container.h"
#include "roaring/bitmap_container.h"
#include "roaring/run_container.h"

namespace {

using namespace vorn::roaring;

// Shuffles the whole range 0..65535, keeps the first n and sorts them, so the result holds n
// distinct values in ascending order. n must not exceed 65536, since resize would then append
// zeros. The same seed gives the same set on each call, which lets both libraries work on equal
// input.
std::vector<uint16_t> randomValues(uint32_t seed, size_t n) {
  std::vector<uint16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = uint16_t(i);
  std::mt19937 rng(seed);
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(n);
  // The cut above leaves the values in shuffled order; arrayOf copies its input as it stands and
  // relies on this sort.
  std::sort(all.begin(), all.end());
  return all;
}

// Adds the values one by one and returns the container it started with, whatever iadd returns, so
// the kind does not depend on how many values v holds.
ContainerRef bitmapOf(const std::vector<uint16_t>& v) {
  auto bc = newBitmapContainer();
  for (uint16_t x : v) bc->iadd(x);
  return bc;
}

// Copies v straight into the container's storage with no sort and no check for duplicates: v must
// already be ascending and distinct, as the value builders here make it.
Ref<arrayContainer> arrayOf(const std::vector<uint16_t>& v) {
  auto ac = newArrayContainerSize(int64_t(v.size()));
  std::copy(v.begin(), v.end(), ac->content.data());
  return ac;
}

// The values fit in 16 bits, so they share the high half 0 and land under one key. The caller owns
// the bitmap and must free it with roaring_bitmap_free.
roaring_bitmap_t* croaringOf(const std::vector<uint16_t>& v) {
  roaring_bitmap_t* r = roaring_bitmap_create();
  for (uint16_t x : v) roaring_bitmap_add(r, x);
  return r;
}

// Two dense sets of 32768 random values: every combination stays a bitmap.
struct DensePair {
  // Each set fills half of the 65536 places and the seeds differ, so about 16384 values are in
  // both, 49152 in either and 32768 in exactly one. These counts lie far above 4096, the largest
  // size of a Roaring array container.
  std::vector<uint16_t> a = randomValues(1, 32768), b = randomValues(2, 32768);
};
// Built on the first call and kept until exit. The benchmarks call it before their timing loop, so
// the cost of building the sets is not measured, and later benchmarks reuse the same values.
const DensePair& dense() {
  static const DensePair p;
  return p;
}

// Two sparse sets of 2000 values sharing about half.
struct SparsePair {
  std::vector<uint16_t> a, b;
  SparsePair() {
    std::vector<uint16_t> pool = randomValues(3, 3000);
    std::mt19937 rng(4);
    // The pool arrives sorted. Without this shuffle a would be the 2000 lowest values and the
    // shared ones a single block in the middle, not values interleaved over the key.
    std::shuffle(pool.begin(), pool.end(), rng);
    // a takes pool positions 0..1999 and b 1000..2999, so exactly 1000 values are shared: the
    // union has 3000 values and the intersection 1000, both within the 4096 of an array container.
    a.assign(pool.begin(), pool.begin() + 2000);
    b.assign(pool.begin() + 1000, pool.end());
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
  }
};
const SparsePair& sparse() {
  static const SparsePair p;
  return p;
}

// Values in runs of 1 to 100 with gaps of 1 to 60.
std::vector<uint16_t> runnyValues(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v;
  // x is 64 bits wide so that it can pass 65535 and end the loop; a uint16_t would wrap to 0 and
  // never stop.
  for (int64_t x = rng() % 100; x < 65536;) {
    const int64_t len = 1 + rng() % 100;
    // The second condition cuts the last run off at the end of the key. Afterwards x is one past
    // the run: for a run 10..12 it is 13, and the smallest gap of 1 starts the next run at 14, so
    // two runs never merge.
    for (int64_t i = 0; i < len && x < 65536; ++i) v.push_back(uint16_t(x++));
    x += 1 + rng() % 60;
  }
  return v;
}

struct RunnyPair {
  // Runs average 50.5 values and gaps 30.5, so each set has about 800 runs and 40000 values.
  std::vector<uint16_t> a = runnyValues(5), b = runnyValues(6);
};
const RunnyPair& runny() {
  static const RunnyPair p;
  return p;
}

// Goes through a temporary array container, here far beyond the usual 4096 values; it serves only
// as input to the conversion. v has to meet the same order rule as for arrayOf.
ContainerRef runOf(const std::vector<uint16_t>& v) { return newRunContainer16FromArray(*arrayOf(v)); }

roaring_bitmap_t* croaringRunsOf(const std::vector<uint16_t>& v) {
  roaring_bitmap_t* r = croaringOf(v);
  // Converts a container only where runs take less space. About 800 runs of 4 bytes are some 3.2
  // KB against 8 KB for a bitmap, so the runny sets do become run containers.
  roaring_bitmap_run_optimize(r);
  return r;
}

// One bit for each of the 65536 values of a key: 65536 / 8 = 8192 bytes.
constexpr int64_t kWordBytes = 8192;

void BM_Memcpy8KiB(benchmark::State& state) {
  std::vector<uint8_t> src(kWordBytes, 0x5A), dst(kWordBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    // Exposes the buffer's address, and ClobberMemory then counts as a read of it; without the
    // pair the compiler could drop the copy as dead.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kWordBytes);
}

// f is run on the same two operands in each iteration, so it must leave them unchanged. A
// container it returns is a temporary released at the end of the statement, inside the timed part.
template <typename F>
void ours(benchmark::State& state, F f) {
  ContainerRef a = bitmapOf(dense().a), b = bitmapOf(dense().b);
  for (auto _ : state) benchmark::DoNotOptimize(f(*a, *b));
  // Both operands count, 2 * 8192 = 16384 bytes per iteration, while the memcpy benchmark counts
  // its 8192 source bytes once.
  state.SetBytesProcessed(state.iterations() * 2 * kWordBytes);
}

// Ignores what f returns, so f itself has to keep its result from being optimized away and free it
// if it is a bitmap.
template <typename F>
void theirs(benchmark::State& state, F f) {
  roaring_bitmap_t* a = croaringOf(dense().a);
  roaring_bitmap_t* b = croaringOf(dense().b);
  for (auto _ : state) f(a, b);
  state.SetBytesProcessed(state.iterations() * 2 * kWordBytes);
  roaring_bitmap_free(a);
  roaring_bitmap_free(b);
}

// Frees the result within the timed loop, to match the release of the temporary container in ours.
void freeResult(roaring_bitmap_t* r) {
  benchmark::DoNotOptimize(r);
  roaring_bitmap_free(r);
}

void BM_BitmapContainerAnd(benchmark::State& s) { ours(s, [](container& a, container& b) { return a.and_(b); }); }
void BM_BitmapContainerOr(benchmark::State& s) { ours(s, [](container& a, container& b) { return a.or_(b); }); }
void BM_BitmapContainerAndNot(benchmark::State& s) { ours(s, [](container& a, container& b) { return a.andNot(b); }); }
void BM_BitmapContainerXor(benchmark::State& s) { ours(s, [](container& a, container& b) { return a.xor_(b); }); }
void BM_BitmapContainerAndCardinality(benchmark::State& s) {
  ours(s, [](container& a, container& b) { return a.andCardinality(b); });
}
void BM_BitmapContainerOrCardinality(benchmark::State& s) {
  ours(s, [](container& a, container& b) { return a.orCardinality(b); });
}

void BM_CRoaringBitmapContainerAnd(benchmark::State& s) {
  theirs(s, [](auto* a, auto* b) { freeResult(roaring_bitmap_and(a, b)); });
}
void BM_CRoaringBitmapContainerOr(benchmark::State& s) {
  theirs(s, [](auto* a, auto* b) { freeResult(roaring_bitmap_or(a, b)); });
}
void BM_CRoaringBitmapContainerAndNot(benchmark::State& s) {
  theirs(s, [](auto* a, auto* b) { freeResult(roaring_bitmap_andnot(a, b)); });
}
void BM_CRoaringBitmapContainerXor(benchmark::State& s) {
  theirs(s, [](auto* a, auto* b) { freeResult(roaring_bitmap_xor(a, b)); });
}
void BM_CRoaringBitmapContainerAndCardinality(benchmark::State& s) {
  // The result is a plain number with nothing to free, so it goes to DoNotOptimize directly and
  // not through freeResult.
  theirs(s, [](auto* a, auto* b) { benchmark::DoNotOptimize(roaring_bitmap_and_cardinality(a, b)); });
}
void BM_CRoaringBitmapContainerOrCardinality(benchmark::State& s) {
  theirs(s, [](auto* a, auto* b) { benchmark::DoNotOptimize(roaring_bitmap_or_cardinality(a, b)); });
}

void BM_ArrayUnion(benchmark::State& state) {
  ContainerRef a = arrayOf(sparse().a), b = arrayOf(sparse().b);
  for (auto _ : state) benchmark::DoNotOptimize(a->or_(*b));
  // Counts input values, 2000 + 2000 = 4000 per iteration, not the 3000 of the result; the
  // intersection uses the same figure, so the two rates can be compared.
  state.SetItemsProcessed(state.iterations() * int64_t(sparse().a.size() + sparse().b.size()));
}

void BM_ArrayIntersection(benchmark::State& state) {
  ContainerRef a = arrayOf(sparse().a), b = arrayOf(sparse().b);
  for (auto _ : state) benchmark::DoNotOptimize(a->and_(*b));
  state.SetItemsProcessed(state.iterations() * int64_t(sparse().a.size() + sparse().b.size()));
}

void BM_CRoaringArrayUnion(benchmark::State& state) {
  roaring_bitmap_t* a = croaringOf(sparse().a);
  roaring_bitmap_t* b = croaringOf(sparse().b);
  for (auto _ : state) freeResult(roaring_bitmap_or(a, b));
  state.SetItemsProcessed(state.iterations() * int64_t(sparse().a.size() + sparse().b.size()));
  roaring_bitmap_free(a);
  roaring_bitmap_free(b);
}

void BM_CRoaringArrayIntersection(benchmark::State& state) {
  roaring_bitmap_t* a = croaringOf(sparse().a);
  roaring_bitmap_t* b = croaringOf(sparse().b);
  for (auto _ : state) freeResult(roaring_bitmap_and(a, b));
  state.SetItemsProcessed(state.iterations() * int64_t(sparse().a.size() + sparse().b.size()));
  roaring_bitmap_free(a);
  roaring_bitmap_free(b);
}

// Run container x another kind; the figure counts the values of both
// operands.
// kFew: eight values spread over the key, as when a few new values are
// added to a large set.
enum Other { kRun, kBitmap, kArray, kFew };

const std::vector<uint16_t>& fewValues() {
  static const std::vector<uint16_t> v = randomValues(9, 8);
  return v;
}

// The references point into function-local statics and stay valid until exit. kArray has no test
// of its own and takes the final return.
const std::vector<uint16_t>& otherValues(Other o) {
  if (o == kRun) return runny().b;
  if (o == kBitmap) return dense().b;
  if (o == kFew) return fewValues();
  return sparse().b;
}

// Picks the container kind by its builder; kArray and kFew share the last line and differ only in
// their values.
ContainerRef otherOf(Other o) {
  if (o == kRun) return runOf(runny().b);
  if (o == kBitmap) return bitmapOf(dense().b);
  return arrayOf(otherValues(o));
}

// Only kRun is run-optimized. The others keep the form that adding gives them: a bitmap for 32768
// values, an array for 2000 or 8.
roaring_bitmap_t* croaringOtherOf(Other o) {
  if (o == kRun) return croaringRunsOf(runny().b);
  return croaringOf(otherValues(o));
}

int64_t otherSize(Other o) { return int64_t(otherValues(o).size()); }

// The receiver is always the run container, and o picks the right-hand operand. As in ours, f must
// not change either one.
template <typename F>
void oursRun(benchmark::State& state, Other o, F f) {
  ContainerRef a = runOf(runny().a), b = otherOf(o);
  for (auto _ : state) benchmark::DoNotOptimize(f(*a, *b));
  state.SetItemsProcessed(state.iterations() * (int64_t(runny().a.size()) + otherSize(o)));
}

// f must return a new bitmap that the caller owns, because freeResult frees it; this lets
// roaring_bitmap_or and roaring_bitmap_and be passed as they are.
template <typename F>
void theirsRun(benchmark::State& state, Other o, F f) {
  roaring_bitmap_t* a = croaringRunsOf(runny().a);
  roaring_bitmap_t* b = croaringOtherOf(o);
  for (auto _ : state) freeResult(f(a, b));
  state.SetItemsProcessed(state.iterations() * (int64_t(runny().a.size()) + otherSize(o)));
  roaring_bitmap_free(a);
  roaring_bitmap_free(b);
}

auto orOf = [](container& a, container& b) { return a.or_(b); };
auto andOf = [](container& a, container& b) { return a.and_(b); };

void BM_RunUnion(benchmark::State& s) { oursRun(s, kRun, orOf); }
void BM_RunIntersection(benchmark::State& s) { oursRun(s, kRun, andOf); }
void BM_RunBitmapOr(benchmark::State& s) { oursRun(s, kBitmap, orOf); }
void BM_RunBitmapAnd(benchmark::State& s) { oursRun(s, kBitmap, andOf); }
void BM_RunArrayOr(benchmark::State& s) { oursRun(s, kArray, orOf); }
void BM_RunArrayAnd(benchmark::State& s) { oursRun(s, kArray, andOf); }
void BM_CRoaringRunUnion(benchmark::State& s) { theirsRun(s, kRun, roaring_bitmap_or); }
void BM_CRoaringRunIntersection(benchmark::State& s) { theirsRun(s, kRun, roaring_bitmap_and); }
void BM_CRoaringRunBitmapOr(benchmark::State& s) { theirsRun(s, kBitmap, roaring_bitmap_or); }
void BM_CRoaringRunBitmapAnd(benchmark::State& s) { theirsRun(s, kBitmap, roaring_bitmap_and); }
void BM_CRoaringRunArrayOr(benchmark::State& s) { theirsRun(s, kArray, roaring_bitmap_or); }
void BM_CRoaringRunArrayAnd(benchmark::State& s) { theirsRun(s, kArray, roaring_bitmap_and); }

// In-place unions into fresh copies of the receiver, made kBatch at a time
// with the timer paused; the figure counts the values of both operands.
constexpr int kBatch = 64;

// ior may change its receiver, so each clone is used for one union only. Repeating it on the same
// container would measure a union whose values are already present. The original a is only cloned.
void oursRunInPlace(benchmark::State& state, Other o) {
  const ContainerRef a = runOf(runny().a), b = otherOf(o);
  std::vector<ContainerRef> copies;
  for (auto _ : state) {
    // Dropping the previous batch and cloning the next happen off the clock. Pausing has a cost of
    // its own, which a batch of 64 unions spreads thin.
    state.PauseTiming();
    copies.clear();
    for (int i = 0; i < kBatch; ++i) copies.push_back(a->clone());
    state.ResumeTiming();
    for (ContainerRef& c : copies) benchmark::DoNotOptimize(c->ior(*b));
  }
  // One iteration is a whole batch, hence the factor kBatch.
  state.SetItemsProcessed(state.iterations() * kBatch * (int64_t(runny().a.size()) + otherSize(o)));
}

void theirsRunInPlace(benchmark::State& state, Other o) {
  roaring_bitmap_t* a = croaringRunsOf(runny().a);
  roaring_bitmap_t* b = croaringOtherOf(o);
  std::vector<roaring_bitmap_t*> copies;
  // Raw pointers need an explicit free. Clearing the vector afterwards keeps the next call from
  // freeing the same bitmaps twice.
  auto release = [&] {
    for (roaring_bitmap_t* c : copies) roaring_bitmap_free(c);
    copies.clear();
  };
  for (auto _ : state) {
    state.PauseTiming();
    release();
    for (int i = 0; i < kBatch; ++i) copies.push_back(roaring_bitmap_copy(a));
    state.ResumeTiming();
    for (roaring_bitmap_t* c : copies) {
      roaring_bitmap_or_inplace(c, b);
      benchmark::DoNotOptimize(c);
    }
  }
  // The loop frees a batch only when the next one begins, so the last batch is still alive here.
  release();
  state.SetItemsProcessed(state.iterations() * kBatch * (int64_t(runny().a.size()) + otherSize(o)));
  roaring_bitmap_free(a);
  roaring_bitmap_free(b);
}

void BM_RunUnionInPlace(benchmark::State& s) { oursRunInPlace(s, kRun); }
void BM_RunBitmapOrInPlace(benchmark::State& s) { oursRunInPlace(s, kBitmap); }
void BM_RunArrayOrInPlace(benchmark::State& s) { oursRunInPlace(s, kArray); }
// The figure still counts the roughly 40000 values of the receiver although only eight are offered
// to it, so it does not give a rate per added value.
void BM_RunFewOrInPlace(benchmark::State& s) { oursRunInPlace(s, kFew); }
void BM_CRoaringRunUnionInPlace(benchmark::State& s) { theirsRunInPlace(s, kRun); }
void BM_CRoaringRunBitmapOrInPlace(benchmark::State& s) { theirsRunInPlace(s, kBitmap); }
void BM_CRoaringRunArrayOrInPlace(benchmark::State& s) { theirsRunInPlace(s, kArray); }
void BM_CRoaringRunFewOrInPlace(benchmark::State& s) { theirsRunInPlace(s, kFew); }

void BM_RunIterate(benchmark::State& state) {
  ContainerRef a = runOf(runny().a);
  for (auto _ : state) {
    // 32 bits are enough: even all values 0..65535 add up to 2147450880. Using the sum keeps the
    // reads from being optimized away.
    uint32_t sum = 0;
    // An iterator is used up by one walk, so each iteration makes a new one and its creation is
    // part of the time.
    auto it = a->getShortIterator();
    while (it->hasNext()) sum += it->next();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(runny().a.size()));
}

void BM_RunIterateMany(benchmark::State& state) {
  ContainerRef a = runOf(runny().a);
  std::vector<uint32_t> buf(256);
  for (auto _ : state) {
    uint32_t sum = 0;
    auto it = a->getManyIterator();
    // A return of 0 ends the walk. Only the first n entries belong to this batch; after a short
    // one the rest of buf still holds older values.
    while (int64_t n = it->nextMany(0, buf)) {
      for (int64_t i = 0; i < n; ++i) sum += buf[size_t(i)];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(runny().a.size()));
}

void BM_CRoaringRunIterate(benchmark::State& state) {
  roaring_bitmap_t* a = croaringRunsOf(runny().a);
  for (auto _ : state) {
    uint32_t sum = 0;
    roaring_uint32_iterator_t it;
    // Places the iterator on the first value, so the loop reads before it advances. The iterator
    // lives on the stack and needs no free.
    roaring_init_iterator(a, &it);
    while (it.has_value) {
      sum += it.current_value;
      roaring_advance_uint32_iterator(&it);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(runny().a.size()));
  roaring_bitmap_free(a);
}

void BM_CRoaringRunIterateMany(benchmark::State& state) {
  roaring_bitmap_t* a = croaringRunsOf(runny().a);
  std::vector<uint32_t> buf(256);
  for (auto _ : state) {
    uint32_t sum = 0;
    roaring_uint32_iterator_t it;
    roaring_init_iterator(a, &it);
    // Takes up to 256 values per call, the same buffer size as in BM_RunIterateMany, and returns 0
    // once the values are used up.
    while (uint32_t n = roaring_read_uint32_iterator(&it, buf.data(), uint32_t(buf.size()))) {
      for (uint32_t i = 0; i < n; ++i) sum += buf[i];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(runny().a.size()));
  roaring_bitmap_free(a);
}

// Registration happens during static initialization, before main runs, and the function's name
// becomes the name in the report.
BENCHMARK(BM_RunUnion);
BENCHMARK(BM_RunIntersection);
BENCHMARK(BM_RunBitmapOr);
BENCHMARK(BM_RunBitmapAnd);
BENCHMARK(BM_RunArrayOr);
BENCHMARK(BM_RunArrayAnd);
BENCHMARK(BM_RunUnionInPlace);
BENCHMARK(BM_RunBitmapOrInPlace);
BENCHMARK(BM_RunArrayOrInPlace);
BENCHMARK(BM_RunFewOrInPlace);
BENCHMARK(BM_RunIterate);
BENCHMARK(BM_RunIterateMany);
BENCHMARK(BM_CRoaringRunUnion);
BENCHMARK(BM_CRoaringRunIntersection);
BENCHMARK(BM_CRoaringRunBitmapOr);
BENCHMARK(BM_CRoaringRunBitmapAnd);
BENCHMARK(BM_CRoaringRunArrayOr);
BENCHMARK(BM_CRoaringRunArrayAnd);
BENCHMARK(BM_CRoaringRunUnionInPlace);
BENCHMARK(BM_CRoaringRunBitmapOrInPlace);
BENCHMARK(BM_CRoaringRunArrayOrInPlace);
BENCHMARK(BM_CRoaringRunFewOrInPlace);
BENCHMARK(BM_CRoaringRunIterate);
BENCHMARK(BM_CRoaringRunIterateMany);
BENCHMARK(BM_Memcpy8KiB);
BENCHMARK(BM_BitmapContainerAnd);
BENCHMARK(BM_BitmapContainerOr);
BENCHMARK(BM_BitmapContainerAndNot);
BENCHMARK(BM_BitmapContainerXor);
BENCHMARK(BM_BitmapContainerAndCardinality);
BENCHMARK(BM_BitmapContainerOrCardinality);
BENCHMARK(BM_CRoaringBitmapContainerAnd);
BENCHMARK(BM_CRoaringBitmapContainerOr);
BENCHMARK(BM_CRoaringBitmapContainerAndNot);
BENCHMARK(BM_CRoaringBitmapContainerXor);
BENCHMARK(BM_CRoaringBitmapContainerAndCardinality);
BENCHMARK(BM_CRoaringBitmapContainerOrCardinality);
BENCHMARK(BM_ArrayUnion);
BENCHMARK(BM_ArrayIntersection);
BENCHMARK(BM_CRoaringArrayUnion);
BENCHMARK(BM_CRoaringArrayIntersection);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
