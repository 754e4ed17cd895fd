// Per-request counters and timers.
//
// Groups of metrics are declared once at start-up in a registry; each request
// then makes a fresh Group instance whose metrics start at zero, carries it
// in its context, and the read path adds to it. A metric's ID joins its
// group's number (high 32 bits) and its position among the group's metrics of
// its kind (low 32 bits), so finding it in an instance is one array index.
//
// Registration happens while the program starts, single-threaded; the
// registry is then only read. A duplicate name or an unknown group number is
// a programming error and stops the program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"

namespace vorn::metrics {

using GID = uint32_t;
using ID = uint64_t;

// The group "global", which every registry registers first.
inline constexpr GID DefaultGroup = 0;

inline constexpr unsigned gidShift = 32;
inline constexpr uint64_t idMask = 0xFFFFFFFF;

enum metricType : int {
  counterMetricType = 0,
  timerMetricType = 1,
};

// A metric's descriptor.
struct desc {
  std::string Name;
  metricType mt = counterMetricType;
  GID gid = 0;
  ID id = 0;
};

// Applied to a new descriptor before registration.
using Option = std::function<void(desc*)>;

// The option that puts a metric in group gid.
Option WithGroup(GID gid);

class Metric {
 public:
  virtual ~Metric() = default;
  virtual std::string_view Name() const = 0;
};

// The state shared by counters and timers: a 64-bit value updated
// atomically, and the descriptor, which the registry owns.
class metricValue : public Metric {
 public:
  metricValue() = default;
  metricValue(const metricValue&) = delete;
  metricValue& operator=(const metricValue&) = delete;

  std::string_view Name() const override { return desc_->Name; }

 protected:
  friend class Group;
  std::atomic<int64_t> val_{0};
  const desc* desc_ = nullptr;
};

class Counter : public metricValue {
 public:
  // Atomically adds d.
  void Add(int64_t d) { val_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const { return val_.load(std::memory_order_relaxed); }
  // "name: value".
  std::string String() const;
};

class Timer : public metricValue {
 public:
  // Replaces the value with d.
  void Update(std::chrono::nanoseconds d) { val_.store(d.count(), std::memory_order_relaxed); }
  // Update with the time elapsed since t.
  void UpdateSince(std::chrono::steady_clock::time_point t) {
    Update(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t));
  }
  // Runs f and records how long it took.
  void Time(const std::function<void()>& f) {
    auto t = std::chrono::steady_clock::now();
    f();
    UpdateSince(t);
  }
  std::chrono::nanoseconds Value() const { return std::chrono::nanoseconds(val_.load(std::memory_order_relaxed)); }
  // "name: duration".
  std::string String() const;
};

struct groupRegistry;

// One instance of a group: its counters and timers, all starting at zero.
// The registry it was made from must outlive it. It may be shared by the
// tasks of one request.
class Group {
 public:
  explicit Group(const groupRegistry* g);
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  std::string_view Name() const;
  // The counter, or timer, at position (id & idMask); the group part of the
  // ID is not checked. A position beyond the group's metrics stops the
  // program.
  Counter& GetCounter(ID id);
  Timer& GetTimer(ID id);
  // Calls fn with every counter, then every timer, in registration order.
  void ForEach(const std::function<void(Metric&)>& fn);

 private:
  const groupRegistry* g_;
  std::vector<Counter> counters_;
  std::vector<Timer> timers_;
};

// A group's descriptor.
struct groupDesc {
  std::string Name;
  GID id = 0;
};

// One registered group.
struct groupRegistry {
  groupDesc desc;
  // Its metric descriptors, sorted by name.
  std::vector<const metrics::desc*> descriptors;
  // The descriptors of its counters and of its timers, in registration
  // order: the layout of every instance.
  std::vector<std::unique_ptr<metrics::desc>> counters;
  std::vector<std::unique_ptr<metrics::desc>> timers;
};

class Registry {
 public:
  // A registry with the group "global" registered as number 0.
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  GID MustRegisterGroup(std::string_view name);
  ID MustRegisterCounter(std::string_view name, const std::vector<Option>& opts = {});
  ID MustRegisterTimer(std::string_view name, const std::vector<Option>& opts = {});
  // A new instance of group gid with all its metrics at zero.
  std::shared_ptr<Group> NewGroup(GID gid) const;

 private:
  ID mustRegister(std::string_view name, metricType mt, const std::vector<Option>& opts);

  std::vector<const groupDesc*> descriptors_;             // sorted by name
  std::vector<std::unique_ptr<groupRegistry>> groups_;  // indexed by GID
};

inline std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

// The process-wide registry, made on first use.
Registry& DefaultRegistry();

// The registry operations on the process-wide registry.
inline GID MustRegisterGroup(std::string_view name) { return DefaultRegistry().MustRegisterGroup(name); }
inline ID MustRegisterCounter(std::string_view name, const std::vector<Option>& opts = {}) {
  return DefaultRegistry().MustRegisterCounter(name, opts);
}
inline ID MustRegisterTimer(std::string_view name, const std::vector<Option>& opts = {}) {
  return DefaultRegistry().MustRegisterTimer(name, opts);
}
inline std::shared_ptr<Group> NewGroup(GID gid) { return DefaultRegistry().NewGroup(gid); }

// A context carrying group instance g.
context::Context NewContextWithGroup(const context::Context& ctx, std::shared_ptr<Group> g);
// The group instance carried by ctx, or null.
Group* GroupFromContext(const context::Context& ctx);

}  // namespace vorn::metrics
