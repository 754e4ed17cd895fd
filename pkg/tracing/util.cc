#include "pkg/tracing/util.h"

#include <chrono>
#include <mutex>
#include <random>

namespace vorn::tracing {
namespace {

struct seededIDs {
  std::mutex seededIDLock;
  std::mt19937_64 seededIDGen{static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count())};
};

// Made on first use, so a span started during another file's start-up still
// finds a seeded generator.
seededIDs& ids() {
  static seededIDs s;
  return s;
}

}  // namespace

uint64_t randomID() {
  seededIDs& s = ids();
  std::lock_guard lock(s.seededIDLock);
  return s.seededIDGen() >> 1;
}

}  // namespace vorn::tracing
