// Registers stand-ins for the index and engine kinds of the program, for
// tests that need the registries filled as they are at start-up.
#pragma once

#include <mutex>

#include "tsdb/registry.h"

namespace vorn::tsdb::testutil {

// Registers "tsi1", "inmem" (in this order) and "tsm1" once per process.
inline void RegisterKinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterIndex("tsi1", nullptr);
    RegisterIndex("inmem", nullptr);
    RegisterEngine("tsm1", nullptr);
  });
}

}  // namespace vorn::tsdb::testutil
