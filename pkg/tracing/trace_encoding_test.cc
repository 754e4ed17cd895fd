/*
 * Checks the binary form of traces and span contexts in both directions, partly by round trips and
 * partly against bytes written out by hand. Most cases store fixed spans in a trace, encode it,
 * decode the bytes into a second trace and look spans up there by id. Others build wire messages
 * directly, to reach input that the encoder does not produce, such as unknown field kinds or an
 * odd label count. Several cases decode into a trace that already holds a span, which shows
 * whether the old content was replaced or kept.
 */
#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "pkg/tracing/trace.h"
#include "pkg/tracing/trace_test_util.h"
#include "pkg/tracing/wire/binary.h"

namespace vorn::tracing {
namespace {

using namespace std::string_literals;

// The span id of a trace, decoded from bytes.
RawSpan spanOf(const Trace& tr, uint64_t id) {
  // A span is found by its own id as the top of a tree, so its parent need not be stored. When it
  // is missing, the empty RawSpan lets the caller's checks fail without a null dereference.
  std::unique_ptr<TreeNode> n = tr.TreeFrom(id);
  EXPECT_NE(n, nullptr) << id;
  return n ? n->Raw : RawSpan();
}

std::string bytesOf(const wire::Trace& t) { return t.Marshal(); }

TEST(TraceEncodingTest, RoundTrip) {
  Trace empty;
  EXPECT_EQ(empty.MarshalBinary().value(), "");
  Trace fromNothing;
  AddSpan(fromNothing, 9, 0, "old");
  // Empty input is a valid trace without spans, so decoding succeeds and removes the span added
  // above.
  ASSERT_FALSE(fromNothing.UnmarshalBinary(""));
  EXPECT_EQ(fromNothing.Tree(), nullptr);

  Trace tr;
  auto s = StartFixedSpan(tr, 7, 0, "select", Time{1600000000, 123});
  s->SetLabels({"db", "x", "rp", "autogen"});
  s->SetFields({fields::String("s", "text"), fields::Bool("b", false), fields::Int64("i", -5),
                fields::Uint64("u", UINT64_MAX), fields::Duration("d", std::chrono::nanoseconds(1500)),
                fields::Float64("f", 1.5)});
  s->Finish();
  AddSpan(tr, 8, 7, "child");  // started at the epoch

  Trace back;
  ASSERT_FALSE(back.UnmarshalBinary(tr.MarshalBinary().value()));
  const RawSpan got = spanOf(back, 7);
  // The trace id 42 comes from kRootParent, which StartFixedSpan passes on; only the span id is
  // set by hand.
  EXPECT_EQ(got.Context, (SpanContext{42, 7}));
  EXPECT_EQ(got.ParentSpanID, 0u);
  EXPECT_EQ(got.Name, "select");
  EXPECT_EQ(got.Start, (Time{1600000000, 123}));
  EXPECT_EQ(got.Labels, (labels::Labels{{"db", "x"}, {"rp", "autogen"}}));
  ASSERT_EQ(got.Fields.size(), 6u);
  std::vector<std::string> texts;
  for (const fields::Field& f : got.Fields) texts.push_back(f.String());
  // The fields were set in the order s, b, i, u, d, f and come back sorted by key.
  EXPECT_EQ(texts, (std::vector<std::string>{"b: false", "d: 1.5µs", "f: 1.5", "i: -5", "s: text",
                                             "u: 18446744073709551615"}));
  EXPECT_EQ(spanOf(back, 8).Start, (Time{0, 0}));
  EXPECT_EQ(spanOf(back, 8).ParentSpanID, 7u);
}

TEST(TraceEncodingTest, AbsentStartIsTheZeroInstant) {
  // One span with an empty context and no start_time: it starts at
  // 0001-01-01T00:00:00Z, while an empty start_time message is the epoch.
  Trace tr;
  // 0x0a is field 1 with wire type 2: a span of two bytes, which holds a context of length 0. The
  // s suffix is needed because a plain literal would end at its first zero byte when turned into a
  // view.
  ASSERT_FALSE(tr.UnmarshalBinary("\x0a\x02\x0a\x00"s));
  EXPECT_EQ(spanOf(tr, 0).Start, (Time{-62135596800, 0}));
  EXPECT_TRUE(spanOf(tr, 0).Start.IsZero());
  // 0x22 is field 4 with wire type 2, here with length 0, and the span's own length grows from 2
  // to 4.
  ASSERT_FALSE(tr.UnmarshalBinary("\x0a\x04\x0a\x00\x22\x00"s));
  EXPECT_EQ(spanOf(tr, 0).Start, (Time{0, 0}));
}

TEST(TraceEncodingTest, FieldsOnTheWire) {
  // A float of 1.5 travels as kind 6 with its bit pattern.
  Trace tr;
  auto s = StartFixedSpan(tr, 1, 0, "");
  s->SetFields({fields::Float64("f", 1.5)});
  s->Finish();
  wire::Trace w;
  ASSERT_FALSE(w.Unmarshal(wire::Bytes(tr.MarshalBinary().value())));
  ASSERT_EQ(w.Spans.at(0).Fields.size(), 1u);
  EXPECT_EQ(w.Spans[0].Fields[0], (wire::Field{"f", wire::FieldTypeFloat64, int64_t(0x3FF8000000000000)}));

  // Kinds 5 and 7 are dropped; a number kind whose oneof holds a string
  // reads 0; two fields of one key give one.
  wire::Span span;
  span.Context = {1, 2};
  span.Fields = {{"five", wire::Field_FieldType(5), int64_t(1)},
                 {"seven", wire::Field_FieldType(7), int64_t(1)},
                 {"i", wire::FieldTypeInt64, std::string("x")},
                 {"k", wire::FieldTypeUint64, int64_t(1)},
                 {"k", wire::FieldTypeUint64, int64_t(2)},
                 {"s", wire::FieldTypeString, {}}};
  Trace back;
  ASSERT_FALSE(back.UnmarshalBinary(bytesOf(wire::Trace{{span}})));
  const RawSpan got = spanOf(back, 2);
  std::vector<std::string> keys;
  for (const fields::Field& f : got.Fields) keys.push_back(f.String());
  // Of six fields, two have unknown kinds and two share the key "k", which leaves three.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], "i: 0");
  // Either value passes, so the test does not fix which of two equal keys survives.
  EXPECT_TRUE(keys[1] == "k: 1" || keys[1] == "k: 2") << keys[1];
  EXPECT_EQ(keys[2], "s: ");
}

TEST(TraceEncodingTest, DuplicatesOddLabelsAndRanges) {
  wire::Span first;
  first.Context = {1, 5};
  first.Name = "first";
  wire::Span second = first;
  second.Name = "second";
  Trace tr;
  ASSERT_FALSE(tr.UnmarshalBinary(bytesOf(wire::Trace{{first, second}})));
  // Both spans have id 5, and the later one in the bytes replaces the first.
  EXPECT_EQ(spanOf(tr, 5).Name, "second");

  // An odd count of label strings fails, naming the span; the trace stays.
  wire::Span odd = first;
  odd.Labels = {"k", "v", "lonely"};
  EXPECT_EQ(tr.UnmarshalBinary(bytesOf(wire::Trace{{odd}})).message(),
            "span 5: an odd number of label strings (3)");
  EXPECT_EQ(spanOf(tr, 5).Name, "second");

  // The year 10000 cannot be carried.
  Trace late;
  AddSpan(late, 1, 0, "late", Time{wire::kMaxTimestampSeconds + 1, 0});
  EXPECT_EQ(late.MarshalBinary().error().message(),
            "timestamp out of range: 253402300800 seconds and 0 nanoseconds, outside 0001-01-01T00:00:00Z up to "
            "10000-01-01T00:00:00Z");
  Trace last;
  // Both bounds are inclusive: the last nanosecond of the year 9999 still encodes.
  AddSpan(last, 1, 0, "last", Time{wire::kMaxTimestampSeconds, 999'999'999});
  EXPECT_TRUE(last.MarshalBinary());
}

TEST(TraceEncodingTest, TruncationKeepsTheOldSpans) {
  Trace tr;
  auto s = StartFixedSpan(tr, 3, 1, "span", Time{10, 20});
  s->SetLabels({"a", "b"});
  s->SetFields({fields::Int64("n", 300), fields::String("s", "x")});
  s->Finish();
  const std::string bytes = tr.MarshalBinary().value();
  Trace keep;
  AddSpan(keep, 9, 0, "old");
  // The loop starts at 1 because the empty prefix is a valid trace and would clear the old span.
  // With a single span, every longer cut falls inside its key, length or body; between two spans a
  // cut could be valid.
  for (size_t n = 1; n < bytes.size(); ++n) {
    EXPECT_EQ(keep.UnmarshalBinary(std::string_view(bytes).substr(0, n)), ErrUnexpectedEOF) << n;
  }
  EXPECT_EQ(spanOf(keep, 9).Name, "old");
  ASSERT_FALSE(keep.UnmarshalBinary(bytes));
  EXPECT_EQ(keep.TreeFrom(9), nullptr);
  EXPECT_EQ(spanOf(keep, 3).Name, "span");
}

TEST(TraceEncodingTest, SpanContext) {
  EXPECT_EQ(SpanContext{}.MarshalBinary(), "");
  // 0x08 and 0x10 are the keys of fields 1 and 2. 300 is 2 * 128 + 44, so its low seven bits give
  // 0xac (44 with the continuation bit) and the rest gives 0x02.
  EXPECT_EQ((SpanContext{1, 300}.MarshalBinary()), "\x08\x01\x10\xac\x02"s);
  SpanContext c{5, 6};
  ASSERT_FALSE(c.UnmarshalBinary("\x10\x07"s));
  // The trace id was not in the bytes, so it is 0 now and no longer 5.
  EXPECT_EQ(c, (SpanContext{0, 7}));
  // A key without its value fails, and the context keeps what the last successful decoding gave
  // it.
  EXPECT_EQ(c.UnmarshalBinary("\x08"s), ErrUnexpectedEOF);
  EXPECT_EQ(c, (SpanContext{0, 7}));
}

}  // namespace
}  // namespace vorn::tracing
