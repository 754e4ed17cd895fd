#include "tsdb/engine/tsm1/index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "pkg/binaryutil/binaryutil.h"

namespace vorn::tsm1 {

namespace {

using binaryutil::Uint16BE;
using binaryutil::Uint64BE;

// Marks a position being deleted; live positions are below 2^31.
constexpr uint32_t nilOffset = 0xFFFFFFFF;
// Index sections are addressed with signed 32-bit positions.
constexpr size_t kMaxIndexSize = size_t(std::numeric_limits<int32_t>::max());

std::string_view KeyView(std::span<const uint8_t> b, size_t pos, size_t len) {
  return {reinterpret_cast<const char*>(b.data() + pos), len};
}

void SortKeys(std::vector<std::string>& keys) {
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
}

// a > b in byte order, comparing eight bytes at a time: the keys of an
// index are compared with their predecessors, with which they mostly share
// a long prefix.
bool KeyAbove(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) > __builtin_bswap64(y);
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return uint8_t(a[i]) > uint8_t(b[i]);
  }
  return a.size() > b.size();
}

bool RangeLess(const TimeRange& a, const TimeRange& b) {
  return a.Min != b.Min ? a.Min < b.Min : a.Max < b.Max;
}

// Whether the sorted ranges form one run without gaps that reaches from min
// to max. Each range is compared with its predecessor only.
bool Covers(const std::vector<TimeRange>& ranges, int64_t min, int64_t max) {
  int64_t lo = ranges[0].Min, hi = ranges[0].Max;
  for (size_t i = 1; i < ranges.size(); ++i) {
    const TimeRange& prev = ranges[i - 1];
    const TimeRange& cur = ranges[i];
    const int64_t next = int64_t(uint64_t(prev.Max) + 1);
    const bool joins = cur.Min == next || (cur.Min <= prev.Max && cur.Max >= prev.Min);
    if (!joins) return false;
    lo = std::min(lo, cur.Min);
    hi = std::max(hi, cur.Max);
  }
  return lo <= min && hi >= max;
}

}  // namespace

Result<std::span<const uint8_t>> indexSection(std::span<const uint8_t> file) {
  if (file.size() < footerSize) return Fail(NewError("mmapAccessor: byte slice too small for indirectIndex"));
  const size_t footer = file.size() - footerSize;
  const uint64_t start = Uint64BE(file.data() + footer);
  if (start >= footer || start < headerSize) {
    return Failf("mmapAccessor: invalid indexStart: {} read at offset {} does not lie between {} and {}", start, footer,
                 headerSize, footer);
  }
  return file.subspan(size_t(start), footer - size_t(start));
}

Error indirectIndex::UnmarshalBinary(std::span<const uint8_t> b) {
  std::unique_lock lock(mu_);
  b_ = b;
  if (b.empty()) return Error();
  const size_t L = b.size();
  if (L > kMaxIndexSize) return Errorf("indirectIndex: index of {} bytes exceeds {} bytes", L, kMaxIndexSize);

  std::vector<uint32_t> offsets;
  // Room for records of 64 bytes on average, so that a common index is
  // parsed without the list being copied as it grows.
  offsets.reserve(L / 64 + 1);
  int64_t minTime = std::numeric_limits<int64_t>::max();
  int64_t maxTime = 0;
  std::string_view prevKey;
  size_t i = 0;
  size_t lastSize = 0;  // the size of the record before
  while (i < L) {
    // Each record's place follows from the one before it, so the loads
    // wait on each other; fetching ahead keeps them from waiting on memory.
    __builtin_prefetch(b.data() + std::min(i + 1024, L - 1));
    if (i + indexKeyLengthSize >= L) return NewError("indirectIndex: not enough data for key length value");
    const size_t keyLen = Uint16BE(b.data() + i);
    const size_t c = i + indexKeyLengthSize + keyLen + indexTypeSize;
    if (c + indexCountSize >= L) return NewError("indirectIndex: not enough data for index entries count");
    const size_t n = Uint16BE(b.data() + c);
    if (n == 0) return Errorf("indirectIndex: key record at offset {} has no entries", i);
    const size_t e = c + indexCountSize;
    const size_t last = e + (n - 1) * indexEntrySize;
    const size_t end = e + n * indexEntrySize;
    // Entries that end inside the index hold both times of every entry.
    if (end > L) {
      if (e + 8 >= L) return NewError("indirectIndex: not enough data for min time");
      if (last + 16 >= L) return NewError("indirectIndex: not enough data for max time");
      return Errorf("indirectIndex: entries of key record at offset {} end at {}, past the index of {} bytes", i, end,
                    L);
    }
    const std::string_view key = KeyView(b, i + indexKeyLengthSize, keyLen);
    if (!offsets.empty() && !KeyAbove(key, prevKey)) {
      return Errorf("indirectIndex: key record at offset {} is not above the key before it", i);
    }
    minTime = std::min(minTime, int64_t(Uint64BE(b.data() + e)));
    // Blocks of one key may overlap, so every entry's MaxTime counts, not
    // just the last one's.
    for (size_t p = e; p <= last; p += indexEntrySize) {
      maxTime = std::max(maxTime, int64_t(Uint64BE(b.data() + p + 8)));
    }
    offsets.push_back(uint32_t(i));
    prevKey = key;
    // Records of one file mostly have the size of the record before them.
    // Where this one does, the next place is taken from that guess, behind
    // a branch that is mostly right, rather than from the two loads above:
    // the next record's loads then need not wait for this record's.
    size_t guess = i + lastSize;
    if (end != guess) {
      lastSize = end - i;
      i = end;
      continue;
    }
    // Keeps the compiler from taking the place from the loads again.
    asm("" : "+r"(guess));
    i = guess;
  }
  minKey_ = recordAt(offsets.front()).key;
  maxKey_ = recordAt(offsets.back()).key;
  minTime_ = minTime;
  maxTime_ = maxTime;
  // 4 bytes per key stay in memory; the copy is spared when little would
  // be saved.
  if (offsets.capacity() - offsets.size() > offsets.size() / 8) offsets.shrink_to_fit();
  offsets_ = std::move(offsets);
  return Error();
}

