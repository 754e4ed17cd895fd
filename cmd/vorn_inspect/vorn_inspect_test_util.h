// What the tests that run the vorn_inspect program share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/testutil/temp_dir.h"

namespace vorn::inspecttest {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

using ::vorn::testutil::TempDir;

}  // namespace vorn::inspecttest
