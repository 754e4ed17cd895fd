/*
 * Turns a directory walk into ordered callbacks, in two passes. The walk first gathers a location
 * for each TSM file, checking its shard directory with IsShardDir and taking the names from its
 * absolute path. Only when the whole walk has succeeded are the locations sorted by numeric id and
 * handed to fn, so one bad directory means no callback at all.
 */
#include "pkg/reporthelper/reporthelper.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "pkg/file/path.h"
#include "pkg/file/walk.h"

namespace vorn::reporthelper {

namespace {

// One TSM file found by the walk.
struct location {
  std::string db, rp, id, path;
  int64_t order = 0;  // id as an integer
};

// A decimal integer with an optional sign that fits a signed 64-bit value.
bool ParseInt64(std::string_view s, int64_t* v) {
  // std::from_chars reads a minus sign but no plus, so the plus is dropped here. Without the
  // second test "+-7" would then pass as -7.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  // Parsing "7a" stops after the 7 without an error, so the end must be compared too.
  return ec == std::errc() && end == s.data() + s.size();
}

Error invalidShardDir(const std::string& dir) { return Errorf("not a valid shard dir: {}", dir); }

// The absolute, cleaned form of path.
Result<std::string> Abs(const std::string& path) {
  if (!path.empty() && path.front() == '/') return file::Clean(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Errorf("getwd: {}", std::strerror(errno)));
    buf.resize(buf.size() * 2);
  }
  return file::Join(buf.data(), path);
}

}  // namespace

Error IsShardDir(const std::string& dir) {
  int64_t id = 0;
  if (!ParseInt64(file::Base(dir), &id) || id <= 0) return invalidShardDir(dir);
  return Error();
}

Error WalkShardDirs(const std::string& root, const ShardFileFunc& fn) {
  std::vector<location> found;
  Error err = file::Walk(root, [&](const std::string& path, const file::FileInfo& info) -> Error {
    if (info.IsDir() || file::Ext(path) != ".tsm") return Error();
    std::string shardDir = file::Dir(path);
    if (Error err = IsShardDir(shardDir)) return err;
    auto abs = Abs(path);
    if (!abs) return abs.error();
    // "/db/rp/id/file.tsm" splits into "", db, rp, id and the file name.
    std::vector<std::string_view> parts;
    std::string_view rest = *abs;
    for (size_t i; (i = rest.find('/')) != std::string_view::npos; rest.remove_prefix(i + 1)) {
      parts.push_back(rest.substr(0, i));
    }
    parts.push_back(rest);
    // Indexing from the end needs four parts: "/7/a.tsm" gives only "", "7" and "a.tsm", and n - 4
    // would wrap around.
    if (parts.size() < 4) return invalidShardDir(shardDir);
    size_t n = parts.size();
    location loc{std::string(parts[n - 4]), std::string(parts[n - 3]), std::string(parts[n - 2]), path};
    ParseInt64(loc.id, &loc.order);
    found.push_back(std::move(loc));
    return Error();
  });
  if (err) return err;
  // Directories "7" and "007" both have order 7; a stable sort leaves their files in walk order.
  std::stable_sort(found.begin(), found.end(),
                   [](const location& a, const location& b) { return a.order < b.order; });
  for (const location& loc : found) {
    if (Error err = fn(loc.db, loc.rp, loc.id, loc.path)) return err;
  }
  return Error();
}

}  // namespace vorn::reporthelper