std::span<const uint8_t> indirectIndex::MarshalBinary() const {
  std::shared_lock lock(mu_);
  return b_;
}

indirectIndex::Record indirectIndex::recordAt(uint32_t pos) const {
  // Positions come from a parse that checked every record.
  const size_t keyLen = Uint16BE(b_.data() + pos);
  const size_t t = pos + indexKeyLengthSize + keyLen;
  const size_t c = t + indexTypeSize;
  const size_t n = Uint16BE(b_.data() + c);
  return Record{KeyView(b_, pos + indexKeyLengthSize, keyLen), b_[t],
                b_.subspan(c, indexCountSize + n * indexEntrySize)};
}

void indirectIndex::readEntries(const Record& r, std::vector<IndexEntry>* out) {
  const size_t n = Uint16BE(r.entries.data());
  out->resize(n);
  for (size_t k = 0; k < n; ++k) {
    (void)(*out)[k].UnmarshalBinary(r.entries.subspan(indexCountSize + k * indexEntrySize, indexEntrySize));
  }
}

int indirectIndex::searchOffsetLocked(std::string_view key) const {
  auto it = std::lower_bound(offsets_.begin(), offsets_.end(), key,
                             [this](uint32_t pos, std::string_view k) { return recordAt(pos).key < k; });
  return int(it - offsets_.begin());
}

std::optional<uint32_t> indirectIndex::searchLocked(std::string_view key) const {
  if (offsets_.empty() || key < minKey_ || key > maxKey_) return std::nullopt;
  const int i = searchOffsetLocked(key);
  if (i == keyCountLocked() || recordAt(offsets_[size_t(i)]).key != key) return std::nullopt;
  return offsets_[size_t(i)];
}

bool indirectIndex::Contains(std::string_view key) const { return !Entries(key).empty(); }

bool indirectIndex::ContainsKey(std::string_view key) const { return minKey_ <= key && key <= maxKey_; }

bool indirectIndex::ContainsValue(std::string_view key, int64_t t) const {
  if (!Entry(key, t)) return false;
  std::shared_lock lock(mu_);
  auto it = tombstones_.find(key);
  if (it == tombstones_.end()) return true;
  for (const tsm1::TimeRange& r : it->second) {
    if (r.Min <= t && t <= r.Max) return false;
  }
  return true;
}

void indirectIndex::ReadEntries(std::string_view key, std::vector<IndexEntry>* entries) const {
  std::shared_lock lock(mu_);
  auto pos = searchLocked(key);
  if (!pos) {
    entries->clear();
    return;
  }
  readEntries(recordAt(*pos), entries);
}

std::vector<IndexEntry> indirectIndex::Entries(std::string_view key) const {
  std::vector<IndexEntry> out;
  ReadEntries(key, &out);
  return out;
}

std::optional<IndexEntry> indirectIndex::Entry(std::string_view key, int64_t t) const {
  for (const IndexEntry& e : Entries(key)) {
    if (e.Contains(t)) return e;
  }
  return std::nullopt;
}

