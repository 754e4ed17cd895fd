// TSI log entries: encoding and decoding a batch of series and tombstone
// entries next to the CRC-32 of the same bytes through zlib and ISA-L, the
// floor of any self-checking record.
#include <zlib.h>

#include <isa-l/crc.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tsdb/index/tsi1/encoding.h"
#include "tsdb/index/tsi1/log_entry.h"

namespace {

using vorn::tsi1::LogEntry;

constexpr int kEntries = 10000;

// Series entries with growing IDs and one tag-value tombstone in ten.
std::vector<LogEntry> Entries() {
  std::vector<LogEntry> out(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    // The IDs run 1, 38, 75 and so on up to 369964 for the last entry, so the batch mixes small
    // and larger numbers.
    out[i].SeriesID = uint64_t(i) * 37 + 1;
    // Entries 0, 10, 20 and so on become tombstones, 1000 of the 10000; the others keep the
    // default flag and set nothing but the ID.
    if (i % 10 == 0) {
      out[i].Flag = vorn::tsi1::LogEntryTagValueTombstoneFlag;
      out[i].Name = "cpu";
      out[i].Key = "host";
      out[i].Value = "server-0001";
    }
  }
  return out;
}

std::string EncodeAll(std::vector<LogEntry>& es) {
  std::string buf;
  for (LogEntry& e : es) vorn::tsi1::appendLogEntry(&buf, &e);
  return buf;
}

void BM_LogEntryEncode(benchmark::State& state) {
  auto es = Entries();
  // A trial encoding gives the length of the batch, which serves both to reserve the buffer and to
  // count the bytes of each pass.
  const size_t bytes = EncodeAll(es).size();
  std::string buf;
  buf.reserve(bytes);
  for (auto _ : state) {
    // Clearing keeps the reserved capacity, so the passes measure encoding and not the growth of
    // the string.
    buf.clear();
    for (LogEntry& e : es) vorn::tsi1::appendLogEntry(&buf, &e);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_LogEntryEncode);

void BM_LogEntryDecode(benchmark::State& state) {
  auto es = Entries();
  const std::string buf = EncodeAll(es);
  for (auto _ : state) {
    auto data = vorn::tsi1::AsBytes(buf);
    LogEntry e;
    // Entries lie back to back without a count in front. Size is the encoded length of the entry
    // just read, so cutting it off leaves the next entry at the front, and an empty span ends the
    // batch.
    while (!data.empty()) {
      if (e.UnmarshalBinary(data)) state.SkipWithError("decode failed");
      data = data.subspan(size_t(e.Size));
    }
    benchmark::DoNotOptimize(e.SeriesID);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_LogEntryDecode);

void BM_LogEntryZlibCrc32(benchmark::State& state) {
  auto es = Entries();
  const std::string buf = EncodeAll(es);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32(0, reinterpret_cast<const Bytef*>(buf.data()), uInt(buf.size())));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_LogEntryZlibCrc32);

void BM_LogEntryIsalCrc32(benchmark::State& state) {
  auto es = Entries();
  const std::string buf = EncodeAll(es);
  for (auto _ : state) {
    // This computes the same CRC-32 as zlib's crc32, so the two benchmarks do the same job on the
    // same buffer.
    benchmark::DoNotOptimize(
        crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(buf.data()), uint64_t(buf.size())));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_LogEntryIsalCrc32);

}  // namespace
