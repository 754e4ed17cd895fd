#include "tsdb/engine/tsm1/index.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/bytesutil/bytesutil.h"
#include "pkg/pool/task.h"
#include "tsdb/engine/tsm1/value.h"

namespace vorn::tsm1 {

namespace detail {
IndexSplit indexSplit;
}  // namespace detail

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

// a > b in byte order: the keys of an index are compared with their
// predecessors, with which they mostly share a long prefix.
bool KeyAbove(std::string_view a, std::string_view b) { return bytesutil::Compare(a, b) > 0; }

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

// What is wrong with a key record. The checks run in this order; the first
// that fails names the record's fault.
enum class Fault : uint8_t { None, KeyLength, Count, NoEntries, MinTime, MaxTime, PastEnd, Order };

// Where the parts of a key record lie.
struct Shape {
  size_t keyLen = 0;
  size_t type = 0;     // position of the block type byte
  size_t entries = 0;  // position of the first entry
  size_t count = 0;    // number of entries
  size_t end = 0;      // position after the last entry
};

// The structural checks of the record at i (every check but the key order).
[[gnu::always_inline]] inline Fault ShapeAt(const uint8_t* d, size_t L, size_t i, Shape* s) {
  if (i + indexKeyLengthSize >= L) return Fault::KeyLength;
  s->keyLen = Uint16BE(d + i);
  s->type = i + indexKeyLengthSize + s->keyLen;
  const size_t c = s->type + indexTypeSize;
  if (c + indexCountSize >= L) return Fault::Count;
  s->count = Uint16BE(d + c);
  if (s->count == 0) return Fault::NoEntries;
  s->entries = c + indexCountSize;
  s->end = s->entries + s->count * indexEntrySize;
  // Entries that end inside the index hold both times of every entry.
  if (s->end > L) {
    if (s->entries + 8 >= L) return Fault::MinTime;
    if (s->entries + (s->count - 1) * indexEntrySize + 16 >= L) return Fault::MaxTime;
    return Fault::PastEnd;
  }
  return Fault::None;
}

// The error of the record at pos for its fault.
Error FaultError(std::span<const uint8_t> b, size_t pos, Fault f) {
  Shape s;
  switch (f) {
    case Fault::KeyLength:
      return NewError("indirectIndex: not enough data for key length value");
    case Fault::Count:
      return NewError("indirectIndex: not enough data for index entries count");
    case Fault::NoEntries:
      return Errorf("indirectIndex: key record at offset {} has no entries", pos);
    case Fault::MinTime:
      return NewError("indirectIndex: not enough data for min time");
    case Fault::MaxTime:
      return NewError("indirectIndex: not enough data for max time");
    case Fault::PastEnd:
      (void)ShapeAt(b.data(), b.size(), pos, &s);
      return Errorf("indirectIndex: entries of key record at offset {} end at {}, past the index of {} bytes", pos,
                    s.end, b.size());
    case Fault::Order:
      return Errorf("indirectIndex: key record at offset {} is not above the key before it", pos);
    case Fault::None:
      break;
  }
  return Error();
}

// The outcome of parsing a run of records.
struct Run {
  int64_t minTime = std::numeric_limits<int64_t>::max();  // smallest first MinTime
  int64_t maxTime = 0;                                    // largest MaxTime, at least 0
  size_t next = 0;  // place after the last record parsed, or of the failing record
  Fault fault = Fault::None;

