/*
 * Aborts after a flushed message; the precision bounds the print, since a string_view need not be
 * null-terminated.
 */
#include "pkg/errors/panic.h"

#include <cstdio>
#include <cstdlib>

namespace vorn {

void Panic(std::string_view message) {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vorn
