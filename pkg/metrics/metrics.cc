#include "pkg/metrics/metrics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace vorn::metrics {

namespace {

[[noreturn]] void Panic(const std::string& message) {
  fmt::print(stderr, "panic: {}\n", message);
  std::fflush(stderr);
  std::abort();
}

// Appends v / 10^prec with its fraction, trailing zeros (and a bare point)
// left out.
void AppendFrac(std::string* out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  *out += fmt::format("{}", v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string digits = fmt::format("{:0{}}", frac, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  *out += '.';
  *out += digits;
}

// The key under which a context carries a group instance.
const char kGroupKey = 0;

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // The magnitude of the smallest value fits in an unsigned 64-bit integer.
  const uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  if (ns < 0) out += '-';
  constexpr uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  if (u < kSecond) {
    if (u < kMicro) {
      out += fmt::format("{}ns", u);
    } else if (u < kMilli) {
      AppendFrac(&out, u, 3);
      out += "µs";
    } else {
      AppendFrac(&out, u, 6);
      out += "ms";
    }
    return out;
  }
  const uint64_t hours = u / (3600 * kSecond);
  const uint64_t minutes = u / (60 * kSecond) % 60;
  const uint64_t rest = u % (60 * kSecond);
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  AppendFrac(&out, rest, 9);
  out += 's';
  return out;
}

Option WithGroup(GID gid) {
  return [gid](desc* d) { d->gid = gid; };
}

std::string Counter::String() const { return fmt::format("{}: {}", Name(), Value()); }

std::string Timer::String() const { return fmt::format("{}: {}", Name(), FormatDuration(Value())); }

Group::Group(const groupRegistry* g) : g_(g), counters_(g->counters.size()), timers_(g->timers.size()) {
  for (size_t i = 0; i < counters_.size(); ++i) counters_[i].desc_ = g->counters[i].get();
  for (size_t i = 0; i < timers_.size(); ++i) timers_[i].desc_ = g->timers[i].get();
}

std::string_view Group::Name() const { return g_->desc.Name; }

Counter& Group::GetCounter(ID id) {
  const uint64_t pos = id & idMask;
  if (pos >= counters_.size()) Panic(fmt::format("counter {} not in group {}", pos, Name()));
  return counters_[pos];
}

Timer& Group::GetTimer(ID id) {
  const uint64_t pos = id & idMask;
  if (pos >= timers_.size()) Panic(fmt::format("timer {} not in group {}", pos, Name()));
  return timers_[pos];
}

void Group::ForEach(const std::function<void(Metric&)>& fn) {
  for (Counter& c : counters_) fn(c);
  for (Timer& t : timers_) fn(t);
}

Registry::Registry() { MustRegisterGroup("global"); }

GID Registry::MustRegisterGroup(std::string_view name) {
  for (const groupDesc* d : descriptors_) {
    if (d->Name == name) Panic(fmt::format("group name '{}' already in use", name));
  }
  auto g = std::make_unique<groupRegistry>();
  g->desc = groupDesc{std::string(name), GID(groups_.size())};
  descriptors_.push_back(&g->desc);
  std::sort(descriptors_.begin(), descriptors_.end(),
            [](const groupDesc* a, const groupDesc* b) { return a->Name < b->Name; });
  groups_.push_back(std::move(g));
  return groups_.back()->desc.id;
}

ID Registry::MustRegisterCounter(std::string_view name, const std::vector<Option>& opts) {
  return mustRegister(name, counterMetricType, opts);
}

ID Registry::MustRegisterTimer(std::string_view name, const std::vector<Option>& opts) {
  return mustRegister(name, timerMetricType, opts);
}

ID Registry::mustRegister(std::string_view name, metricType mt, const std::vector<Option>& opts) {
  auto d = std::make_unique<desc>();
  d->Name = std::string(name);
  for (const Option& o : opts) o(d.get());
  if (d->gid >= groups_.size()) Panic("invalid group ID");
  d->mt = mt;
  groupRegistry& g = *groups_[d->gid];
  for (const desc* other : g.descriptors) {
    if (other->Name == name) Panic(fmt::format("metric name '{}' already in use", name));
  }
  auto& list = mt == counterMetricType ? g.counters : g.timers;
  d->id = (ID(d->gid) << gidShift) | ID(list.size());
  g.descriptors.push_back(d.get());
  std::sort(g.descriptors.begin(), g.descriptors.end(),
            [](const desc* a, const desc* b) { return a->Name < b->Name; });
  list.push_back(std::move(d));
  return list.back()->id;
}

std::shared_ptr<Group> Registry::NewGroup(GID gid) const {
  if (gid >= groups_.size()) Panic("invalid group ID");
  return std::make_shared<Group>(groups_[gid].get());
}

Registry& DefaultRegistry() {
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

context::Context NewContextWithGroup(const context::Context& ctx, std::shared_ptr<Group> g) {
  return ctx.WithValue(&kGroupKey, std::shared_ptr<const void>(std::move(g)));
}

Group* GroupFromContext(const context::Context& ctx) {
  // The value under this key is always a Group made by NewGroup.
  return const_cast<Group*>(static_cast<const Group*>(ctx.Value(&kGroupKey)));
}

}  // namespace vorn::metrics