  // A record's times: its first entry's MinTime and every entry's MaxTime
  // (blocks of one key may overlap, so not just the last one's).
  [[gnu::always_inline]] void Add(const uint8_t* d, const Shape& s) {
    minTime = std::min(minTime, int64_t(Uint64BE(d + s.entries)));
    const size_t last = s.end - indexEntrySize;
    for (size_t p = s.entries; p <= last; p += indexEntrySize) maxTime = std::max(maxTime, int64_t(Uint64BE(d + p + 8)));
  }
  void Join(const Run& r) {
    minTime = std::min(minTime, r.minTime);
    maxTime = std::max(maxTime, r.maxTime);
  }
};

std::string_view KeyOf(std::span<const uint8_t> b, size_t pos) {
  return KeyView(b, pos + indexKeyLengthSize, Uint16BE(b.data() + pos));
}

// Parses the records from `start` on that start before `stop`, appending
// their places to *offsets; the first record's key must be above prev when
// one is given. Stops at the first record that fails.
Run ParseRecords(std::span<const uint8_t> b, size_t start, size_t stop, std::optional<std::string_view> prev,
                 std::vector<uint32_t>* offsets) {
  const uint8_t* d = b.data();
  const size_t L = b.size();
  Run run;
  bool hasPrev = prev.has_value();
  std::string_view prevKey = prev.value_or(std::string_view());
  size_t i = start;
  size_t lastSize = 0;  // the size of the record before
  while (i < stop) {
    // Each record's place follows from the one before it, so the loads
    // wait on each other; fetching ahead keeps them from waiting on memory.
    __builtin_prefetch(d + std::min(i + 1024, L - 1));
    Shape s;
    run.fault = ShapeAt(d, L, i, &s);
    if (run.fault != Fault::None) break;
    const std::string_view key = KeyView(b, i + indexKeyLengthSize, s.keyLen);
    if (hasPrev && !KeyAbove(key, prevKey)) {
      run.fault = Fault::Order;
      break;
    }
    run.Add(d, s);
    offsets->push_back(uint32_t(i));
    prevKey = key;
    hasPrev = true;
    // Records of one file mostly have the size of the record before them.
    // Where this one does, the next place is taken from that guess, behind
    // a branch that is mostly right, rather than from the two loads above:
    // the next record's loads then need not wait for this record's.
    size_t guess = i + lastSize;
    if (s.end != guess) {
      lastSize = s.end - i;
      i = s.end;
      continue;
    }
    // Keeps the compiler from taking the place from the loads again.
    asm("" : "+r"(guess));
    i = guess;
  }
  run.next = i;
  return run;
}

// Lets the whole pages of b[from, to) leave the resident set.
void ReleasePages(std::span<const uint8_t> b, size_t from, size_t to) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t lo = (uintptr_t(b.data() + from) + page - 1) & ~(page - 1);
  const uintptr_t hi = uintptr_t(b.data() + to) & ~(page - 1);
  if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

// ParseRecords, and with release the pages behind the parse let go every
// releaseBytes of the split: the same records, times and failure as one call, parsed
// in consecutive runs, each starting where the one before ended.
Run ParseRecordsReleasing(std::span<const uint8_t> b, size_t start, size_t stop, std::optional<std::string_view> prev,
                          std::vector<uint32_t>* offsets, bool release) {
  if (!release) return ParseRecords(b, start, stop, prev, offsets);
  const size_t every = std::max<size_t>(detail::indexSplit.releaseBytes, 1);
  Run total;
  total.next = start;
  while (total.next < stop) {
    const size_t from = total.next;
    const size_t before = offsets->size();
    const Run r = ParseRecords(b, from, std::min(stop, from + every), prev, offsets);
    total.Join(r);
    total.next = r.next;
    total.fault = r.fault;
    if (offsets->size() > before) prev = KeyOf(b, offsets->back());
    ReleasePages(b, from, r.next);
    if (r.fault != Fault::None || r.next == from) break;
  }
  return total;
}

// Records checked before a place is taken for a record's start.
constexpr int kProbeRecords = 8;
// The most parts an index is parsed in: past this the parts wait on memory
// more than they gain.
constexpr size_t kMostParts = 8;
// How far into its part a worker looks for a record's start.
constexpr size_t kProbeBytes = size_t(64) << 10;

// Whether p is likely a record's start: the records that follow from it
// (kProbeRecords of them, or all up to the index's end) are whole, of a
// known block type, with keys ascending. A guess only: the parse in parts
// gives the same result whether it is right or not.
bool Plausible(std::span<const uint8_t> b, size_t p) {
  const uint8_t* d = b.data();
  const size_t L = b.size();
  std::string_view prev;
  for (int r = 0; r < kProbeRecords && p < L; ++r) {
    Shape s;
    if (ShapeAt(d, L, p, &s) != Fault::None || s.keyLen == 0 || d[s.type] > BlockUnsigned) return false;
    const std::string_view key = KeyView(b, p + indexKeyLengthSize, s.keyLen);
    if (r > 0 && !KeyAbove(key, prev)) return false;
    prev = key;
    p = s.end;
  }
  return true;
}

// The number of parts the index of L bytes is parsed in.
size_t SplitParts(size_t L) {
  const detail::IndexSplit& split = detail::indexSplit;
  if (L < split.minBytes || split.partBytes == 0) return 1;
  const size_t most = split.maxParts != 0 ? split.maxParts : std::min(pool::Processors(), kMostParts);
  return std::clamp<size_t>(L / split.partBytes, 1, most);
}

// The parts of an index parse, claimed in order by the threads that parse
// them. The claims may outlive the parse (a thread may look for a part after
// the parse has ended and find none); what a part touches belongs to the
// parse, which waits for every part claimed.
struct Claims {
  Claims(size_t parts, const std::function<void(size_t)>* parse) : parts(parts), parse(parse), done(parts) {}
  const size_t parts;
  const std::function<void(size_t)>* const parse;  // called only for a claimed part
  std::atomic<size_t> next{1};                     // part 0 is the caller's
  std::mutex mu;
  std::condition_variable cv;
  std::vector<char> done;  // guarded by mu

