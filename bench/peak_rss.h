// The peak resident memory of a piece of work, measured in a child process
// of its own so that the benchmark's other work does not count.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace vorn::bench {

// Runs fn in a child process and returns its peak resident memory in MiB,
// or -1 when it failed.
inline double PeakMiB(const std::function<bool()>& fn) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) _exit(fn() ? 0 : 1);
  int status = 0;
  rusage ru{};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return double(ru.ru_maxrss) / 1024.0;
}

}  // namespace vorn::bench
