// Encoding and decoding of traces next to the classes that protoc
// generates from the same schema, on the same 1000-span trace.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "pkg/tracing/trace.h"
#include "pkg/tracing/wire/binary.h"
#include "pkg/tracing/wire/binary.pb.h"

namespace vorn::tracing {
namespace {

// The bytes of a trace of 1000 spans, each with labels and six fields.
const std::string& sampleBytes() {
  // Made once, on the first call, and kept for the life of the process, so all the benchmarks here
  // read identical bytes and their byte rates can be compared directly.
  static const std::string bytes = [] {
    Trace tr;
    auto root = tr.startSpan("select", SpanContext{7, 0});
    // The root span and these 999 children make the 1000 spans.
    for (int i = 0; i < 999; ++i) {
      auto s = root->StartSpan("create_iterator");
      s->SetLabels({"measurement", "cpu", "shard", std::to_string(i)});
      // One field of each kind, with values that follow i: span 2 has cached true, series 2,
      // points 2000 and planning 1502 ns.
      s->SetFields({fields::String("cost", "files=3 blocks=17"), fields::Bool("cached", i % 2 == 0),
                    fields::Int64("series", i), fields::Uint64("points", uint64_t(i) * 1000),
                    fields::Duration("planning", std::chrono::nanoseconds(1500 + i)), fields::Float64("ratio", 0.25)});
      s->Finish();
    }
    root->Finish();
    return tr.MarshalBinary().value();
  }();
  return bytes;
}

void BM_WireMarshal(benchmark::State& state) {
  // Inside this namespace wire:: finds the project's own message classes; the leading :: used
  // further down selects the protoc class of the same name.
  wire::Trace t;
  (void)t.Unmarshal(wire::Bytes(sampleBytes()));
  for (auto _ : state) benchmark::DoNotOptimize(t.Marshal());
  state.SetBytesProcessed(state.iterations() * int64_t(sampleBytes().size()));
}
BENCHMARK(BM_WireMarshal);

void BM_WireUnmarshal(benchmark::State& state) {
  for (auto _ : state) {
    // A new message for each pass, so decoding starts from an empty one; making and destroying it
    // is part of the measured time.
    wire::Trace t;
    benchmark::DoNotOptimize(t.Unmarshal(wire::Bytes(sampleBytes())));
  }
  state.SetBytesProcessed(state.iterations() * int64_t(sampleBytes().size()));
}
BENCHMARK(BM_WireUnmarshal);

void BM_GeneratedSerialize(benchmark::State& state) {
  ::wire::Trace t;
  // Parsed before the loop, so that only serializing is timed, as in BM_WireMarshal.
  t.ParseFromString(sampleBytes());
  for (auto _ : state) benchmark::DoNotOptimize(t.SerializeAsString());
  state.SetBytesProcessed(state.iterations() * int64_t(sampleBytes().size()));
}
BENCHMARK(BM_GeneratedSerialize);

void BM_GeneratedParse(benchmark::State& state) {
  for (auto _ : state) {
    ::wire::Trace t;
    benchmark::DoNotOptimize(t.ParseFromString(sampleBytes()));
  }
  state.SetBytesProcessed(state.iterations() * int64_t(sampleBytes().size()));
}
BENCHMARK(BM_GeneratedParse);

// The whole road: a trace's spans to bytes and back.
void BM_TraceMarshalBinary(benchmark::State& state) {
  Trace tr;
  (void)tr.UnmarshalBinary(sampleBytes());
  for (auto _ : state) benchmark::DoNotOptimize(tr.MarshalBinary());
  state.SetBytesProcessed(state.iterations() * int64_t(sampleBytes().size()));
}
BENCHMARK(BM_TraceMarshalBinary);

void BM_TraceUnmarshalBinary(benchmark::State& state) {
  for (auto _ : state) {
    // The trace starts empty in each pass, as the messages do in the two decoding benchmarks
    // above.
    Trace tr;
    benchmark::DoNotOptimize(tr.UnmarshalBinary(sampleBytes()));
  }
  state.SetBytesProcessed(state.iterations() * int64_t(sampleBytes().size()));
}
BENCHMARK(BM_TraceUnmarshalBinary);

}  // namespace
}  // namespace vorn::tracing

BENCHMARK_MAIN();