  // Parses parts until none is left to claim.
  void Help() {
    for (size_t k; (k = next.fetch_add(1)) < parts;) {
      (*parse)(k);
      std::lock_guard lock(mu);
      done[k] = 1;
      cv.notify_all();
    }
  }
  void Wait(size_t k) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done[k] != 0; });
  }
};

// Threads kept for parsing indexes in parts, started on first use and
// joined when the process ends. One parse at a time has them; a parse that
// finds them taken parses its parts alone. They wait on one condition, so
// one wake-up starts them all.
class Crew {
 public:
  static Crew& Get() {
    static Crew crew(std::max<size_t>(std::min(pool::Processors(), kMostParts), 1) - 1);
    return crew;
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Hands the claims to the crew; false (and nothing done) when another
  // parse has it. Release must follow a true.
  bool Post(std::shared_ptr<Claims> claims) {
    {
      std::lock_guard lock(mu_);
      if (busy_ || threads_.empty()) return false;
      busy_ = true;
      job_ = std::move(claims);
      ++round_;
    }
    cv_.notify_all();
    return true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    busy_ = false;
    job_.reset();
  }

 private:
  explicit Crew(size_t threads) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads: the parses take more parts themselves
      }
    }
  }
  void Work() {
    uint64_t seen = 0;
    while (true) {
      std::shared_ptr<Claims> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_ || round_ != seen; });
        if (quit_) return;
        seen = round_;
        job = job_;
      }
      if (job) job->Help();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool busy_ = false;
  uint64_t round_ = 0;
  std::shared_ptr<Claims> job_;
  std::vector<std::thread> threads_;
};

