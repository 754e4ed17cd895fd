// A brute-force model of the aggregate calls for the tests: it cuts a
// stream into runs and computes each call from its definition.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "query/iterator_options.h"
#include "query/point.h"

namespace vorn::query::testing {

// The text of a value, alike for every kind.
inline std::string ValueText(double v) { return fmt::format("{}", v); }
inline std::string ValueText(int64_t v) { return fmt::format("{}i", v); }
inline std::string ValueText(uint64_t v) { return fmt::format("{}u", v); }
inline std::string ValueText(bool v) { return v ? "true" : "false"; }
inline std::string ValueText(const SharedBytes& v) { return "'" + v.str() + "'"; }

// "name|group identity|time|value|aggregated", with zero bytes shown as ','.
template <typename P>
std::string PointText(const P& p) {
  std::string id = p.Tags.ID();
  std::replace(id.begin(), id.end(), '\0', ',');
  return fmt::format("{}|{}|{}|{}|{}", p.Name.view(), id, p.Time, ValueText(p.Value), p.Aggregated);
}

// The identity of tags narrowed to keys, from the map alone.
inline std::string GroupID(const Tags& tags, const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  Tags::Map m;
  for (const std::string& k : keys) m[k] = std::string(tags.Value(k));
  return encodeTags(m);
}

inline uint64_t Weight(uint32_t aggregated) { return aggregated >= 2 ? aggregated : 1; }

// The expected output texts of call over the stream, as one reduce
// iterator with opt would give them.
template <typename P>
std::vector<std::string> ModelAggregate(const std::string& call, const std::vector<P>& in,
                                        const IteratorOptions& opt) {
  using V = typename P::ValueType;
  const std::vector<std::string> dims = opt.GetDimensions();
  std::vector<std::string> out;
  size_t i = 0;
  while (i < in.size()) {
    if (in[i].Nil) {
      ++i;
      continue;
    }
    const auto [start, end] = opt.Window(in[i].Time);
    if (in[i].Time < start || in[i].Time >= end) {
      ++i;
      continue;
    }
    const P& first = in[i];
    const std::string runGroup = GroupID(first.Tags, opt.Dimensions);
    // Group identity to (tags of the group, points in arrival order).
    std::map<std::string, std::pair<Tags, std::vector<const P*>>> groups;
    for (; i < in.size(); ++i) {
      const P& p = in[i];
      if (p.Time < start || p.Time >= end) break;
      if (p.Nil) continue;
      if (p.Name != first.Name || GroupID(p.Tags, opt.Dimensions) != runGroup) break;
      auto& g = groups[GroupID(p.Tags, dims)];
      g.first = p.Tags.Subset(dims);
      g.second.push_back(&p);
    }

    struct Out {
      std::string text;
      int64_t time;
      bool ownTime;
    };
    std::vector<Out> run;
    for (const auto& [id, g] : groups) {
      const std::vector<const P*>& pts = g.second;
      uint64_t weights = 0;
      for (const P* p : pts) weights += Weight(p->Aggregated);
      const uint32_t agg = uint32_t(weights);
      std::string id2 = id;
      std::replace(id2.begin(), id2.end(), '\0', ',');
      auto text = [&](int64_t t, const std::string& v) {
        return fmt::format("{}|{}|{}|{}|{}", first.Name.view(), id2, t, v, agg);
      };
      if (call == "count") {
        run.push_back({text(start, ValueText(int64_t(pts.size()))), start, false});
      } else if (call == "sum") {
        if constexpr (std::is_arithmetic_v<V> && !std::is_same_v<V, bool>) {
          V s = 0;
          for (const P* p : pts) {
            if constexpr (std::is_same_v<V, double>) {
              s += p->Value;
            } else {
              s = V(std::make_unsigned_t<V>(s) + std::make_unsigned_t<V>(p->Value));
            }
          }
          run.push_back({text(start, ValueText(s)), start, false});
        }
      } else if (call == "mean") {
        if constexpr (std::is_arithmetic_v<V> && !std::is_same_v<V, bool>) {
          long double s = 0;
          for (const P* p : pts) s += (long double)(p->Value) * (long double)Weight(p->Aggregated);
          // The sum is exact for the tests' small values; divide as the
          // reducer does.
          run.push_back({text(start, ValueText(double(s) / double(weights))), start, false});
        }
      } else {
        // A selector: the best point by its call's order, the earliest
        // arrival among equals.
        std::vector<size_t> order(pts.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
          const P& pa = *pts[a];
          const P& pb = *pts[b];
          if (call == "min") {
            if (pa.Value != pb.Value) return pa.Value < pb.Value;
            return pa.Time < pb.Time;
          }
          if (call == "max") {
            if (pa.Value != pb.Value) return pa.Value > pb.Value;
            return pa.Time < pb.Time;
          }
          const bool earlierWins = call == "first";
          if (pa.Time != pb.Time) return earlierWins ? pa.Time < pb.Time : pa.Time > pb.Time;
          if constexpr (std::is_same_v<V, bool>) {
            // false wins the tie for first, true for last.
            if (pa.Value != pb.Value) return earlierWins ? !pa.Value : pa.Value;
            return false;
          } else {
            return pa.Value > pb.Value;
          }
        });
        const P& best = *pts[order[0]];
        run.push_back({text(best.Time, ValueText(best.Value)), best.Time, true});
      }
    }
    if (!opt.Ascending) std::reverse(run.begin(), run.end());
    const bool anyOwnTime = std::any_of(run.begin(), run.end(), [](const Out& o) { return o.ownTime; });
    if (opt.Ordered && anyOwnTime) {
      std::stable_sort(run.begin(), run.end(), [&](const Out& a, const Out& b) {
        return opt.Ascending ? a.time < b.time : a.time > b.time;
      });
    }
    for (Out& o : run) out.push_back(std::move(o.text));
  }
  return out;
}

}  // namespace vorn::query::testing
