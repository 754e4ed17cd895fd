// Hooks told about TSM and tombstone files before they are put to use or
// removed.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace vorn::tsdb {

class FileStoreObserver {
 public:
  virtual ~FileStoreObserver() = default;
  // Called before a newly written file is given its final name and put to
  // use; a failure aborts the operation in progress.
  virtual Error FileFinishing(const std::string& path) = 0;
  // Called before a file is removed or moved aside; a failure aborts the
  // operation in progress.
  virtual Error FileUnlinking(const std::string& path) = 0;
};

// An observer that does nothing and always succeeds.
class noFileStoreObserver : public FileStoreObserver {
 public:
  Error FileFinishing(const std::string&) override { return Error(); }
  Error FileUnlinking(const std::string&) override { return Error(); }
};

}  // namespace vorn::tsdb
