#include "cmd/vorn_inspect/buildtsi/wal_keys.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "tsdb/engine/tsm1/wal_segment.h"
#include "tsdb/errors.h"

namespace vorn::buildtsi {

Error walKeySet::Write(const tsm1::WriteWALEntry& e) {
  // As the cache: the limit is tested against every value of the write,
  // then each key's values go in, or fail on their kind, key by key. A
  // list is of one kind (the payload's code), never empty.
  uint64_t added = 0;
  for (const auto& c : e.Counts) added += c.bytes;
  if (max_ != 0 && size_ + added > max_) {
    return Errorf("cache-max-memory-size exceeded: ({}/{})", size_ + added, max_);
  }
  size_ += added;
  Error kept;
  for (const auto& c : e.Counts) {
    auto it = keys_.find(c.key);
    if (it != keys_.end() && it->second.count > 0 && it->second.kind != c.kind) {
      size_ -= c.bytes;
      kept = tsdb::ErrFieldTypeConflict;
      continue;
    }
    if (it == keys_.end()) {
      if (keys_.empty()) keys_.reserve(e.Counts.size());
      it = keys_.emplace(c.key, keyInfo{}).first;
      size_ += c.key.size();
    }
    it->second.kind = c.kind;
    it->second.count += c.count;
    it->second.bytes += c.bytes;
  }
  return kept;
}

void walKeySet::DeleteRange(const std::vector<std::string>& keys, int64_t min, int64_t max) {
  if (min != std::numeric_limits<int64_t>::min() || max != std::numeric_limits<int64_t>::max()) {
    Panic(fmt::format("buildtsi: a delete of the range {}..{} reached the WAL key set", min, max));
  }
  for (const std::string& k : keys) {
    auto it = keys_.find(k);
    if (it == keys_.end()) continue;
    size_ -= it->second.bytes + k.size();
    keys_.erase(it);
  }
}

std::vector<std::string_view> walKeySet::Keys() const {
  std::vector<std::string_view> out;
  out.reserve(keys_.size());
  for (const auto& [k, info] : keys_) {
    if (info.count > 0) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<bool> walHasRangeDeletes(const std::vector<std::string>& files) {
  for (const std::string& path : files) {
    auto kinds = tsm1::SegmentFrameKinds(path);
    if (!kinds) return Fail(kinds.error());
    if (std::find(kinds->begin(), kinds->end(), tsm1::DeleteRangeWALEntryType) != kinds->end()) return true;
  }
  return false;
}

}  // namespace vorn::buildtsi
