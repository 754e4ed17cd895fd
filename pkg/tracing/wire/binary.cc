/*
 * Encodes and decodes the tracing messages in the protobuf wire format. Writing takes two passes:
 * Size computes the exact length, then the write functions fill a buffer of that length without
 * bounds checks, so each Size must count exactly what its write emits. Reading goes through
 * readMessage, which takes one key at a time and hands known fields to the message's own function,
 * while Reader keeps the position within the bytes and skips the rest. Nested messages are decoded
 * by calling their Unmarshal on the part of the bytes that holds them.
 */
#include "pkg/tracing/wire/binary.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "pkg/binaryutil/binaryutil.h"

namespace vorn::tracing::wire {

namespace {

// ---- Sizes and writing ------------------------------------------------------

size_t varintSize(uint64_t v) { return size_t(binaryutil::UvarintSize(v)); }

// A key of one byte: every field number here is below 16.
constexpr size_t kKeySize = 1;

// Key, length and content: a string of 300 bytes takes 1 + 2 + 300 = 303.
size_t bytesFieldSize(size_t len) { return kKeySize + varintSize(len) + len; }
// Zero takes no room because varintField writes nothing for it; the two must change together.
size_t varintFieldSize(uint64_t v) { return v == 0 ? 0 : kKeySize + varintSize(v); }
size_t stringFieldSize(std::string_view s) { return s.empty() ? 0 : bytesFieldSize(s.size()); }

// Writes forward into a buffer sized beforehand.
class Writer {
 public:
  // The writer knows no end of its buffer, so the caller must provide at least as many bytes as
  // Size returned.
  explicit Writer(uint8_t* p) : p_(p) {}

  // The field number sits above the three bits of the wire type: field 4 with wire type 2 gives
  // 0x22. Up to field 15 the result stays below 0x80 and is a complete varint of one byte.
  void key(int field, int wire) { *p_++ = uint8_t(field << 3 | wire); }
  void varint(uint64_t v) { p_ += binaryutil::PutUvarint(p_, v); }
  void varintField(int field, uint64_t v) {
    if (v == 0) return;
    key(field, kWireVarint);
    varint(v);
  }
  // Unlike stringField, this also writes an empty value, as a key and a length of 0.
  void bytesField(int field, std::string_view s) {
    key(field, kWireBytes);
    varint(s.size());
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void stringField(int field, std::string_view s) {
    if (!s.empty()) bytesField(field, s);
  }
  // A zero is written too, so a number that is set to 0 remains distinct from no number at all.
  void fixed64Field(int field, int64_t v) {
    key(field, kWireFixed64);
    binaryutil::PutUint64LE(p_, uint64_t(v));
    p_ += 8;
  }
  // The key and length of a nested message of size n.
  void message(int field, size_t n) {
    key(field, kWireBytes);
    varint(n);
  }

  uint8_t* p_;
};

void write(Writer& w, const SpanContext& c) {
  w.varintField(kSpanContextTraceID, c.TraceID);
  w.varintField(kSpanContextSpanID, c.SpanID);
}

void write(Writer& w, const Timestamp& t) {
  w.varintField(kTimestampSeconds, uint64_t(t.Seconds));
  // Widening to 64 bits first extends the sign, so a negative value takes ten bytes, as protobuf
  // encodes a negative int32. Timestamp::Size makes the same conversion.
  w.varintField(kTimestampNanos, uint64_t(int64_t(t.Nanos)));
}

void write(Writer& w, const Field& f) {
  w.stringField(kFieldKey, f.Key);
  w.varintField(kFieldFieldType, uint64_t(int64_t(f.FieldType)));
  // Value holds at most one of the two kinds, so at most one of these lines writes; an empty Value
  // leaves no trace in the bytes.
  if (const int64_t* n = std::get_if<int64_t>(&f.Value)) w.fixed64Field(kFieldNumericVal, *n);
  if (const std::string* s = std::get_if<std::string>(&f.Value)) w.bytesField(kFieldStringVal, *s);
}

void write(Writer& w, const Span& s) {
  w.message(kSpanContext, s.Context.Size());
  write(w, s.Context);
  w.varintField(kSpanParentSpanID, s.ParentSpanID);
  w.stringField(kSpanName, s.Name);
  // Start is written even when it is the epoch and its size is 0, because a reader takes a missing
  // start as the year 1 and not as the epoch.
  w.message(kSpanStart, s.Start.Size());
  write(w, s.Start);
  // Empty labels must be written as well: without the empty value in "a", "", the keys and values
  // after it would pair up wrongly.
  for (const std::string& l : s.Labels) w.bytesField(kSpanLabels, l);
  for (const Field& f : s.Fields) {
    w.message(kSpanFields, f.Size());
    write(w, f);
  }
}

void write(Writer& w, const Trace& t) {
  for (const Span& s : t.Spans) {
    w.message(kTraceSpans, s.Size());
    write(w, s);
  }
}

// ---- Reading ------------------------------------------------------------------

// A position in the bytes of one message.
struct Reader {
  std::span<const uint8_t> b;
  size_t i = 0;

