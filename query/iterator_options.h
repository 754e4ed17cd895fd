// What an iterator must produce: the iterator options, their time windows
// and interval helpers, and the statistics of an iteration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/pool/signal.h"
#include "pkg/timeutil/zone.h"
#include "query/executor.h"
#include "vornql/ast.h"
#include "vornql/sources.h"
#include "vornql/value.h"

namespace vorn::query {

// A point time that is not set.
inline constexpr int64_t ZeroTime = INT64_MIN;
// The default interval of iterator statistics reports.
inline constexpr int64_t DefaultStatsInterval = 1'000'000'000;
inline constexpr int64_t secToNs = 1'000'000'000;

// A time grouping: windows Duration nanoseconds wide, their boundaries
// shifted forward by Offset from the epoch-aligned grid. A Duration of 0
// means no time grouping.
struct Interval {
  int64_t Duration = 0;
  int64_t Offset = 0;

  bool IsZero() const { return Duration == 0; }
  friend bool operator==(const Interval&, const Interval&) = default;
};

// The series and points an iterator has processed.
struct IteratorStats {
  int64_t SeriesN = 0;
  int64_t PointN = 0;

  void Add(const IteratorStats& other) {
    SeriesN += other.SeriesN;
    PointN += other.PointN;
  }
  friend bool operator==(const IteratorStats&, const IteratorStats&) = default;
};

// What an iterator must produce. The record is copied into every iterator
// that reads it and is not changed once built; expressions, the interrupt
// signal and the authorizer are shared by the copies. Empty lists and sets
// mean that the item is absent.
//
// The binary form (MarshalBinary, UnmarshalBinary) carries every field but
// the interrupt signal and the authorizer, and of FillValue only a float.
// Decoded options have neither: a receiver sets its own authorizer before
// it selects series with them (null authorizes every series).
struct IteratorOptions {
  // The value to compute: a reference for raw values, a call for an
  // aggregate; may be null.
  vornql::ExprPtr Expr;
  // The auxiliary references carried on each point, in order.
  vornql::VarRefs Aux;
  // Where to read, normally measurements.
  vornql::Sources Sources;
  query::Interval Interval;
  // The tag keys that define the output series groups.
  std::vector<std::string> Dimensions;
  // When not empty, these keys take the place of Dimensions where tags are
  // narrowed for grouping (GetDimensions).
  std::unordered_set<std::string> GroupBy;
  // Windows are aligned to local time in this zone; none means UTC.
  std::optional<timeutil::Zone> Location;
  vornql::FillOption Fill = vornql::FillOption::NullFill;
  vornql::Value FillValue;
  // The filter on series and values (the time range is held apart).
  vornql::ExprPtr Condition;
  // The time range, both ends inclusive.
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  bool Ascending = false;
  // Per series (name and tag identity): the most points to emit (none when
  // 0 or less) and the points to skip first.
  int64_t Limit = 0;
  int64_t Offset = 0;
  // Series groups to emit and to skip.
  int64_t SLimit = 0;
  int64_t SOffset = 0;
  // Points are produced with an empty Name.
  bool StripName = false;
  bool Dedupe = false;
  // The consumer needs the points of all series in one order (name, tags,
  // time).
  bool Ordered = false;
  // The most series a query may select; none when 0 or less.
  int64_t MaxSeriesN = 0;
  // The query's interrupt signal, fired by the query's owner and polled
  // without waiting; a null signal never fires.
  std::shared_ptr<const pool::Signal> InterruptCh;
  // Which series may be read; null authorizes all.
  std::shared_ptr<const FineAuthorizer> Authorizer;

  bool MergeSorted() const { return Ordered; }
  // Where reading begins and ends: StartTime and EndTime, swapped when
  // descending.
  int64_t SeekTime() const { return Ascending ? StartTime : EndTime; }
  int64_t StopTime() const { return Ascending ? EndTime : StartTime; }

  // The window [start, end) that holds time t: with no interval the whole
  // range (StartTime, EndTime + 1); otherwise the bucket of the interval's
  // grid, aligned to local time in Location, kept inside [MinTime, MaxTime]
  // and moved to local boundaries across a change of UTC offset shorter
  // than the interval. Sums that would leave the 64-bit range stop at its
  // ends.
  std::pair<int64_t, int64_t> Window(int64_t t) const;

  // The name and the UTC offset in nanoseconds of Location at the instant
  // ns; the empty name and 0 without a Location.
  std::pair<std::string, int64_t> Zone(int64_t ns) const;

  // The interval of derivative(), elapsed() and integral(): the duration
  // literal of a two-argument call's second argument; otherwise the
  // grouping interval when it is positive, else 1 s (derivative), 1 ns
  // (elapsed), 1 s (integral). The Offset is always 0.
  query::Interval DerivativeInterval() const;
  query::Interval ElapsedInterval() const;
  query::Interval IntegralInterval() const;

  // The keys of GroupBy (in no order) when it has any, else Dimensions.
  std::vector<std::string> GetDimensions() const;

  // The options as the protocol-buffers message query.IteratorOptions.
  // Only measurement sources have a binary form.
  Result<std::string> MarshalBinary() const;
  // Replaces the whole record with the options decoded from buf; on an
  // error (a malformed message, an expression or condition that does not
  // parse, an unknown zone, a bad measurement pattern) the record is left
  // as it was.
  Error UnmarshalBinary(std::string_view buf);

 private:
  // The offset in nanoseconds of Location at ns; 0 without one.
  int64_t zoneOffset(int64_t ns) const;
  // The duration literal of a two-argument call's second argument.
  std::optional<int64_t> callInterval() const;
};

}  // namespace vorn::query
