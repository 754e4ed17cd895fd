#include "cmd/vorn_inspect/verify/files.h"

#include "pkg/file/walk.h"

namespace vorn::verify {

std::string_view Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

Result<std::vector<std::string>> FilesWithExt(const std::string& root, std::string_view ext) {
  std::vector<std::string> files;
  Error err = file::Walk(root, [&](const std::string& path, const file::FileInfo&) {
    if (Ext(path) == ext) files.push_back(path);
    return Error();
  });
  if (err) return Fail(err);
  return files;
}

}  // namespace vorn::verify
