// The portable byte form: WriteTo and ReadFrom (bytes per second) next to
// memcpy of the same bytes and to CRoaring's portable serialize and
// deserialize; FromBuffer per container for 2-byte and 8192-byte bodies
// (containers per second), next to a walk of the header alone, the floor of
// a reader that checks nothing.
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <roaring/roaring.h>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/bufio/bufio.h"
#include "roaring/bitmap.h"

namespace {

using vorn::roaring::Bitmap;

// About 4 MB: arrays, bitmaps and runs over 300 keys.
const Bitmap& mixed() {
  static const Bitmap b = [] {
    Bitmap m;
    std::mt19937 rng(1);
    for (uint32_t k = 0; k < 300; ++k) {
      const uint32_t base = k << 16;
      if (k % 3 == 0) {
        for (int i = 0; i < 1000; ++i) m.Add(base | (rng() & 0xFFFF));
      } else if (k % 3 == 1) {
        for (int i = 0; i < 20000; ++i) m.Add(base | (rng() & 0xFFFF));
      } else {
        for (int i = 0; i < 50; ++i) {
          const uint32_t s = base | (rng() & 0xF000);
          m.AddRange(s, s + 1 + rng() % 2000);
        }
      }
    }
    m.RunOptimize();
    return m;
  }();
  return b;
}

const std::string& mixedBytes() {
  static const std::string s = *mixed().ToBytes();
  return s;
}

void BM_RoaringWriteTo(benchmark::State& state) {
  const Bitmap& b = mixed();
  for (auto _ : state) {
    vorn::bufio::StringSink sink;
    sink.data.reserve(mixedBytes().size());
    benchmark::DoNotOptimize(b.WriteTo(sink));
  }
  state.SetBytesProcessed(state.iterations() * int64_t(mixedBytes().size()));
}

// Reads bytes it does not own, so that no copy is made per iteration.
class ViewSource : public vorn::bufio::ReadSource {
 public:
  explicit ViewSource(const std::string& s) : s_(s) {}
  vorn::Result<size_t> Read(std::span<uint8_t> p) override {
    const size_t n = std::min(p.size(), s_.size() - pos_);
    std::memcpy(p.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

void BM_RoaringReadFrom(benchmark::State& state) {
  for (auto _ : state) {
    ViewSource src(mixedBytes());
    Bitmap b;
    benchmark::DoNotOptimize(b.ReadFrom(src));
  }
  state.SetBytesProcessed(state.iterations() * int64_t(mixedBytes().size()));
}

void BM_RoaringMemcpy(benchmark::State& state) {
  const std::string& src = mixedBytes();
  std::string dst(src.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(src.size()));
}

void BM_CRoaringPortableSerialize(benchmark::State& state) {
  roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(mixedBytes().data(), mixedBytes().size());
  std::vector<char> out(roaring_bitmap_portable_size_in_bytes(r));
  for (auto _ : state) benchmark::DoNotOptimize(roaring_bitmap_portable_serialize(r, out.data()));
  state.SetBytesProcessed(state.iterations() * int64_t(mixedBytes().size()));
  roaring_bitmap_free(r);
}

void BM_CRoaringPortableDeserialize(benchmark::State& state) {
  for (auto _ : state) {
    roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(mixedBytes().data(), mixedBytes().size());
    benchmark::DoNotOptimize(r);
    roaring_bitmap_free(r);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(mixedBytes().size()));
}

// Serialized bitmaps of one kind of container: 0, 65536 arrays of one value
// (2-byte bodies); 1, 2000 bitmap containers (8192-byte bodies).
const std::string& oneKind(int kind) {
  static const std::string arrays = [] {
    Bitmap b;
    for (uint32_t k = 0; k < 65536; ++k) b.Add((k << 16) | 7);
    return *b.ToBytes();
  }();
  static const std::string bitmaps = [] {
    Bitmap b;
    for (uint32_t k = 0; k < 2000; ++k) {
      for (uint32_t x = 0; x < 5000; ++x) b.Add((k << 16) | (x * 13));
    }
    return *b.ToBytes();
  }();
  return kind == 0 ? arrays : bitmaps;
}

int64_t containersOf(const std::string& bytes) { return vorn::binaryutil::Uint32LE(reinterpret_cast<const uint8_t*>(bytes.data()) + 4); }

void BM_RoaringFromBuffer(benchmark::State& state) {
  const std::string& bytes = oneKind(int(state.range(0)));
  std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  Bitmap b;
  for (auto _ : state) benchmark::DoNotOptimize(b.FromBuffer(view, nullptr));
  state.SetItemsProcessed(state.iterations() * containersOf(bytes));
}

// The descriptive header read and nothing else.
void BM_RoaringHeaderWalk(benchmark::State& state) {
  const std::string& bytes = oneKind(int(state.range(0)));
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const int64_t n = containersOf(bytes);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (int64_t i = 0; i < n; ++i) {
      sum += vorn::binaryutil::Uint16LE(p + 8 + 4 * i) + vorn::binaryutil::Uint16LE(p + 8 + 4 * i + 2);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_RoaringWriteTo);
BENCHMARK(BM_RoaringReadFrom);
BENCHMARK(BM_RoaringMemcpy);
BENCHMARK(BM_CRoaringPortableSerialize);
BENCHMARK(BM_CRoaringPortableDeserialize);
BENCHMARK(BM_RoaringFromBuffer)->Arg(0)->Arg(1);
BENCHMARK(BM_RoaringHeaderWalk)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
