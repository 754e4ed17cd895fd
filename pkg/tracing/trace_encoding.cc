// The binary form of traces and span contexts, through the messages of
// pkg/tracing/wire.
#include <bit>
#include <chrono>

#include <fmt/format.h>

#include "pkg/tracing/trace.h"
#include "pkg/tracing/wire/binary.h"

namespace vorn::tracing {

namespace {

// Each label gives its key, then its value, so {db: x} and {rp: autogen} become "db", "x", "rp",
// "autogen". The count is therefore even, and Trace::UnmarshalBinary relies on this to pair the
// strings again.
std::vector<std::string> labelsToWire(const labels::Labels& ls) {
  std::vector<std::string> out;
  out.reserve(2 * ls.size());
  for (const labels::Label& l : ls) {
    out.push_back(l.Key);
    out.push_back(l.Value);
  }
  return out;
}

// The fields with a value of a known kind; numbers travel in one 64-bit
// slot (a flag as 1 or 0, an unsigned integer or a float by its bits).
std::vector<wire::Field> fieldsToWire(const fields::Fields& fs) {
  std::vector<wire::Field> out;
  out.reserve(fs.size());
  for (const fields::Field& f : fs) {
    wire::Field w;
    w.Key = std::string(f.Key());
    const fields::FieldValue v = f.Value();
    if (const std::string* s = std::get_if<std::string>(&v)) {
      w.FieldType = wire::FieldTypeString;
      w.Value = *s;
    } else if (const bool* b = std::get_if<bool>(&v)) {
      w.FieldType = wire::FieldTypeBool;
      w.Value = int64_t(*b ? 1 : 0);
    } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
      w.FieldType = wire::FieldTypeInt64;
      w.Value = *i;
    } else if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
      w.FieldType = wire::FieldTypeUint64;
      // The cast keeps all 64 bits: UINT64_MAX travels as -1, and wireToFields casts it back to
      // UINT64_MAX.
      w.Value = int64_t(*u);
    } else if (const auto* d = std::get_if<std::chrono::nanoseconds>(&v)) {
      w.FieldType = wire::FieldTypeDuration;
      w.Value = int64_t(d->count());
    } else if (const double* x = std::get_if<double>(&v)) {
      w.FieldType = wire::FieldTypeFloat64;
      w.Value = std::bit_cast<int64_t>(*x);
    } else {
      // A value of another kind has no wire form and is left out without an error, so the result
      // can be shorter than fs.
      continue;
    }
    out.push_back(std::move(w));
  }
  return out;
}

// The fields of known wire kinds, sorted by key with one per key.
fields::Fields wireToFields(const std::vector<wire::Field>& ws) {
  std::vector<fields::Field> out;
  out.reserve(ws.size());
  for (const wire::Field& w : ws) {
    // This reads 0 when the field holds a string or nothing, so it can be taken before the kind is
    // known.
    const int64_t n = w.GetNumericVal();
    switch (w.FieldType) {
      case wire::FieldTypeString: out.push_back(fields::String(w.Key, w.GetStringVal())); break;
      case wire::FieldTypeBool: out.push_back(fields::Bool(w.Key, n != 0)); break;
      case wire::FieldTypeInt64: out.push_back(fields::Int64(w.Key, n)); break;
      case wire::FieldTypeUint64: out.push_back(fields::Uint64(w.Key, uint64_t(n))); break;
      case wire::FieldTypeDuration: out.push_back(fields::Duration(w.Key, std::chrono::nanoseconds(n))); break;
      case wire::FieldTypeFloat64: out.push_back(fields::Float64(w.Key, std::bit_cast<double>(n))); break;
      default: break;
    }
  }
  return fields::New(std::move(out));
}

}  // namespace

std::string SpanContext::MarshalBinary() const { return wire::SpanContext{TraceID, SpanID}.Marshal(); }

// Decoding goes into a local, so a failure leaves both ids as they were. On success both are
// replaced: an id absent from b becomes 0 and does not keep its old value.
Error SpanContext::UnmarshalBinary(std::string_view b) {
  wire::SpanContext w;
  VORN_RETURN_IF_ERROR(w.Unmarshal(wire::Bytes(b)));
  TraceID = w.TraceID;
  SpanID = w.SpanID;
  return Error();
}

// The spans go out in the iteration order of spans_, so callers must not count on a fixed byte
// order.
Result<std::string> Trace::MarshalBinary() const {
  wire::Trace pb;
  pb.Spans.reserve(spans_.size());
  for (const auto& [id, raw] : spans_) {
    // Marshal does not check instants, while the decoder refuses those out of range. One such span
    // fails the whole trace here, before any bytes are made.
    if (Error err = wire::CheckTimestamp(raw.Start.Sec, raw.Start.Nsec)) return Fail(std::move(err));
    wire::Span& s = pb.Spans.emplace_back();
    s.Context = {raw.Context.TraceID, raw.Context.SpanID};
    s.ParentSpanID = raw.ParentSpanID;
    s.Name = raw.Name;
    s.Start = {raw.Start.Sec, raw.Start.Nsec};
    s.Labels = labelsToWire(raw.Labels);
    s.Fields = fieldsToWire(raw.Fields);
  }
  return pb.Marshal();
}

// The new spans replace the old ones and are not merged with them; empty input leaves the trace
// empty.
Error Trace::UnmarshalBinary(std::string_view b) {
  wire::Trace pb;
  VORN_RETURN_IF_ERROR(pb.Unmarshal(wire::Bytes(b)));
  std::unordered_map<uint64_t, RawSpan> spans;
  for (const wire::Span& s : pb.Spans) {
    // Keys and values alternate in one flat list, so an odd count would leave a key without its
    // value.
    if (s.Labels.size() % 2 != 0) {
      return Errorf("span {}: an odd number of label strings ({})", s.Context.SpanID, s.Labels.size());
    }
    RawSpan raw;
    raw.Context = {s.Context.TraceID, s.Context.SpanID};
    raw.ParentSpanID = s.ParentSpanID;
    raw.Name = s.Name;
    raw.Start = {s.Start.Seconds, s.Start.Nanos};
    std::vector<std::string_view> strs(s.Labels.begin(), s.Labels.end());
    raw.Labels = labels::New(std::span<const std::string_view>(strs));
    raw.Fields = wireToFields(s.Fields);
    // When two spans carry the same id, the later one in the bytes wins.
    spans[raw.Context.SpanID] = std::move(raw);
  }
  // Reached only once every span has been converted, so an error on the way leaves the trace
  // untouched.
  spans_ = std::move(spans);
  return Error();
}

}  // namespace vorn::tracing
