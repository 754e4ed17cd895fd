#include "tsdb/index/tsi1/file_names.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "pkg/file/path.h"

namespace vorn::tsi1 {

std::string FormatLogFileName(int64_t id) { return fmt::format("L0-{:08d}{}", id, LogFileExt); }

std::string FormatIndexFileName(int64_t id, int64_t level) {
  return fmt::format("L{}-{:08d}{}", level, id, IndexFileExt);
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits at the front of s into *out and drops it
// from s. False for no digits or a value above 2^63 - 1.
bool ReadNumber(std::string_view* s, int64_t* out) {
  size_t i = 0;
  uint64_t v = 0;
  constexpr uint64_t kMax = uint64_t(INT64_MAX);
  while (i < s->size() && IsDigit((*s)[i])) {
    const uint64_t d = uint64_t((*s)[i] - '0');
    if (v > (kMax - d) / 10) return false;
    v = v * 10 + d;
    ++i;
  }
  if (i == 0) return false;
  s->remove_prefix(i);
  *out = int64_t(v);
  return true;
}

// Matches "L(\d+)-(\d+)\.(.+)" against the whole base name; the extension
// (without its dot) goes to *ext. The extension is any non-empty text
// without a line break.
bool Match(std::string_view name, ParsedFilename* out, std::string_view* ext) {
  std::string_view s = file::Base(name);
  if (s.empty() || s.front() != 'L') return false;
  s.remove_prefix(1);
  int64_t level = 0, id = 0;
  if (!ReadNumber(&s, &level)) return false;
  if (s.empty() || s.front() != '-') return false;
  s.remove_prefix(1);
  if (!ReadNumber(&s, &id)) return false;
  if (s.empty() || s.front() != '.') return false;
  s.remove_prefix(1);
  if (s.empty() || s.find('\n') != std::string_view::npos) return false;
  *out = ParsedFilename{id, level};
  *ext = s;
  return true;
}

}  // namespace

ParsedFilename ParseFilename(std::string_view name) {
  ParsedFilename out;
  std::string_view ext;
  if (!Match(name, &out, &ext)) return ParsedFilename{};
  return out;
}

bool IsPartitionFileName(std::string_view name) {
  ParsedFilename out;
  std::string_view ext;
  if (!Match(name, &out, &ext)) return false;
  return ext == LogFileExt.substr(1) || ext == IndexFileExt.substr(1);
}

const std::vector<CompactionLevel>& DefaultCompactionLevels() {
  static const std::vector<CompactionLevel> levels = {
      {0, 0},
      {uint64_t(1) << 25, 6},
      {uint64_t(1) << 25, 6},
      {uint64_t(1) << 26, 6},
      {uint64_t(1) << 27, 6},
      {uint64_t(1) << 28, 6},
      {uint64_t(1) << 29, 6},
      {uint64_t(1) << 30, 6},
  };
  return levels;
}

StringSet unionStringSets(const StringSet& a, const StringSet& b) {
  StringSet out = a;
  out.insert(b.begin(), b.end());
  return out;
}

StringSet intersectStringSets(const StringSet& a, const StringSet& b) {
  StringSet out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

}  // namespace vorn::tsi1
