/*
 * Tests the numbering and lookup of metrics, the fatal checks on bad registrations, the text of
 * counters and durations, and the carrying of a group in a context. Tests that register metrics
 * build their own Registry, so numbers start afresh in each and names cannot clash between them.
 */
#include "pkg/metrics/metrics.h"
#include "pkg/format/format.h"

#include <gtest/gtest.h>

namespace vorn::metrics {
namespace {

using std::chrono::nanoseconds;

TEST(RegistryTest, NumbersGroupsAndMetrics) {
  Registry r;
  EXPECT_EQ(r.MustRegisterGroup("tsm1"), 1u);
  const ID a = r.MustRegisterCounter("a", {WithGroup(1)});
  const ID b = r.MustRegisterCounter("b", {WithGroup(1)});
  const ID t = r.MustRegisterTimer("t", {WithGroup(1)});
  EXPECT_EQ(a, 0x100000000u);
  EXPECT_EQ(b, 0x100000001u);
  // Each kind counts its own positions, so the first timer has the same ID as the first counter;
  // GetCounter or GetTimer decides which array it indexes.
  EXPECT_EQ(t, 0x100000000u);
  EXPECT_EQ(r.MustRegisterCounter("g"), 0u);  // the default group
  EXPECT_EQ(r.MustRegisterGroup("aaa"), 2u);  // numbers follow registration, not names

  // Two instances of one group, to show that adding to one leaves the other at zero.
  auto g1 = r.NewGroup(1), g2 = r.NewGroup(1);
  EXPECT_EQ(g1->Name(), "tsm1");
  g1->GetCounter(b).Add(3);
  EXPECT_EQ(g1->GetCounter(b).Value(), 3);
  EXPECT_EQ(g2->GetCounter(b).Value(), 0);
  g1->GetTimer(t).Update(nanoseconds(1500000000));
  EXPECT_EQ(g1->GetTimer(t).String(), "t: 1.5s");

  std::vector<std::string> names;
  g1->ForEach([&names](Metric& m) { names.emplace_back(m.Name()); });
  // Counters come before timers, each in registration order.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "t"}));
}

TEST(RegistryTest, ProgrammingErrorsStop) {
  auto setup = [] {
    auto r = std::make_unique<Registry>();
    r->MustRegisterGroup("tsm1");
    r->MustRegisterCounter("a", {WithGroup(1)});
    r->MustRegisterTimer("z", {WithGroup(1)});
    return r;
  };
  // EXPECT_DEATH runs its statement in a child process, so each case gets a fresh registry and
  // only the child is stopped.
  EXPECT_DEATH(setup()->MustRegisterCounter("a", {WithGroup(1)}), "metric name 'a' already in use");
  EXPECT_DEATH(setup()->MustRegisterTimer("a", {WithGroup(1)}), "metric name 'a' already in use");
  // The name "z" belongs to a timer, yet it blocks a counter: names are unique across both kinds
  // within a group.
  EXPECT_DEATH(setup()->MustRegisterCounter("z", {WithGroup(1)}), "metric name 'z' already in use");
  EXPECT_DEATH(setup()->MustRegisterGroup("global"), "group name 'global' already in use");
  EXPECT_DEATH(setup()->MustRegisterCounter("c", {WithGroup(5)}), "invalid group ID");
  // Groups 0 and 1 exist, so 2 is the first number out of range.
  EXPECT_DEATH(setup()->NewGroup(2), "invalid group ID");
  // Position 1 is past the group's single counter; the timer "z" does not add a counter slot.
  EXPECT_DEATH(setup()->NewGroup(1)->GetCounter(0x100000001), "");
}

TEST(CounterTest, String) {
  Registry r;
  const ID id = r.MustRegisterCounter("cursors_ref");
  auto g = r.NewGroup(DefaultGroup);
  g->GetCounter(id).Add(12);
  EXPECT_EQ(g->GetCounter(id).String(), "cursors_ref: 12");
}

TEST(TimerTest, DurationText) {
  struct Case {
    int64_t ns;
    std::string text;
  };
  // The cases sit on both sides of the unit changes; 3723 seconds, for example, is 1h, 2m and 3s.
  // INT64_MIN has no positive counterpart in 64 bits, so its sign cannot be removed by plain
  // negation.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5µs"},
      {350000000, "350ms"},
      {1234567, "1.234567ms"},
      {1500000000, "1.5s"},
      {123000000000, "2m3s"},
      {60000000000, "1m0s"},
      {3600000000000, "1h0m0s"},
      {3723000000001, "1h2m3.000000001s"},
      {-1500, "-1.5µs"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(format::FormatDuration(c.ns), c.text) << c.ns;
}

TEST(ContextTest, CarriesGroup) {
  auto ctx = context::Context::Background();
  EXPECT_EQ(GroupFromContext(ctx), nullptr);
  Registry r;
  std::shared_ptr<Group> g = r.NewGroup(DefaultGroup);
  auto with = NewContextWithGroup(ctx, g);
  EXPECT_EQ(GroupFromContext(with), g.get());
  EXPECT_EQ(GroupFromContext(ctx), nullptr);  // the parent is unchanged
  int other_key = 0;
  auto deeper = with.WithValue(&other_key, std::make_shared<int>(5));
  // A value added under another key does not hide the group: the lookup still finds what the
  // parent context carries.
  EXPECT_EQ(GroupFromContext(deeper), g.get());
  EXPECT_EQ(*static_cast<const int*>(deeper.Value(&other_key)), 5);
}

TEST(DefaultRegistryTest, HasGlobalGroup) {
  EXPECT_EQ(NewGroup(DefaultGroup)->Name(), "global");
}

}  // namespace
}  // namespace vorn::metrics
