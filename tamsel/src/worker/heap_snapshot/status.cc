/*
 * Builds the values and message texts by which processing steps report failure, and narrows 64-bit
 * counts to 32 bits or ends the process.
 */
#include "tamsel/src/worker/heap_snapshot/status.h"

#include <cstdio>
#include <cstdlib>

namespace tamsel {

Status MakeFailure(std::string_view message) { return Status{true, std::string(message)}; }

Status MakeSuccess() { return Status{}; }

std::string LocatedMessage(std::string_view condition, std::string_view function, unsigned line) {
  std::string out = "tamsel: \"";
  out.append(condition);
  out.append("\" at ");
  out.append(function);
  out.append(" src/worker/heap_snapshot:");
  out.append(std::to_string(line));
  return out;
}

uint32_t CheckedUint32(uint64_t value) {
  if (value > UINT32_MAX) {
    std::fputs("Exceeded max expected value, aborting", stderr);
    // std::abort need not flush open streams, so the text is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
  return static_cast<uint32_t>(value);
}

}  // namespace tamsel
