#include "query/read_gate.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vorn::query {

namespace {

long membarrier(int cmd) { return syscall(__NR_membarrier, cmd, 0, 0); }

// Registers the process for expedited private barriers, once; false when
// the kernel (or a filter on system calls) refuses.
bool expeditedBarriers() {
  static const bool ok = [] {
    const long cmds = membarrier(MEMBARRIER_CMD_QUERY);
    if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  }();
  return ok;
}

}  // namespace

ReadGate::ReadGate() : asymmetric_(expeditedBarriers()) {}

void ReadGate::Shut() {
  shut_.store(true, std::memory_order_seq_cst);
  if (asymmetric_) {
    // Every thread of the process passes a full barrier: a read that had
    // not yet looked at shut_ now sees it; one that had looked has made
    // its entry visible.
    (void)membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
  }
  // A read is short unless its input waits for data of its own.
  for (int spins = 0; reading_.load(std::memory_order_seq_cst); ++spins) {
    if (spins < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

}  // namespace vorn::query
