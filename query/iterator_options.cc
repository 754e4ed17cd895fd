/*
 * Computes the time window that holds an instant, the zone offsets this needs, and the intervals
 * of a few calls. Window takes the interval's offset off t, measures how far t lies into its
 * bucket in local time, derives both ends from that, and corrects each where the UTC offset there
 * differs from the one at t.
 */
#include "query/iterator_options.h"

#include <limits>

namespace vorn::query {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // end was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

int64_t satSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

// Seconds containing the instant ns (floor division).
int64_t floorSeconds(int64_t ns) {
  // Division truncates toward zero, so -1 ns gives 0 with remainder -1 and is moved to second -1.
  int64_t s = ns / secToNs;
  if (ns % secToNs < 0) --s;
  return s;
}

// |o| < d for an offset o (a few hours at most) and any d.
bool shorterThan(int64_t o, int64_t d) { return (o < 0 ? -o : o) < d; }

}  // namespace

int64_t IteratorOptions::zoneOffset(int64_t ns) const {
  if (!Location) return 0;
  return int64_t(Location->OffsetAt(floorSeconds(ns))) * secToNs;
}

std::pair<std::string, int64_t> IteratorOptions::Zone(int64_t ns) const {
  if (!Location) return {std::string(), 0};
  const cctz::time_zone::absolute_lookup al =
      Location->tz().lookup(std::chrono::system_clock::time_point(std::chrono::seconds(floorSeconds(ns))));
  // A fixed zone is known by the name it was given; the database's zones by
  // their abbreviation at that instant.
  std::string name = Location->tz().name().starts_with("Fixed/") ? Location->name() : std::string(al.abbr);
  return {std::move(name), int64_t(al.offset) * secToNs};
}

std::pair<int64_t, int64_t> IteratorOptions::Window(int64_t t) const {
  const int64_t d = Interval.Duration;
  const int64_t o = Interval.Offset;
  if (d == 0) return {StartTime, satAdd(EndTime, 1)};

  t = satSub(t, o);
  const int64_t zone = zoneOffset(t);
  // A remainder with the sign of the dividend, moved into [0, d); a divisor
  // of -1 would trap, and every remainder by it is 0.
  int64_t dt = d == -1 ? 0 : satAdd(t, zone) % d;
  // With t = -3, d = 10 and no zone, dt goes from -3 to 7 and the window is [-10, 0).
  if (dt < 0) dt = satAdd(dt, d);

  int64_t start = satAdd(vornql::MinTime, dt) >= t ? vornql::MinTime : satSub(t, dt);
  start = satAdd(start, o);
  if (Location) {
    const int64_t diff = zone - zoneOffset(start);
    // Take one-day windows and t at 11:00 UTC with offset +1 h, after a change from +2 h at 01:00
    // UTC. dt is 12 h, so start is 23:00 UTC, where the offset is still +2 h; diff is -1 h and
    // start moves to 22:00 UTC, local midnight.
    if (diff != 0 && shorterThan(diff, d)) start = satAdd(start, diff);
  }

  const int64_t rest = satSub(d, dt);
  int64_t end = satSub(vornql::MaxTime, rest) <= t ? vornql::MaxTime : satAdd(t, rest);
  if (Location) {
    const int64_t endOffset = zoneOffset(end);
    const int64_t diff = zone - endOffset;
    if (diff != 0 && shorterThan(diff, d)) {
      // A later end is taken as it is, but an earlier one could fall before the change of offset,
      // so it is taken only if the offset there equals that of the uncorrected end.
      if (diff > 0) {
        end = satAdd(end, diff);
      } else if (zoneOffset(satAdd(end, diff)) == endOffset) {
        end = satAdd(end, diff);
      }
    }
  }
  end = satAdd(end, o);
  return {start, end};
}

std::optional<int64_t> IteratorOptions::callInterval() const {
  const auto* call = vornql::As<vornql::Call>(Expr.get());
  if (call == nullptr || call->Args.size() != 2) return std::nullopt;
  const auto* lit = vornql::As<vornql::DurationLiteral>(call->Args[1].get());
  if (lit == nullptr) return std::nullopt;
  return lit->Val;
}

query::Interval IteratorOptions::DerivativeInterval() const {
  if (std::optional<int64_t> d = callInterval()) return {*d, 0};
  if (Interval.Duration > 0) return {Interval.Duration, 0};
  return {secToNs, 0};
}

query::Interval IteratorOptions::ElapsedInterval() const {
  if (std::optional<int64_t> d = callInterval()) return {*d, 0};
  // The grouping interval plays no part here: without a literal the result is 1 ns even for 10 s
  // windows.
  return {1, 0};
}

query::Interval IteratorOptions::IntegralInterval() const {
  if (std::optional<int64_t> d = callInterval()) return {*d, 0};
  return {secToNs, 0};
}

std::vector<std::string> IteratorOptions::GetDimensions() const {
  if (GroupBy.empty()) return Dimensions;
  return std::vector<std::string>(GroupBy.begin(), GroupBy.end());
}

}  // namespace vorn::query
