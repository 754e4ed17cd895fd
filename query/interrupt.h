// The interrupt signal of a query.
#pragma once

#include <atomic>

namespace vorn::query {

// A signal that is raised once and stays raised. The owner of a query
// raises it, from any thread, by closing it (or sending on it); iterators
// and series selection poll it without waiting. Holders that only poll keep
// a pointer to const; an absent signal never fires.
class InterruptSignal {
 public:
  InterruptSignal() = default;
  InterruptSignal(const InterruptSignal&) = delete;
  InterruptSignal& operator=(const InterruptSignal&) = delete;

  // Raises the signal; later calls change nothing.
  void Close() { raised_.store(true, std::memory_order_release); }
  // The same as Close.
  void Send() { Close(); }
  // True once the signal has been raised.
  bool Raised() const { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
};

// True when s is present and raised.
inline bool Raised(const InterruptSignal* s) { return s != nullptr && s->Raised(); }

}  // namespace vorn::query
