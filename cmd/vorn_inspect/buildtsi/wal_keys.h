// The keys a cache replayed from a shard's WAL segments would hold, found
// without decoding or keeping the values: per key its kind, count and
// bytes, so that the cache's byte limit, its type conflicts and its deletes
// of whole keys come out as the cache's would. A delete of part of a key's
// time range cannot be followed without the values; WAL segments holding
// such deletes are replayed into a cache instead (walHasRangeDeletes tells
// them apart).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/cache_loader.h"

namespace vorn::buildtsi {

class walKeySet final : public tsm1::CacheLoaderSink {
 public:
  // maxSize as for NewCache (0: no limit).
  explicit walKeySet(uint64_t maxSize) : max_(maxSize) {}

  bool KeysOnly() const override { return true; }
  // As WriteMulti of a cache, from the entry's Counts.
  Error Write(const tsm1::WriteWALEntry& e) override;
  // Deletes whole keys (a range covering every time); any other range stops
  // the program: such segments are replayed into a cache.
  void DeleteRange(const std::vector<std::string>& keys, int64_t min, int64_t max) override;

  // The keys holding values, ascending: views into the set. The set takes
  // no more writes after it, and keeps only the keys' bytes.
  std::vector<std::string_view> TakeKeys();

 private:
  // A deleted key keeps its slot with a count of 0: written again, it
  // starts anew there.
  struct keyInfo {
    std::string_view key;
    uint8_t kind = 0;
    uint64_t count = 0;
    uint64_t bytes = 0;
  };
  // A copy of key in the set's storage, which never moves.
  std::string_view store(std::string_view key);

  const uint64_t max_;
  uint64_t size_ = 0;
  // The slots in the order their keys first came, and whether that order
  // is ascending (the keys of one payload are, and a WAL mostly repeats
  // them), which spares the sort.
  std::vector<keyInfo> slots_;
  bool ascending_ = true;
  std::unordered_map<std::string_view, size_t> index_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* next_ = nullptr;
  size_t chunkLeft_ = 0;
};

// Whether one of the WAL segment files holds a delete of a time range, read
// from the frames' kinds alone.
Result<bool> walHasRangeDeletes(const std::vector<std::string>& files);

}  // namespace vorn::buildtsi