// Parses the records of b in `parts` equal pieces at once, with the result
// of one ParseRecords over the whole: the same places in *offsets, times and
// first failing record.
//
// Part 0 is parsed from the start on the calling thread. Every other part
// is parsed, by the crew or by the calling thread once it is done with part
// 0, from the first place in it that looks like a record's start up to the
// first record that starts past the part. The parts are then joined in
// order, each as soon as it is parsed: the chain of records from the start
// (each record's place follows from the one before) reaches the part at
// some place t; where the part's own chain holds t, the two are the same
// from t on (the hop from a record to the next depends on its bytes alone),
// so the part's records from t, its times and failure are taken, once t's
// key is checked against the true record before it. Where it does not (the
// guessed start was wrong, or the bytes are damaged there), the records are
// parsed on from t on this thread until the chain meets the part's.
Run ParseInParts(std::span<const uint8_t> b, size_t parts, std::vector<uint32_t>* offsets, bool release) {
  const size_t L = b.size();
  auto bound = [&](size_t k) { return L * k / parts; };  // L is below 2^31
  struct Part {
    std::vector<uint32_t> offsets;
    Run run;
  };
  std::vector<Part> part(parts);
  // Parses part k from the first place in it that looks like a record's start.
  const std::function<void(size_t)> parse = [&](size_t k) {
    const size_t from = bound(k), to = bound(k + 1);
    for (size_t p = from; p < std::min(to, from + kProbeBytes); ++p) {
      if (!Plausible(b, p)) continue;
      std::vector<uint32_t> found;
      found.reserve((to - from) / 64 + 1);
      part[k].run = ParseRecordsReleasing(b, p, to, std::nullopt, &found, release);
      part[k].offsets = std::move(found);
      return;
    }
  };

  const auto claims = std::make_shared<Claims>(parts, &parse);
  // Stops further claims and waits for those taken, on every way out.
  struct Settle {
    Claims& c;
    bool posted;
    ~Settle() {
      const size_t taken = std::min(c.next.exchange(c.parts), c.parts);
      for (size_t k = 1; k < taken; ++k) c.Wait(k);
      if (posted) Crew::Get().Release();
    }
  } settle{*claims, Crew::Get().Post(claims)};
  Run total = ParseRecordsReleasing(b, 0, bound(1), std::nullopt, offsets, release);
  if (total.fault != Fault::None) return total;
  claims->Help();

  for (size_t k = 1; k < parts; ++k) {
    claims->Wait(k);
    const size_t to = bound(k + 1);
    const std::vector<uint32_t>& own = part[k].offsets;
    auto j = own.begin();
    while (total.next < to) {
      const size_t t = total.next;
      const std::string_view prev = KeyOf(b, offsets->back());
      j = std::lower_bound(j, own.end(), uint32_t(t));
      if (j != own.end() && *j == t) {
        if (!KeyAbove(KeyOf(b, t), prev)) {
          total.fault = Fault::Order;
          return total;
        }
        const Run& r = part[k].run;
        if (j == own.begin()) {
          total.Join(r);
        } else {
          // The part's first records were not on the chain: their times
          // do not count.
          for (auto q = j; q != own.end(); ++q) {
            Shape s;
            (void)ShapeAt(b.data(), L, *q, &s);
            total.Add(b.data(), s);
          }
        }
        offsets->insert(offsets->end(), j, own.end());
        total.next = r.next;
        total.fault = r.fault;
        if (r.fault != Fault::None) return total;
        break;
      }
      const Run r = ParseRecords(b, t, j != own.end() ? *j : to, prev, offsets);
      total.Join(r);
      total.next = r.next;
      total.fault = r.fault;
      if (r.fault != Fault::None) return total;
    }
  }
  return total;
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

Error indirectIndex::UnmarshalBinary(std::span<const uint8_t> b, bool releasePages) {
  std::unique_lock lock(mu_);
  b_ = b;
  if (b.empty()) return Error();
  const size_t L = b.size();
  if (L > kMaxIndexSize) return Errorf("indirectIndex: index of {} bytes exceeds {} bytes", L, kMaxIndexSize);

  std::vector<uint32_t> offsets;
  // Room for records of 64 bytes on average, so that a common index is
  // parsed without the list being copied as it grows.
  offsets.reserve(L / 64 + 1);
  const size_t parts = SplitParts(L);
  const Run run = parts < 2 ? ParseRecordsReleasing(b, 0, L, std::nullopt, &offsets, releasePages)
                            : ParseInParts(b, parts, &offsets, releasePages);
  // What the joining of the parts touched again goes too.
  if (releasePages) ReleasePages(b, 0, L);
  if (run.fault != Fault::None) return FaultError(b, run.next, run.fault);
  minKey_ = recordAt(offsets.front()).key;
  maxKey_ = recordAt(offsets.back()).key;
  minTime_ = run.minTime;
  maxTime_ = run.maxTime;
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

void indirectIndex::KeysAt(int begin, int end, std::vector<std::string_view>* out) const {
  std::shared_lock lock(mu_);
  const int n = keyCountLocked();
  for (int i = std::max(begin, 0); i < std::min(end, n); ++i) out->push_back(recordAt(offsets_[size_t(i)]).key);
}

size_t indirectIndex::RecordOffset(int idx) const {
  std::shared_lock lock(mu_);
  if (idx < 0) return 0;
  return idx < keyCountLocked() ? offsets_[size_t(idx)] : b_.size();
}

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