  // The methods below keep i at or below b.size(), so the subtractions b.size() - i cannot wrap.
  bool done() const { return i >= b.size(); }

  // A varint of at most ten bytes (bits beyond 64 are dropped, as the
  // schema's other readers do; binaryutil's reader refuses them).
  Error varint(uint64_t* v) {
    uint64_t x = 0;
    for (unsigned shift = 0;; shift += 7) {
      // Ten bytes use the shifts 0 to 63; an eleventh would need 70 and is refused. The bytes 0xac
      // 0x02 give 44 + (2 << 7) = 300.
      if (shift >= 64) return ErrIntOverflowBinary;
      if (i >= b.size()) return ErrUnexpectedEOF;
      const uint8_t c = b[i++];
      x |= uint64_t(c & 0x7F) << shift;
      if (c < 0x80) break;
    }
    *v = x;
    return Error();
  }

  // The bytes of a length-delimited value.
  Error bytes(std::span<const uint8_t>* out) {
    uint64_t raw = 0;
    VORN_RETURN_IF_ERROR(varint(&raw));
    // As a signed number, a length of 2^63 or more is negative, and the next line refuses it as
    // invalid.
    const int64_t len = int64_t(raw);
    if (len < 0) return ErrInvalidLengthBinary;
    // Tells a length whose end would pass the largest signed 64-bit offset from one that merely
    // runs past the data. The subtraction is on this side because i + len could overflow.
    if (uint64_t(len) > uint64_t(std::numeric_limits<int64_t>::max()) - i) return ErrInvalidLengthBinary;
    if (uint64_t(len) > b.size() - i) return ErrUnexpectedEOF;
    *out = b.subspan(i, size_t(len));
    i += size_t(len);
    return Error();
  }

  Error fixed64(int64_t* v) {
    if (b.size() - i < 8) return ErrUnexpectedEOF;
    *v = int64_t(binaryutil::Uint64LE(b.data() + i));
    i += 8;
    return Error();
  }

  // The next key of message msg: its field number and wire type.
  Error key(std::string_view msg, int32_t* field, int* wire) {
    uint64_t k = 0;
    VORN_RETURN_IF_ERROR(varint(&k));
    *field = int32_t(uint32_t(k >> 3));
    *wire = int(k & 7);
    if (*wire == kWireEndGroup) return Errorf("proto: {}: wiretype end group for non-group", msg);
    // The number was cut to 32 signed bits, so this refuses field 0 and also numbers that became
    // negative by the cut.
    if (*field <= 0) return Errorf("proto: {}: illegal tag {} (wire type {})", msg, *field, *wire);
    return Error();
  }

