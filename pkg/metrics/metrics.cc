/*
 * Registers groups of metrics and builds instances of them. Registering a metric appends its
 * descriptor to the group's counter or timer list and packs the group number and list position
 * into the ID. A new instance sizes its arrays from those lists, so the low half of an ID is the
 * index of the metric's slot. An instance has no slot for a metric registered after it was made,
 * so registration must come first.
 */
#include "pkg/metrics/metrics.h"

#include "pkg/errors/panic.h"
#include "pkg/format/format.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace vorn::metrics {

namespace {

// The key under which a context carries a group instance.
const char kGroupKey = 0;

}  // namespace

Option WithGroup(GID gid) {
  // The number is checked at registration, since the option itself has no registry to check it
  // against.
  return [gid](desc* d) { d->gid = gid; };
}

std::string Counter::String() const { return fmt::format("{}: {}", Name(), Value()); }

std::string Timer::String() const { return fmt::format("{}: {}", Name(), format::FormatDuration(Value().count())); }

// The arrays get their final size at once, because metrics hold atomics and can be neither copied
// nor moved. Slot i then points at descriptor i of the same list, which stays owned by the
// registry.
Group::Group(const groupRegistry* g) : g_(g), counters_(g->counters.size()), timers_(g->timers.size()) {
  for (size_t i = 0; i < counters_.size(); ++i) counters_[i].desc_ = g->counters[i].get();
  for (size_t i = 0; i < timers_.size(); ++i) timers_[i].desc_ = g->timers[i].get();
}

std::string_view Group::Name() const { return g_->desc.Name; }

Counter& Group::GetCounter(ID id) {
  // The mask drops the group number: 0x100000001 gives position 1.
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

// Has to be the first registration, so that "global" gets number 0, the value of DefaultGroup.
Registry::Registry() { MustRegisterGroup("global"); }

GID Registry::MustRegisterGroup(std::string_view name) {
  for (const groupDesc* d : descriptors_) {
    if (d->Name == name) Panic(fmt::format("group name '{}' already in use", name));
  }
  auto g = std::make_unique<groupRegistry>();
  // The number is the index g will take in groups_, so it must be read before the push_back below.
  g->desc = groupDesc{std::string(name), GID(groups_.size())};
  // This pointer survives the move of g and the growth of groups_, since only the unique_ptr
  // moves, not the group it owns.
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
  // Checked after the options have run, as they may set gid, and before it is used as an index.
  if (d->gid >= groups_.size()) Panic("invalid group ID");
  d->mt = mt;
  groupRegistry& g = *groups_[d->gid];
  // This list holds both kinds, so a timer cannot take the name of a counter in the same group.
  for (const desc* other : g.descriptors) {
    if (other->Name == name) Panic(fmt::format("metric name '{}' already in use", name));
  }
  auto& list = mt == counterMetricType ? g.counters : g.timers;
  // With gid 1 and one counter already listed, the next counter gets (1 << 32) | 1 = 0x100000001.
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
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
  // A local static is initialised on the first call, so static initialisers in other files can
  // register metrics whatever order they run in.
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

context::Context NewContextWithGroup(const context::Context& ctx, std::shared_ptr<Group> g) {
  // The key is the address of kGroupKey, which no other object shares; its value plays no part.
  return ctx.WithValue(&kGroupKey, std::shared_ptr<const void>(std::move(g)));
}

Group* GroupFromContext(const context::Context& ctx) {
  // The value under this key is always a Group made by NewGroup.
  return const_cast<Group*>(static_cast<const Group*>(ctx.Value(&kGroupKey)));
}

}  // namespace vorn::metrics
