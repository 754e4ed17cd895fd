// The vorn_inspect program: runs one command and exits with 0, or with 1
// after printing the command's error on standard error.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/vorn_inspect/main.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/index/inmem/inmem.h"
#include "tsdb/index/tsi1/index.h"

int main(int argc, char** argv) {
  // Only the C++ streams are used, so they need not stay in step with C's.
  std::ios::sync_with_stdio(false);
  // The storage engine and the kinds of index that shards may use register
  // before any command runs.
  vorn::tsm1::Register();
  vorn::inmem::Register();
  vorn::tsi1::Register();
  std::vector<std::string> args(argv + 1, argv + argc);
  vorn::inspect::Main m;
  return vorn::inspect::Execute(m, args);
}
