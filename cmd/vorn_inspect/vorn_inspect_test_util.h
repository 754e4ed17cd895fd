// What the tests that run the vorn_inspect program share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tsdb/engine/tsm1/tsm_test_util.h"

namespace vorn::inspecttest {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A scratch directory removed with its contents; dir / "a/b" is a path in it.
struct Scratch : tsm1::testutil::TempDir {
  std::string operator/(const std::string& rel) const { return Path(rel); }
};

}  // namespace vorn::inspecttest