  // Skips the value of an unknown field whose key began at start.
  Error skip(size_t start) {
    // The second reader starts at the key again, so the loop below treats the field's own key like
    // those inside a group. The outer position moves only once the whole value has been passed.
    Reader r{b.subspan(start), 0};
    // Counts the open groups, which lets nested groups be skipped without recursion. A start
    // group, a varint field and an end group take it through 1, 1 and 0.
    int depth = 0;
    while (!r.done()) {
      uint64_t k = 0;
      VORN_RETURN_IF_ERROR(r.varint(&k));
      const int wire = int(k & 7);
      switch (wire) {
        case kWireVarint: {
          uint64_t v = 0;
          VORN_RETURN_IF_ERROR(r.varint(&v));
          break;
        }
        case kWireFixed64:
          if (r.b.size() - r.i < 8) return ErrUnexpectedEOF;
          r.i += 8;
          break;
        case kWireBytes: {
          uint64_t raw = 0;
          VORN_RETURN_IF_ERROR(r.varint(&raw));
          const int64_t len = int64_t(raw);
          if (len < 0) return ErrInvalidLengthBinary;
          // r counts from start, so the offset within the outer message is start + r.i.
          if (uint64_t(len) > uint64_t(std::numeric_limits<int64_t>::max()) - (start + r.i)) {
            return ErrInvalidLengthBinary;
          }
          if (uint64_t(len) > r.b.size() - r.i) return ErrUnexpectedEOF;
          r.i += size_t(len);
          break;
        }
        case kWireStartGroup:
          ++depth;
          break;
        case kWireEndGroup:
          if (depth == 0) return ErrUnexpectedEndOfGroupBinary;
          --depth;
          break;
        case kWireFixed32:
          if (r.b.size() - r.i < 4) return ErrUnexpectedEOF;
          r.i += 4;
          break;
        default:
          return Errorf("proto: illegal wireType {}", wire);
      }
      // Outside a group one value is enough; inside one the loop goes on until the matching number
      // of end keys has been read.
      if (depth == 0) {
        i = start + r.i;
        return Error();
      }
    }
    // The bytes ran out while a group was still open.
    return ErrUnexpectedEOF;
  }
};

Error wrongWire(int wire, std::string_view member) {
  return Errorf("proto: wrong wireType = {} for field {}", wire, member);
}

// Reads message msg field by field: member(field, wire) handles a known
// field and returns false for an unknown one, which is skipped.
template <typename Member>
Error readMessage(std::span<const uint8_t> b, std::string_view msg, Member member) {
  // An error ends the reading with the earlier fields already stored in the target, so a caller
  // that must keep its old state on failure decodes into a fresh message.
  Reader r{b, 0};
  while (!r.done()) {
    // Taken before the key is read, because skip needs to read that key again.
    const size_t start = r.i;
    int32_t field = 0;
    int wire = 0;
    VORN_RETURN_IF_ERROR(r.key(msg, &field, &wire));
    // The member function sets this to false for a field it does not handle; otherwise it must
    // have consumed the value, or the next key would be read from the middle of it.
    bool known = true;
    VORN_RETURN_IF_ERROR(member(r, field, wire, &known));
    if (!known) VORN_RETURN_IF_ERROR(r.skip(start));
  }
  return Error();
}

// The wire type is checked before anything is consumed. A field that occurs again overwrites the
// earlier value.
Error readUint64(Reader& r, int wire, std::string_view member, uint64_t* out) {
  if (wire != kWireVarint) return wrongWire(wire, member);
  return r.varint(out);
}

Error readString(Reader& r, int wire, std::string_view member, std::string* out) {
  if (wire != kWireBytes) return wrongWire(wire, member);
  std::span<const uint8_t> s;
  VORN_RETURN_IF_ERROR(r.bytes(&s));
  // The text is copied, so the message does not depend on the input bytes after decoding.
  out->assign(reinterpret_cast<const char*>(s.data()), s.size());
  return Error();
}

template <typename T>
Error readMessageField(Reader& r, int wire, std::string_view member, T* out) {
  if (wire != kWireBytes) return wrongWire(wire, member);
  std::span<const uint8_t> s;
  VORN_RETURN_IF_ERROR(r.bytes(&s));
  // Decodes on top of what out already holds: fields that the nested bytes do not mention keep
  // their values.
  return out->Unmarshal(s);
}

}  // namespace

std::string String(Field_FieldType t) {
  switch (t) {
    case FieldTypeString: return "STRING";
    case FieldTypeBool: return "BOOL";
    case FieldTypeInt64: return "INT_64";
    case FieldTypeUint64: return "UINT_64";
    case FieldTypeDuration: return "DURATION";
    case FieldTypeFloat64: return "FLOAT_64";
  }
  // Reached for numbers without a name, which Field::Unmarshal lets through: kind 7 gives "7".
  return std::to_string(int32_t(t));
}

// Both ends of each range are allowed. Negative nanoseconds are refused, so an instant before the
// epoch has negative seconds and nanoseconds that count forward.
Error CheckTimestamp(int64_t seconds, int64_t nanos) {
  if (seconds < kMinTimestampSeconds || seconds > kMaxTimestampSeconds || nanos < 0 || nanos > 999'999'999) {
    return Errorf(
        "timestamp out of range: {} seconds and {} nanoseconds, outside 0001-01-01T00:00:00Z up to "
        "10000-01-01T00:00:00Z",
        seconds, nanos);
  }
  return Error();
}

size_t Timestamp::Size() const {
  return varintFieldSize(uint64_t(Seconds)) + varintFieldSize(uint64_t(int64_t(Nanos)));
}

// Does not check the range; Span::Unmarshal does so once the whole message has been read.
Error Timestamp::Unmarshal(std::span<const uint8_t> b) {
  return readMessage(b, "Timestamp", [this](Reader& r, int32_t field, int wire, bool* known) -> Error {
    uint64_t v = 0;
    switch (field) {
      case kTimestampSeconds:
        VORN_RETURN_IF_ERROR(readUint64(r, wire, "Seconds", &v));
        Seconds = int64_t(v);
        return Error();
      case kTimestampNanos:
        VORN_RETURN_IF_ERROR(readUint64(r, wire, "Nanos", &v));
        // Only the low 32 bits count, which brings a negative number back from its ten-byte form.
        Nanos = int32_t(uint32_t(v));
        return Error();
    }
    *known = false;
    return Error();
  });
}

size_t SpanContext::Size() const { return varintFieldSize(TraceID) + varintFieldSize(SpanID); }

std::string SpanContext::Marshal() const {
  // The string has its final length before writing, so the writer can fill it in place.
  std::string out(Size(), '\0');
  Writer w(reinterpret_cast<uint8_t*>(out.data()));
  write(w, *this);
  return out;
}

Error SpanContext::Unmarshal(std::span<const uint8_t> b) {
  return readMessage(b, "SpanContext", [this](Reader& r, int32_t field, int wire, bool* known) -> Error {
    switch (field) {
      case kSpanContextTraceID: return readUint64(r, wire, "TraceID", &TraceID);
      case kSpanContextSpanID: return readUint64(r, wire, "SpanID", &SpanID);
    }
    *known = false;
    return Error();
  });
}

// The kind in FieldType is not consulted; a value of another type, or none, reads as 0.
int64_t Field::GetNumericVal() const {
  const int64_t* n = std::get_if<int64_t>(&Value);
  return n ? *n : 0;
}

// The view points into this field and is valid only while Value stays unchanged.
std::string_view Field::GetStringVal() const {
  const std::string* s = std::get_if<std::string>(&Value);
  return s ? std::string_view(*s) : std::string_view();
}

size_t Field::Size() const {
  size_t n = stringFieldSize(Key) + varintFieldSize(uint64_t(int64_t(FieldType)));
  // A number takes nine bytes whatever its value. A field "f" of kind 6 with a number comes to 3 +
  // 2 + 9 = 14 bytes.
  if (std::holds_alternative<int64_t>(Value)) n += kKeySize + 8;
  if (const std::string* s = std::get_if<std::string>(&Value)) n += bytesFieldSize(s->size());
  return n;
}

Error Field::Unmarshal(std::span<const uint8_t> b) {
  return readMessage(b, "Field", [this](Reader& r, int32_t field, int wire, bool* known) -> Error {
    switch (field) {
      case kFieldKey: return readString(r, wire, "Key", &Key);
      case kFieldFieldType: {
        uint64_t v = 0;
        VORN_RETURN_IF_ERROR(readUint64(r, wire, "FieldType", &v));
        // Unknown kinds are kept as they are, so the reader of the message has to deal with them.
        FieldType = Field_FieldType(int32_t(uint32_t(v)));
        return Error();
      }
      case kFieldNumericVal: {
        if (wire != kWireFixed64) return wrongWire(wire, "NumericVal");
        int64_t v = 0;
        VORN_RETURN_IF_ERROR(r.fixed64(&v));
        // The number and the string share Value, so whichever comes later in the bytes replaces
        // the other.
        Value = v;
        return Error();
      }
      case kFieldStringVal: {
        std::string s;
        VORN_RETURN_IF_ERROR(readString(r, wire, "StringVal", &s));
        Value = std::move(s);
        return Error();
      }
    }
    *known = false;
    return Error();
  });
}

size_t Span::Size() const {
  // Context and Start count even when empty, with two bytes each for key and length, to match
  // write.
  size_t n = bytesFieldSize(Context.Size()) + varintFieldSize(ParentSpanID) + stringFieldSize(Name) +
             bytesFieldSize(Start.Size());
  for (const std::string& l : Labels) n += bytesFieldSize(l.size());
  for (const Field& f : Fields) n += bytesFieldSize(f.Size());
  return n;
}

Error Span::Unmarshal(std::span<const uint8_t> b) {
  return readMessage(b, "Span", [this](Reader& r, int32_t field, int wire, bool* known) -> Error {
    switch (field) {
      // A context that occurs twice is merged: the second changes only the ids it carries.
      case kSpanContext: return readMessageField(r, wire, "Context", &Context);
      case kSpanParentSpanID: return readUint64(r, wire, "ParentSpanID", &ParentSpanID);
      case kSpanName: return readString(r, wire, "Name", &Name);
      case kSpanStart: {
        // Each occurrence is an instant of its own that replaces the last.
        Timestamp t;
        VORN_RETURN_IF_ERROR(readMessageField(r, wire, "Start", &t));
        // The check comes before the assignment, so an instant out of range never reaches Start.
        VORN_RETURN_IF_ERROR(CheckTimestamp(t.Seconds, t.Nanos));
        Start = t;
        return Error();
      }
      // Each occurrence appends one string, so the order of keys and values survives. The element
      // is added before it is read and stays behind if the reading fails.
      case kSpanLabels: return readString(r, wire, "Labels", &Labels.emplace_back());
      case kSpanFields: return readMessageField(r, wire, "Fields", &Fields.emplace_back());
    }
    *known = false;
    return Error();
  });
}

size_t Trace::Size() const {
  size_t n = 0;
  for (const Span& s : Spans) n += bytesFieldSize(s.Size());
  return n;
}

std::string Trace::Marshal() const {
  std::string out(Size(), '\0');
  Writer w(reinterpret_cast<uint8_t*>(out.data()));
  write(w, *this);
  return out;
}

// The message fills the end of buf: with 100 bytes and a size of 30 it starts at offset 70. The
// buffer must hold at least Size() bytes, and the result is the number written.
size_t Trace::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  const size_t n = Size();
  Writer w(buf.data() + (buf.size() - n));
  write(w, *this);
  return n;
}

Error Trace::Unmarshal(std::span<const uint8_t> b) {
  return readMessage(b, "Trace", [this](Reader& r, int32_t field, int wire, bool* known) -> Error {
    // Spans are appended to those already present, so decoding into a used Trace adds to it.
    if (field == kTraceSpans) return readMessageField(r, wire, "Spans", &Spans.emplace_back());
    *known = false;
    return Error();
  });
}

}  // namespace vorn::tracing::wire
