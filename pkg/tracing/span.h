// Spans: timed, named units of work of one request, with labels and typed
// fields, each started as the child of another span and finished into the
// trace they belong to (pkg/tracing/trace.h, which brings in the whole
// package).
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tracing/fields/fields.h"
#include "pkg/tracing/labels/labels.h"
#include "pkg/tracing/spancontext.h"

namespace vorn::tracing {

class Trace;
struct TreeNode;

// A wall-clock instant as seconds and nanoseconds (0 to 999,999,999) since
// the Unix epoch, UTC, covering the years 1 to 9999. The default value is
// the zero instant, 0001-01-01T00:00:00Z, which means "not set". Instants
// order by seconds, then nanoseconds.
struct Time {
  static constexpr int64_t kZeroSec = -62135596800;

  int64_t Sec = kZeroSec;
  int32_t Nsec = 0;

  bool IsZero() const { return Sec == kZeroSec && Nsec == 0; }
  auto operator<=>(const Time&) const = default;

  static Time Now();
};

// The data of one span. Copies are independent snapshots.
struct RawSpan {
  SpanContext Context;
  // The SpanID of the parent span; 0 for a root span.
  uint64_t ParentSpanID = 0;
  std::string Name;
  Time Start;
  labels::Labels Labels;
  fields::Fields Fields;
};

// A change to a span being started, applied before its start time is filled
// in (a start time set here is kept).
class StartSpanOption {
 public:
  virtual ~StartSpanOption() = default;
  virtual void applyStart(Span& span) const = 0;

 protected:
  // The data of the span being started; only an option may change it, and
  // only while the span is not yet shared.
  static RawSpan& raw(Span& span);
};

// A live span. It is shared by reference (std::shared_ptr) and may be used
// from many threads; its trace must outlive it.
class Span {
 public:
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // Starts a child of this span in the same trace.
  std::shared_ptr<Span> StartSpan(std::string_view name, std::initializer_list<const StartSpanOption*> options = {});

  // The span's identity; fixed once the span is started.
  SpanContext Context() const { return raw_.Context; }

  // Replaces the labels with those of the pairs key, value, ...; an odd count
  // of strings stops the program.
  void SetLabels(std::initializer_list<std::string_view> args);
  // Merges the labels of the pairs key, value, ... into the span's; the new
  // values win on equal keys. An odd count of strings stops the program.
  void MergeLabels(std::initializer_list<std::string_view> args);

  // Replaces the fields with the given list as it stands, unsorted.
  void SetFields(fields::Fields list);
  // Merges the given fields into the span's; the new values win on equal
  // keys.
  void MergeFields(std::vector<fields::Field> list);

  // Stores a copy of the span's current state in its trace, replacing the
  // copy of an earlier Finish. Changes made afterwards reach the trace only
  // through another Finish.
  void Finish();

  // The tree of the finished spans under this one, or null when this span
  // has not been finished.
  std::unique_ptr<TreeNode> Tree() const;

 private:
  friend class Trace;
  friend class StartSpanOption;

  explicit Span(Trace* tracer) : tracer_(tracer) {}

  Trace* const tracer_;
  // Guards raw_ except raw_.Context, which is written only while the span
  // is started and read without the lock.
  std::mutex mu_;
  RawSpan raw_;
};

}  // namespace vorn::tracing