std::pair<std::string_view, uint8_t> indirectIndex::Key(int idx, std::vector<IndexEntry>* entries) const {
  std::shared_lock lock(mu_);
  if (idx < 0 || idx >= keyCountLocked()) {
    if (entries != nullptr) entries->clear();
    return {};
  }
  Record r = recordAt(offsets_[size_t(idx)]);
  if (entries != nullptr) readEntries(r, entries);
  return {r.key, r.type};
}

std::pair<std::string_view, uint8_t> indirectIndex::KeyAt(int idx) const { return Key(idx, nullptr); }

int indirectIndex::KeyCount() const {
  std::shared_lock lock(mu_);
  return keyCountLocked();
}

int indirectIndex::Seek(std::string_view key) const {
  std::shared_lock lock(mu_);
  return searchOffsetLocked(key);
}

Result<uint8_t> indirectIndex::Type(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto pos = searchLocked(key);
  if (!pos) return Failf("key does not exist: {}", key);
  return recordAt(*pos).type;
}

uint32_t indirectIndex::Size() const {
  std::shared_lock lock(mu_);
  return uint32_t(b_.size());
}

void indirectIndex::Delete(std::vector<std::string>& keys) {
  if (keys.empty()) return;
  SortKeys(keys);
  std::unique_lock lock(mu_);
  size_t k = 0;
  bool marked = false;
  for (size_t i = size_t(searchOffsetLocked(keys[0])); i < offsets_.size() && k < keys.size(); ++i) {
    const std::string_view key = recordAt(offsets_[i]).key;
    while (k < keys.size() && keys[k] < key) ++k;
    if (k < keys.size() && keys[k] == key) {
      offsets_[i] = nilOffset;
      marked = true;
      ++k;
    }
  }
  if (marked) std::erase(offsets_, nilOffset);
}

void indirectIndex::DeleteRange(std::vector<std::string>& keys, int64_t minTime, int64_t maxTime) {
  if (keys.empty()) return;
  SortKeys(keys);
  if (minTime == std::numeric_limits<int64_t>::min() && maxTime == std::numeric_limits<int64_t>::max()) {
    Delete(keys);
    return;
  }
  if (!OverlapsTimeRange(minTime, maxTime)) return;

  std::vector<std::string> fullKeys;
  fullKeys.reserve(keys.size());
  std::map<std::string, std::vector<tsm1::TimeRange>, std::less<>> partial;
  std::vector<IndexEntry> entries;

  size_t k = 0;
  int i;
  {
    std::shared_lock lock(mu_);
    i = searchOffsetLocked(keys[0]);
  }
  for (; k < keys.size(); ++i) {
    Record r;
    {
      std::shared_lock lock(mu_);
      if (i >= keyCountLocked()) break;
      r = recordAt(offsets_[size_t(i)]);
    }
    readEntries(r, &entries);
    while (k < keys.size() && keys[k] < r.key) ++k;
    if (k == keys.size()) break;
    if (keys[k] != r.key || entries.empty()) continue;

    // The key's span: blocks of one key may overlap, so the largest MaxTime
    // of any entry, not just the last one's, bounds it.
    const int64_t min = entries.front().MinTime;
    int64_t max = entries.back().MaxTime;
    for (const IndexEntry& e : entries) max = std::max(max, e.MaxTime);
    if (!(min <= maxTime && max >= minTime)) continue;
    if (minTime <= min && max <= maxTime) {
      fullKeys.push_back(keys[k++]);
      continue;
    }

    std::vector<tsm1::TimeRange> ranges;
    {
      std::shared_lock lock(mu_);
      if (auto it = tombstones_.find(r.key); it != tombstones_.end()) ranges = it->second;
    }
    ranges.push_back({minTime, maxTime});
    if (ranges.size() > 1 && !std::is_sorted(ranges.begin(), ranges.end(), RangeLess)) {
      std::sort(ranges.begin(), ranges.end(), RangeLess);
    }
    const bool covered = Covers(ranges, min, max);
    partial[keys[k]] = std::move(ranges);
    if (covered) fullKeys.push_back(keys[k++]);
  }

  if (!fullKeys.empty()) Delete(fullKeys);
  if (!partial.empty()) {
    std::unique_lock lock(mu_);
    for (auto& [key, ranges] : partial) tombstones_[key] = std::move(ranges);
  }
}

std::vector<tsm1::TimeRange> indirectIndex::TombstoneRange(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = tombstones_.find(key);
  if (it == tombstones_.end()) return {};
  return it->second;
}

}  // namespace vorn::tsm1
