/*
 * Works out which keys a replay of WAL entries would leave holding values. Write and DeleteRange
 * update a running byte total and per-key slots, which index_ finds by key; store owns the key
 * bytes that slots, index and result all point into. TakeKeys comes last, returning the keys with
 * a count above 0 and dropping slots and index. walHasRangeDeletes tells beforehand whether
 * DeleteRange would panic on a partial range.
 */
#include "cmd/vorn_inspect/buildtsi/wal_keys.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "tsdb/engine/tsm1/cache_accounting.h"
#include "tsdb/engine/tsm1/wal_segment.h"
#include "tsdb/errors.h"

namespace vorn::buildtsi {

std::string_view walKeySet::store(std::string_view key) {
  constexpr size_t kChunk = 1 << 20;
  // A key is never split: with 30 bytes left, a 40-byte key opens a new chunk and the 30 stay
  // unused. A key longer than 1 MiB gets a chunk of exactly its size.
  if (key.size() > chunkLeft_) {
    const size_t n = std::max(kChunk, key.size());
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(n));
    next_ = chunks_.back().get();
    chunkLeft_ = n;
  }
  std::copy(key.begin(), key.end(), next_);
  const std::string_view stored(next_, key.size());
  next_ += key.size();
  chunkLeft_ -= key.size();
  return stored;
}

Error walKeySet::Write(const tsm1::WriteWALEntry& e) {
  // As the cache: the limit is tested against every value of the write,
  // then each key's values go in, or fail on their kind, key by key. A
  // list is of one kind (the payload's code), never empty.
  uint64_t added = 0;
  for (const auto& c : e.Counts) added += c.bytes;
  VORN_RETURN_IF_ERROR(tsm1::CheckCacheLimit(size_, added, max_));
  size_ += added;
  if (index_.empty()) index_.reserve(e.Counts.size());
  Error kept;
  for (const auto& c : e.Counts) {
    auto it = index_.find(c.key);
    // A key without values (never written, or deleted) gets its entry anew.
    tsm1::WriteOutcome outcome = tsm1::WriteOutcome::kCreated;
    if (it != index_.end() && slots_[it->second].count > 0) {
      outcome = slots_[it->second].kind != c.kind ? tsm1::WriteOutcome::kConflict : tsm1::WriteOutcome::kAdded;
    }
    size_ += tsm1::KeyWritten(outcome, c.key, [&] { return c.bytes; });
    if (outcome == tsm1::WriteOutcome::kConflict) {
      // The write's later keys still go in; the error is returned only after the loop.
      kept = tsdb::ErrFieldTypeConflict;
      continue;
    }
    if (it == index_.end()) {
      if (!slots_.empty() && !(slots_.back().key < c.key)) ascending_ = false;
      slots_.push_back({store(c.key)});
      // The map key must view the stored copy, not the entry's memory, since it stays in use after
      // this call.
      it = index_.emplace(slots_.back().key, slots_.size() - 1).first;
    }
    keyInfo& k = slots_[it->second];
    k.kind = c.kind;
    k.count += c.count;
    k.bytes += c.bytes;
  }
  return kept;
}

void walKeySet::DeleteRange(const std::vector<std::string>& keys, int64_t min, int64_t max) {
  if (min != std::numeric_limits<int64_t>::min() || max != std::numeric_limits<int64_t>::max()) {
    Panic(fmt::format("buildtsi: a delete of the range {}..{} reached the WAL key set", min, max));
  }
  for (const std::string& key : keys) {
    auto it = index_.find(key);
    if (it == index_.end()) continue;
    keyInfo& k = slots_[it->second];
    // Already deleted, perhaps by a duplicate in keys: it must not be taken off size_ twice.
    if (k.count == 0) continue;
    size_ -= tsm1::EntryRemoved(k.key, k.bytes);
    k.count = 0;
    k.bytes = 0;
  }
}

std::vector<std::string_view> walKeySet::TakeKeys() {
  std::vector<std::string_view> out;
  out.reserve(slots_.size());
  for (const keyInfo& k : slots_) {
    if (k.count > 0) out.push_back(k.key);
  }
  if (!ascending_) std::sort(out.begin(), out.end());
  index_ = {};
  slots_ = {};
  return out;
}

Result<bool> walHasRangeDeletes(const std::vector<std::string>& files) {
  for (const std::string& path : files) {
    auto kinds = tsm1::SegmentFrameKinds(path);
    if (!kinds) return Fail(kinds.error());
    // The first hit ends the search, so a later file that cannot be read goes unreported.
    if (std::find(kinds->begin(), kinds->end(), tsm1::DeleteRangeWALEntryType) != kinds->end()) return true;
  }
  return false;
}

}  // namespace vorn::buildtsi
