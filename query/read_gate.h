// A gate between one reading thread and a thread that closes what it reads.
#pragma once

#include <atomic>

namespace vorn::query {

// Lets Close, from any thread, wait for a read that is running and keep
// every later read out, while a read pays two plain stores and a load and
// no atomic read-modify-write: the closing side pays for the ordering with
// a barrier over every thread of the process (membarrier(2)), which forces
// a running read either to have shown that it entered or to see the gate
// shut. Where the kernel has no such barrier, reads use a full fence.
//
// One thread reads at a time; any thread may shut the gate, and shutting it
// again only waits again.
class ReadGate {
 public:
  ReadGate();
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  // Starts a read: false when the gate is shut, and the reader must then
  // leave what the gate guards untouched. Every Enter is paired with Leave.
  bool Enter() {
    reading_.store(true, std::memory_order_relaxed);
    if (asymmetric_) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    return !shut_.load(std::memory_order_acquire);
  }
  void Leave() { reading_.store(false, std::memory_order_release); }

  // Shuts the gate and waits until no read runs: when it returns, what the
  // reads touched may be released.
  void Shut();

 private:
  std::atomic<bool> reading_{false};
  std::atomic<bool> shut_{false};
  const bool asymmetric_;
};

}  // namespace vorn::query
