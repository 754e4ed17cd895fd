// The keys a cache replayed from a shard's WAL segments would hold, found
// without decoding or keeping the values: per key its kind, count and
// bytes, so that the cache's byte limit, its type conflicts and its deletes
// of whole keys come out as the cache's would. A delete of part of a key's
// time range cannot be followed without the values; WAL segments holding
// such deletes are replayed into a cache instead (walHasRangeDeletes tells
// them apart).
#pragma once

#include <cstdint>
#include <map>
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

  // The keys holding values, ascending: views into the set.
  std::vector<std::string_view> Keys() const;

 private:
  struct keyInfo {
    uint8_t kind = 0;
    uint64_t count = 0;
    uint64_t bytes = 0;
  };
  const uint64_t max_;
  uint64_t size_ = 0;
  std::unordered_map<std::string, keyInfo> keys_;
};

// Whether one of the WAL segment files holds a delete of a time range, read
// from the frames' kinds alone.
Result<bool> walHasRangeDeletes(const std::vector<std::string>& files);

}  // namespace vorn::buildtsi
