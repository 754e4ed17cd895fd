/*
 * Builds wire messages by hand or with the generated protobuf classes and checks that Trace and
 * its nested records read and write them as expected. The helpers compose: varint makes keys and
 * lengths, bytesField wraps a payload, and nested bytesField calls put a field inside a span
 * inside a trace. Decoding enters at Trace through decode, so the nested decoders are reached by
 * wrapping their bytes, and their errors must come out of the outer levels unchanged. The last
 * test takes random messages and uses the generated classes as the reference in both directions.
 */
#include "pkg/tracing/wire/binary.h"

#include <random>

#include <gtest/gtest.h>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/tracing/wire/binary.pb.h"

namespace vorn::tracing::wire {
namespace {

using namespace std::string_literals;

// Seven bits go into each byte, lowest group first, with the top bit set on all but the last: 300
// = 2 * 128 + 44 becomes ac 02. A negative number cast to uint64_t takes ten bytes.
std::string varint(uint64_t v) {
  std::string out;
  binaryutil::AppendUvarint(&out, v);
  return out;
}
// The key is the field number shifted past the wire type, so field 5 gives 5 << 3 | 2 = 0x2a. The
// length comes from b itself, so a malformed payload still gets a correct outer length and the
// failure arises inside the nested message.
std::string bytesField(int field, std::string_view b) {
  return varint(uint64_t(field) << 3 | 2) + varint(b.size()) + std::string(b);
}

// The zero instant as a Timestamp message: seconds -62135596800.
const std::string kZeroTimestamp = "\x08"s + varint(uint64_t(kMinTimestampSeconds));

// The returned error tests false on success. Without a target the records go to a scratch trace,
// for cases where only the error matters.
Error decode(std::string_view b, Trace* t = nullptr) {
  Trace scratch;
  return (t ? t : &scratch)->Unmarshal(Bytes(b));
}

TEST(WireTest, FixedBytes) {
  EXPECT_EQ(Trace().Marshal(), "");
  Trace empty;
  EXPECT_FALSE(decode("", &empty));
  EXPECT_TRUE(empty.Spans.empty());

  // A span with nothing but its zero context and unset start.
  Span bare;
  bare.Start = {kMinTimestampSeconds, 0};
  // The s suffix keeps the zero byte, at which a plain literal would end. The context has length 0
  // but is present, and the start is written even though it holds the default.
  const std::string bareBytes = "\x0a\x00"s + bytesField(4, kZeroTimestamp);
  EXPECT_EQ(Trace{{bare}}.Marshal(), bytesField(1, bareBytes));
  EXPECT_EQ(bare.Size(), bareBytes.size());

  // 0x3FF8000000000000 is the bit pattern of the double 1.5; numeric_val carries floats as raw
  // bits, which appear below in little-endian order, ending in f8 3f.
  Field f15{"f", FieldTypeFloat64, int64_t(0x3FF8000000000000)};
  Field no{"b", FieldTypeBool, int64_t(0)};
  Field empty_str{"s", FieldTypeString, std::string()};
  Span s;
  s.Context = {1, 300};
  s.ParentSpanID = 2;
  s.Name = "n";
  s.Start = {1, 5};
  s.Labels = {"k", ""};
  // Together the fields cover the states of the oneof: a number, a zero and an empty string that
  // must be written because they are set, and nothing, which still leaves an element of length 0.
  s.Fields = {f15, no, empty_str, Field{"", FieldTypeString, {}}};
  // Literals are split after \x01 because f and b are hex digits and would be taken into the
  // escape. The field of key "s" has no 10 xx pair, since its type is 0 and zero scalars are left
  // out.
  const std::string want = bytesField(1, "\x08\x01\x10\xac\x02") + "\x10\x02"s + bytesField(3, "n") +
                           bytesField(4, "\x08\x01\x10\x05") + bytesField(5, "k") + bytesField(5, "") +
                           bytesField(6, "\x0a\x01" "f" "\x10\x06\x19\x00\x00\x00\x00\x00\x00\xf8\x3f"s) +
                           bytesField(6, "\x0a\x01" "b" "\x10\x01\x19\x00\x00\x00\x00\x00\x00\x00\x00"s) +
                           bytesField(6, "\x0a\x01" "s" "\x22\x00"s) + bytesField(6, "");
  ASSERT_EQ(Trace{{s}}.Marshal(), bytesField(1, want));

  // The message takes 66 bytes, so in a buffer of 100 it must fill the last 66 and leave the first
  // 34 at 0xEE. An exactly sized buffer could not show a write at the wrong end.
  std::vector<uint8_t> buf(100, 0xEE);
  const size_t n = Trace{{s}}.MarshalToSizedBuffer(buf);
  EXPECT_EQ(n, Trace{{s}}.Size());
  EXPECT_EQ(std::string(buf.end() - long(n), buf.end()), Trace{{s}}.Marshal());
  EXPECT_EQ(buf[0], 0xEE);

  Trace back;
  ASSERT_FALSE(decode(Trace{{s}}.Marshal(), &back));
  ASSERT_EQ(back.Spans.size(), 1u);
  EXPECT_EQ(back.Spans[0], s);
}

TEST(WireTest, FieldTypeNames) {
  EXPECT_EQ(String(FieldTypeFloat64), "FLOAT_64");
  EXPECT_EQ(String(FieldTypeUint64), "UINT_64");
  EXPECT_EQ(String(Field_FieldType(5)), "5");
  EXPECT_EQ((Field{"k", FieldTypeInt64, std::string("x")}.GetNumericVal()), 0);
  EXPECT_EQ((Field{"k", FieldTypeInt64, int64_t(3)}.GetStringVal()), "");
}

TEST(WireTest, ErrorTable) {
  // Ten bytes of seven bits already cover 64 bits, so a tenth byte that still announces another is
  // an overflow, not the end of the data.
  const std::string eleven = std::string(10, '\x80') + "\x01";
  EXPECT_EQ(decode(eleven), ErrIntOverflowBinary);
  EXPECT_EQ(decode("\x0a" + std::string(10, '\xff') + "\x01"), ErrIntOverflowBinary);
  // A length of 2^63 reads as negative; one that ends past the largest
  // position is invalid too; one short of that runs past the data.
  EXPECT_EQ(decode("\x0a" + varint(uint64_t(1) << 63)), ErrInvalidLengthBinary);
  // The key and the nine-byte length end at position 10, and the end of the value is 10 + length.
  // INT64_MAX - 9 gives INT64_MAX + 1, which overflows; INT64_MAX - 10 gives exactly INT64_MAX,
  // which is representable but far past the data.
  EXPECT_EQ(decode("\x0a" + varint(uint64_t(INT64_MAX))), ErrInvalidLengthBinary);
  EXPECT_EQ(decode("\x0a" + varint(uint64_t(INT64_MAX) - 9)), ErrInvalidLengthBinary);
  EXPECT_EQ(decode("\x0a" + varint(uint64_t(INT64_MAX) - 10)), ErrUnexpectedEOF);
  // Data that ends inside a key, a value, a nested message.
  EXPECT_EQ(decode("\x80"), ErrUnexpectedEOF);
  EXPECT_EQ(decode("\x0a\x05" "ab"), ErrUnexpectedEOF);
  // The outer length is right here; it is the context inside the span that promises five bytes and
  // has none. A nested decoder must stop at the end of its own slice.
  EXPECT_EQ(decode(bytesField(1, "\x0a\x05")), ErrUnexpectedEOF);
  EXPECT_EQ(decode(bytesField(1, bytesField(6, "\x19\x01\x02"))), ErrUnexpectedEOF);
  // Unknown fields are skipped, whatever their wire type; wire types 6 and
  // 7 fail.
  EXPECT_FALSE(decode("\x38\x05"s + "\x39" + std::string(8, '\0') + "\x3a\x01" "x" + "\x3d" + std::string(4, '\0') +
                      "\x3b\x08\x01\x3c"));
  // 0x3e is 7 << 3 | 6: field 7 is unknown, so the key reaches the skipper, which rejects the wire
  // type.
  EXPECT_EQ(decode("\x3e").message(), "proto: illegal wireType 6");
  EXPECT_EQ(decode("\x3f").message(), "proto: illegal wireType 7");
  EXPECT_EQ(decode("\x3b\x08\x01"), ErrUnexpectedEOF);       // a group never closed
  EXPECT_EQ(decode("\x39\x01\x02"), ErrUnexpectedEOF);       // 64-bit value cut short
  EXPECT_EQ(decode("\x3a\x05" "xy"), ErrUnexpectedEOF);         // bytes cut short
  EXPECT_EQ(decode("\x3a" + varint(uint64_t(1) << 63)), ErrInvalidLengthBinary);
  // End of group as a member's key; field numbers 0 and below.
  EXPECT_EQ(decode("\x0c").message(), "proto: Trace: wiretype end group for non-group");
  // The same byte 0x0c, field 1 with wire type 4, is placed one level deeper each time; the error
  // must name the innermost message being decoded.
  EXPECT_EQ(decode(bytesField(1, "\x0c")).message(), "proto: Span: wiretype end group for non-group");
  EXPECT_EQ(decode(bytesField(1, bytesField(1, "\x0c"))).message(),
            "proto: SpanContext: wiretype end group for non-group");
  EXPECT_EQ(decode(bytesField(1, bytesField(6, "\x0c"))).message(), "proto: Field: wiretype end group for non-group");
  EXPECT_EQ(decode("\x02\x00").message(), "proto: Trace: illegal tag 0 (wire type 2)");
  // The field number is cut to a signed 32-bit value, so 0x80000000 turns into -2147483648 and is
  // refused like 0.
  EXPECT_EQ(decode(varint(uint64_t(0x80000000) << 3)).message(),
            "proto: Trace: illegal tag -2147483648 (wire type 0)");
  // Known members with the wrong wire type.
  struct Wrong {
    std::string bytes;
    const char* member;
    int wire;
  };
  // Each first byte pairs a known number with a wire type that its member doesn't take, such as
  // 0x11 = 2 << 3 | 1 for ParentSpanID, a varint. The expected names are those of the C++ members,
  // not the names in the field table.
  const Wrong wrong[] = {
      {"\x08\x01", "Spans", 0},
      {bytesField(1, "\x08\x01"), "Context", 0},
      {bytesField(1, "\x11" + std::string(8, '\0')), "ParentSpanID", 1},
      {bytesField(1, "\x18\x01"), "Name", 0},
      {bytesField(1, "\x20\x01"), "Start", 0},
      {bytesField(1, "\x28\x01"), "Labels", 0},
      {bytesField(1, "\x30\x01"), "Fields", 0},
      {bytesField(1, bytesField(1, "\x0a\x00")), "TraceID", 2},
      {bytesField(1, bytesField(1, "\x12\x00")), "SpanID", 2},
      {bytesField(1, bytesField(6, "\x08\x01")), "Key", 0},
      {bytesField(1, bytesField(6, "\x12\x00")), "FieldType", 2},
      {bytesField(1, bytesField(6, "\x18\x01")), "NumericVal", 0},
      {bytesField(1, bytesField(6, "\x20\x01")), "StringVal", 0},
  };
  for (const Wrong& w : wrong) {
    EXPECT_EQ(decode(w.bytes).message(),
              "proto: wrong wireType = " + std::to_string(w.wire) + " for field " + w.member);
  }
  // Start instants outside the carried range.
  const std::string tooLate = bytesField(1, bytesField(4, "\x08" + varint(uint64_t(kMaxTimestampSeconds) + 1)));
  EXPECT_EQ(decode(tooLate).message(),
            "timestamp out of range: 253402300800 seconds and 0 nanoseconds, outside 0001-01-01T00:00:00Z up to "
            "10000-01-01T00:00:00Z");
  // The message reports 0 seconds, not the zero instant: a start_time that is present is decoded
  // from an empty Timestamp, and only an absent one leaves the span's default.
  const std::string badNanos = bytesField(1, bytesField(4, "\x10" + varint(uint64_t(int64_t(-1)))));
  EXPECT_EQ(decode(badNanos).message(),
            "timestamp out of range: 0 seconds and -1 nanoseconds, outside 0001-01-01T00:00:00Z up to "
            "10000-01-01T00:00:00Z");
  // The fixed errors keep their texts; the end of a group that was never
  // opened cannot come out of the skipper, which stops as soon as the group
  // it entered closes.
  EXPECT_EQ(ErrIntOverflowBinary.message(), "proto: integer overflow");
  EXPECT_EQ(ErrInvalidLengthBinary.message(), "proto: negative length found during unmarshaling");
  EXPECT_EQ(ErrUnexpectedEndOfGroupBinary.message(), "proto: unexpected end of group");
}

TEST(WireTest, LastOccurrenceRules) {
  // A repeated context merges; a repeated start replaces; the oneof keeps
  // the last member; field_type is truncated to 32 bits.
  const std::string span = bytesField(1, "\x08\x07\x10\x09") + bytesField(1, "\x10\x0b") + bytesField(4, "\x08\x05\x10\x06") +
                           bytesField(4, "\x08\x08") +
                           bytesField(6, "\x10" + varint((uint64_t(1) << 32) | 2) + "\x22\x01" "x" "\x19" + std::string(8, '\x01'));
  Trace t;
  ASSERT_FALSE(decode(bytesField(1, span), &t));
  const Span& s = t.Spans.at(0);
  // The second context carries only span_id, so 11 replaces 9 while trace_id 7 stays. The second
  // start has no nanos, and the 6 of the first must not survive.
  EXPECT_EQ(s.Context, (SpanContext{7, 11}));
  EXPECT_EQ(s.Start, (Timestamp{8, 0}));
  EXPECT_EQ(s.Fields.at(0).FieldType, FieldTypeInt64);
  EXPECT_EQ(s.Fields.at(0).GetNumericVal(), 0x0101010101010101);
  // Strings are raw bytes.
  ASSERT_FALSE(decode(bytesField(1, bytesField(3, "\xff\xfe")), &t));
  EXPECT_EQ(t.Spans.back().Name, "\xff\xfe");
}

// Converts the generated classes' parse of a trace into this package's
// records.
Trace fromGenerated(const ::wire::Trace& g) {
  Trace t;
  for (const ::wire::Span& gs : g.spans()) {
    Span& s = t.Spans.emplace_back();
    s.Context = {gs.context().trace_id(), gs.context().span_id()};
    s.ParentSpanID = gs.parent_span_id();
    s.Name = gs.name();
    // An absent start must keep the default of Span. The generated getter would return 0 seconds,
    // the epoch, and the comparison would fail.
    if (gs.has_start_time()) s.Start = {gs.start_time().seconds(), gs.start_time().nanos()};
    s.Labels.assign(gs.labels().begin(), gs.labels().end());
    for (const ::wire::Field& gf : gs.fields()) {
      Field& f = s.Fields.emplace_back();
      f.Key = gf.key();
      f.FieldType = Field_FieldType(gf.field_type());
      // The case is tested, not the value, so that a member set to 0 or "" stays distinct from an
      // empty oneof.
      if (gf.value_case() == ::wire::Field::kNumericVal) f.Value = gf.numeric_val();
      if (gf.value_case() == ::wire::Field::kStringVal) f.Value = gf.string_val();
    }
  }
  return t;
}

// Lengths run from 0 to 5, so empty strings occur. Only ASCII letters are used because proto3
// parsing in the generated classes rejects strings that aren't valid UTF-8.
std::string randomText(std::mt19937_64& rng) {
  std::string s(rng() % 6, 'a');
  for (char& c : s) c = char('a' + rng() % 26);
  return s;
}

TEST(WireTest, AgainstTheGeneratedClasses) {
  // A fixed seed makes the round number in a failure message enough to reproduce it.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    ::wire::Trace g;
    const int spans = int(rng() % 4);
    for (int i = 0; i < spans; ++i) {
      ::wire::Span* s = g.add_spans();
      s->mutable_context()->set_trace_id(rng() % 3 == 0 ? 0 : rng());
      s->mutable_context()->set_span_id(rng() % 1000);
      s->set_parent_span_id(rng() % 2 == 0 ? 0 : rng());
      s->set_name(randomText(rng));
      s->mutable_start_time()->set_seconds(kMinTimestampSeconds + int64_t(rng() % uint64_t(kMaxTimestampSeconds - kMinTimestampSeconds)));
      s->mutable_start_time()->set_nanos(int32_t(rng() % 1'000'000'000));
      for (int l = int(rng() % 5); l > 0; --l) s->add_labels(randomText(rng));
      for (int f = int(rng() % 4); f > 0; --f) {
        ::wire::Field* field = s->add_fields();
        field->set_key(randomText(rng));
        // Half the fields get 6 and the others 0 to 4; 5 is not a type on the wire.
        field->set_field_type(::wire::Field_FieldType(rng() % 2 == 0 ? 6 : rng() % 5));
        switch (rng() % 3) {
          case 0: field->set_numeric_val(int64_t(rng())); break;
          case 1: field->set_string_val(randomText(rng)); break;
          default: break;
        }
        if (rng() % 4 == 0) field->GetReflection()->MutableUnknownFields(field)->AddVarint(9, rng());
      }
      auto* unknown = s->GetReflection()->MutableUnknownFields(s);
      if (rng() % 3 == 0) unknown->AddFixed32(15, uint32_t(rng()));
      if (rng() % 3 == 0) {
        // A second context, which both readers merge into the first.
        ::wire::SpanContext more;
        // The + 1 keeps the id from being 0, which would be left out and make the second context
        // empty.
        more.set_span_id(rng() % 1000 + 1);
        unknown->AddLengthDelimited(1, more.SerializeAsString());
      }
      if (rng() % 4 == 0) unknown->AddGroup(20)->AddVarint(1, 1);
    }
    std::string bytes;
    ASSERT_TRUE(g.SerializeToString(&bytes));
    ::wire::Trace parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    Trace mine;
    ASSERT_FALSE(decode(bytes, &mine)) << round;
    // The reference is the parsed message, not g, because only parsing merges the second context
    // into the first.
    ASSERT_EQ(mine, fromGenerated(parsed)) << round;

    // What this package writes, the generated classes write too (for
    // messages without unknown fields).
    std::string clean;
    ASSERT_TRUE(parsed.SerializeToString(&clean));
    ::wire::Trace noUnknown;
    noUnknown.ParseFromString(clean);
    noUnknown.DiscardUnknownFields();
    std::string want;
    noUnknown.SerializeToString(&want);
    // The generated classes leave an empty context and start out; this
    // package always writes them, so compare after adding them.
    for (::wire::Span& s : *noUnknown.mutable_spans()) {
      // Asking for the mutable member marks it present, so it is serialized even when empty.
      s.mutable_context();
      s.mutable_start_time();
    }
    noUnknown.SerializeToString(&want);
    ASSERT_EQ(fromGenerated(noUnknown).Marshal(), want) << round;
  }
}

}  // namespace
}  // namespace vorn::tracing::wire
