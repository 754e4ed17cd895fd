// The report command: per TSM file below a directory and in total, the
// number of distinct TSM keys, their time range and how long each file took
// to open; with -detailed also per measurement, field and tag key. Counts are
// HyperLogLog++ estimates unless -exact is given. Only file indexes are read.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::report {

// One distinct-count.
class counter {
 public:
  virtual ~counter() = default;
  virtual void Add(std::string_view item) = 0;
  virtual uint64_t Count() = 0;
};

// A counter that holds every distinct item.
std::unique_ptr<counter> newExactCounter();
// A counter that estimates with a HyperLogLog++ sketch of precision 14 and
// sparse precision 20, in bounded memory.
std::unique_ptr<counter> newHLLCounter();

// count as a whole percentage of total, truncated toward zero; 0 when total
// is 0.
int64_t percentOf(uint64_t count, uint64_t total);

struct Command {
  std::ostream* Stderr = nullptr;  // must outlive Run
  std::ostream* Stdout = nullptr;  // must outlive Run

  // Parses the flags (a flag error or -h ends the process with status 2)
  // and writes the report of the directory named by the first positional
  // argument. Fails when the tree cannot be walked, or with -detailed when
  // the directory is no shard directory. Files that cannot be read as TSM
  // are reported on Stderr and skipped.
  Error Run(const std::vector<std::string>& args);

 private:
  void printUsage();

  std::string dir;
  std::string pattern;
  bool detailed = false;
  bool exact = false;
};

}  // namespace vorn::report
