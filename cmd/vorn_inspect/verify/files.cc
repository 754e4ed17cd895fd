/*
 * Walks a directory tree and gathers the matching paths; the callback reports no error of its own,
 * and if the walk fails, the paths gathered so far are dropped.
 */
#include "cmd/vorn_inspect/verify/files.h"

#include "pkg/file/path.h"
#include "pkg/file/walk.h"

namespace vorn::verify {

Result<std::vector<std::string>> FilesWithExt(const std::string& root, std::string_view ext) {
  std::vector<std::string> files;
  Error err = file::Walk(root, [&](const std::string& path, const file::FileInfo&) {
    if (file::Ext(path) == ext) files.push_back(path);
    return Error();
  });
  if (err) return Fail(err);
  return files;
}

}  // namespace vorn::verify
