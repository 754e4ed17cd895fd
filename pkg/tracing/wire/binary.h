// The binary form of traces: the proto3 messages of package "wire"
// (SpanContext, Span, Trace, Field and the standard Timestamp), with their
// encoder and decoder.
//
// Field table (number, name, type, wire type):
//   SpanContext  1 trace_id        uint64               varint
//                2 span_id         uint64               varint
//   Span         1 context         SpanContext          length-delimited, always written
//                2 parent_span_id  uint64               varint
//                3 name            string               length-delimited
//                4 start_time      Timestamp            length-delimited, always written
//                5 labels          repeated string      length-delimited (key, value, ...)
//                6 fields          repeated Field       length-delimited, every element written
//   Trace        1 spans           repeated Span        length-delimited
//   Field        1 key             string               length-delimited
//                2 field_type      enum FieldType       varint
//                3 numeric_val     sfixed64 (oneof)     64-bit little-endian, written when set
//                4 string_val      string (oneof)       length-delimited, written when set
//   Timestamp    1 seconds         int64                varint
//                2 nanos           int32                varint
// Members are written in field order; zero scalars and empty strings are
// left out (proto3), except where the table says otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::tracing::wire {

// Wire types of a field key's low three bits.
inline constexpr int kWireVarint = 0;
inline constexpr int kWireFixed64 = 1;
inline constexpr int kWireBytes = 2;
inline constexpr int kWireStartGroup = 3;
inline constexpr int kWireEndGroup = 4;
inline constexpr int kWireFixed32 = 5;

// Field numbers.
inline constexpr int kSpanContextTraceID = 1;
inline constexpr int kSpanContextSpanID = 2;
inline constexpr int kSpanContext = 1;
inline constexpr int kSpanParentSpanID = 2;
inline constexpr int kSpanName = 3;
inline constexpr int kSpanStart = 4;
inline constexpr int kSpanLabels = 5;
inline constexpr int kSpanFields = 6;
inline constexpr int kTraceSpans = 1;
inline constexpr int kFieldKey = 1;
inline constexpr int kFieldFieldType = 2;
inline constexpr int kFieldNumericVal = 3;
inline constexpr int kFieldStringVal = 4;
inline constexpr int kTimestampSeconds = 1;
inline constexpr int kTimestampNanos = 2;

// The carried instants: from 0001-01-01T00:00:00Z up to, not including,
// 10000-01-01T00:00:00Z, with nanoseconds 0 to 999,999,999.
inline constexpr int64_t kMinTimestampSeconds = -62135596800;
inline constexpr int64_t kMaxTimestampSeconds = 253402300799;

// Fixed decoding errors, compared by identity. Data that ends inside a key,
// a value or a nested message fails with ErrUnexpectedEOF ("unexpected
// EOF").
inline const Error ErrIntOverflowBinary = NewError("proto: integer overflow");
inline const Error ErrInvalidLengthBinary = NewError("proto: negative length found during unmarshaling");
inline const Error ErrUnexpectedEndOfGroupBinary = NewError("proto: unexpected end of group");

// The kind of a field's value on the wire (there is no 5: the float kind is
// 6 here and 5 inside the process).
enum Field_FieldType : int32_t {
  FieldTypeString = 0,
  FieldTypeBool = 1,
  FieldTypeInt64 = 2,
  FieldTypeUint64 = 3,
  FieldTypeDuration = 4,
  FieldTypeFloat64 = 6,
};

// "STRING", "BOOL", "INT_64", "UINT_64", "DURATION", "FLOAT_64", or the
// decimal number of any other value.
std::string String(Field_FieldType t);

// Fails unless seconds and nanos lie in the carried range, with
// "timestamp out of range: S seconds and N nanoseconds, outside
// 0001-01-01T00:00:00Z up to 10000-01-01T00:00:00Z".
Error CheckTimestamp(int64_t seconds, int64_t nanos);

struct Timestamp {
  int64_t Seconds = 0;
  int32_t Nanos = 0;

  size_t Size() const;
  Error Unmarshal(std::span<const uint8_t> b);
  bool operator==(const Timestamp&) const = default;
};

struct SpanContext {
  uint64_t TraceID = 0;
  uint64_t SpanID = 0;

  size_t Size() const;
  std::string Marshal() const;
  // Decodes into this record: members present in b overwrite, the others
  // stay.
  Error Unmarshal(std::span<const uint8_t> b);
  bool operator==(const SpanContext&) const = default;
};

struct Field {
  std::string Key;
  Field_FieldType FieldType = FieldTypeString;
  // The oneof "value": nothing, numeric_val or string_val.
  std::variant<std::monostate, int64_t, std::string> Value;

  // The member, or 0 / empty when the oneof holds the other or nothing.
  int64_t GetNumericVal() const;
  std::string_view GetStringVal() const;

  size_t Size() const;
  Error Unmarshal(std::span<const uint8_t> b);
  bool operator==(const Field&) const = default;
};

struct Span {
  wire::SpanContext Context;
  uint64_t ParentSpanID = 0;
  std::string Name;
  // The zero instant 0001-01-01T00:00:00Z until a start_time is decoded: a
  // span whose start_time is absent starts there, not at the epoch.
  Timestamp Start{kMinTimestampSeconds, 0};
  std::vector<std::string> Labels;
  std::vector<Field> Fields;

  size_t Size() const;
  Error Unmarshal(std::span<const uint8_t> b);
  bool operator==(const Span&) const = default;
};

struct Trace {
  std::vector<Span> Spans;

  size_t Size() const;
  // A new buffer of exactly Size() bytes.
  std::string Marshal() const;
  // Writes the message backwards so that it ends at the end of buf (which
  // holds at least Size() bytes) and returns the count written.
  size_t MarshalToSizedBuffer(std::span<uint8_t> buf) const;
  Error Unmarshal(std::span<const uint8_t> b);
  bool operator==(const Trace&) const = default;
};

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vorn::tracing::wire
