/*
 * Treats paths as plain text. Clean is the centre: Dir and Join finish with it, and Rel puts both
 * inputs through it before comparing them element by element. Base and Ext instead cut a view out
 * of their argument without cleaning it, so the caller's characters must outlive the result.
 */
#include "pkg/file/path.h"

#include <algorithm>
#include <vector>

namespace vorn::file {

std::string_view Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The cut keeps its slash, so "/a" leaves "/"; without it the empty path would remain, which
  // Clean turns into ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string_view Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a name can be cancelled: "a/../../b" drops "a", keeps the second ".." and gives
      // "../b". A rooted path drops the surplus "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return std::string();
  if (dir.empty()) return Clean(name);
  std::string p(dir);
  p += '/';
  p += name;
  return Clean(p);
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  const std::string base0 = Clean(basepath), targ = Clean(targpath);
  if (targ == base0) return std::string(".");
  // An empty base has nothing to climb out of; "." would count as an element and put "../" before
  // the target.
  const std::string base = base0 == "." ? "" : base0;
  auto fail = [&] { return Failf("Rel: can't make {} relative to {}", targpath, basepath); };
  const bool baseRooted = !base.empty() && base[0] == '/';
  const bool targRooted = !targ.empty() && targ[0] == '/';
  if (baseRooted != targRooted) return fail();
  // Find the first element where the two differ.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') bi++;
    while (ti < tl && targ[ti] != '/') ti++;
    // Elements are compared whole: "db/rp/1" and "db/rp/10/a.tsm" part at offset 6. Equal paths
    // returned earlier, so a difference turns up and ends the loop.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  // The directory that ".." climbs out of has no known name, so no way back down can be written.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // Climb out of what remains of base, then down into target.
    const size_t seps = size_t(std::count(base.begin() + long(b0), base.end(), '/'));
    // The first ".." stands for the element without a slash: from "a/b/c" to "a", "b/c" is left,
    // one slash, giving "../..".
    std::string out = "..";
    for (size_t i = 0; i < seps; i++) out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

}  // namespace vorn::file
