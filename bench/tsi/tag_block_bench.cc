// Tag blocks: value lookups through the two hash indexes of a block next to
// std::unordered_map::find of the same values, and encoding a block next to
// a memcpy of its bytes.
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "tsdb/index/tsi1/tag_block.h"

namespace {

using namespace vorn::tsi1;

constexpr int kKeys = 10;
constexpr int kValuesPerKey = 1000;

// sets[v] belongs to values[v], and every key uses the same values and sets, so a block holds 10 x
// 1000 = 10000 values.
struct Fixture {
  std::vector<std::string> keys, values;
  std::vector<std::shared_ptr<vorn::tsdb::SeriesIDSet>> sets;
};

const Fixture& Data() {
  static const Fixture f = [] {
    Fixture f;
    for (int k = 0; k < kKeys; ++k) f.keys.push_back("tagkey" + std::to_string(k));
    for (int v = 0; v < kValuesPerKey; ++v) {
      char buf[32];
      // Padding to six digits makes the order of the loop the byte order too: value-000009 comes
      // before value-000010.
      std::snprintf(buf, sizeof buf, "value-%06d", v);
      f.values.push_back(buf);
      // Two IDs for each value, none shared between values: value 0 has 1 and 2, value 2 has 7 and
      // 8.
      f.sets.push_back(vorn::tsdb::NewSeriesIDSet({uint64_t(v) * 3 + 1, uint64_t(v) * 3 + 2}));
    }
    return f;
  }();
  return f;
}

// Each key is written first and its values follow it, and the encoder is closed before the output
// is read.
std::string EncodeBlock() {
  const Fixture& f = Data();
  vorn::bufio::StringSink out;
  TagBlockEncoder enc(&out);
  for (const auto& k : f.keys) {
    (void)enc.EncodeKey(k, false);
    for (size_t v = 0; v < f.values.size(); ++v) (void)enc.EncodeValue(f.values[v], false, *f.sets[v]);
  }
  (void)enc.Close();
  return out.data;
}

void BM_TagBlockEncode(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes = EncodeBlock().size();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_TagBlockEncode);

void BM_TagBlockMemcpy(benchmark::State& state) {
  const std::string b = EncodeBlock();
  // Allocated before the loop, so the passes time the copy alone.
  std::string dst(b.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), b.data(), b.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_TagBlockMemcpy);

void BM_TagBlockValueLookup(benchmark::State& state) {
  const Fixture& f = Data();
  // The block reads from these bytes, and the shared pointer is passed along with the span so that
  // their owner goes with it.
  auto b = std::make_shared<std::string>(EncodeBlock());
  TagBlock blk;
  if (blk.UnmarshalBinary({reinterpret_cast<const uint8_t*>(b->data()), b->size()}, b)) {
    state.SkipWithError("parse failed");
    return;
  }
  TagBlockValueElem e;
  size_t i = 0;
  for (auto _ : state) {
    // Steps of 7 scatter the lookups over the values: 0, 7, 14 and so on, reaching value 1 at i =
    // 143. As 7 and 1000 share no factor, every value comes up once in 1000 lookups.
    const bool ok = blk.DecodeTagValueElem(f.keys[i % kKeys], f.values[(i * 7) % kValuesPerKey], &e);
    benchmark::DoNotOptimize(ok);
    ++i;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TagBlockValueLookup);

void BM_TagBlockUnorderedMapFind(benchmark::State& state) {
  const Fixture& f = Data();
  // Nested like the block, first by key and then by value, and searched below in the same
  // sequence.
  std::unordered_map<std::string, std::unordered_map<std::string, size_t>> m;
  for (const auto& k : f.keys) {
    for (size_t v = 0; v < f.values.size(); ++v) m[k][f.values[v]] = v;
  }
  size_t i = 0;
  for (auto _ : state) {
    // Neither find is checked against end, because every key and value looked up was inserted
    // above.
    auto k = m.find(f.keys[i % kKeys]);
    auto v = k->second.find(f.values[(i * 7) % kValuesPerKey]);
    benchmark::DoNotOptimize(v->second);
    ++i;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TagBlockUnorderedMapFind);

}  // namespace
