/*
 * Decides which TSM files are merged next and which level gets the next free slot. A plan starts
 * from findGenerations, which groups the store's file records by generation number and caches the
 * list; it then picks runs, chunks or windows of that list and hands their paths to acquire. If
 * any path is already claimed the plan comes back empty, otherwise the files stay claimed until
 * the caller passes the groups to Release. A pending ForceFull makes PlanLevel and PlanOptimize
 * return nothing, which leaves the files to the next Plan call.
 */
#include "tsdb/engine/tsm1/compact_planner.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "tsdb/cursors/arrays.h"

namespace vorn::tsm1 {

namespace {

// Adapts a FileStore to the planner's interface by forwarding. The pointer is borrowed: destroying
// the view leaves the FileStore alone.
class storeView final : public fileStore {
 public:
  explicit storeView(FileStore* s) : s_(s) {}
  int BlockCount(const std::string& path, int idx) const override { return s_->BlockCount(path, idx); }
  int64_t LastModified() const override { return s_->LastModified(); }
  Result<FileNameParts> ParseFileName(const std::string& path) const override { return s_->ParseFileName(path); }
  std::shared_ptr<const std::vector<FileStat>> Stats() override { return s_->Stats(); }

 private:
  FileStore* s_;
};

int64_t wallClock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The paths of all files of the generations, sorted as strings.
CompactionGroup sortedPaths(const tsmGenerations& g) {
  CompactionGroup paths = g.paths();
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

std::shared_ptr<fileStore> PlannerFileStore(FileStore* store) { return std::make_shared<storeView>(store); }

// Adds up in 64 bits, since the files of one generation can together pass 4 GiB.
uint64_t tsmGeneration::size() const {
  uint64_t n = 0;
  for (const FileStat& f : files) n += f.Size;
  return n;
}

bool tsmGeneration::hasTombstones() const {
  return std::any_of(files.begin(), files.end(), [](const FileStat& f) { return f.HasTombstone; });
}

// Parses the first file's name on each call, so loops that need levels repeatedly should keep
// them. Sequence 5 gives level 4, a negative one gives 0, and so do a generation without files and
// one without a parser.
int tsmGeneration::level() const {
  if (files.empty() || !parseFileName) return 0;
  auto parts = parseFileName(files.front().Path);
  if (!parts) return 0;
  if (parts->sequence >= 4) return 4;
  return parts->sequence < 0 ? 0 : static_cast<int>(parts->sequence);
}

// Neighbours with equal ids count as sorted, because only a strictly smaller successor fails the
// test.
bool tsmGenerations::IsSorted() const {
  for (int i = 1; i < Len(); i++) {
    if (Less(i, i - 1)) return false;
  }
  return true;
}

bool tsmGenerations::hasTombstones() const {
  return std::any_of(g_.begin(), g_.end(), [](const tsmGeneration& g) { return g.hasTombstones(); });
}

int tsmGenerations::level() const {
  int level = 0;
  for (const tsmGeneration& g : g_) level = std::max(level, g.level());
  return level;
}

// Nine generations with size 8 give one chunk of eight and one of one. The chunks hold copies, so
// they stay valid after the list they came from is gone.
std::vector<tsmGenerations> tsmGenerations::chunk(int size) const {
  std::vector<tsmGenerations> chunks;
  // A size of 0 would keep the loop below from advancing.
  if (size <= 0) return chunks;
  for (size_t i = 0; i < g_.size(); i += static_cast<size_t>(size)) {
    size_t end = std::min(g_.size(), i + static_cast<size_t>(size));
    chunks.emplace_back(std::vector<tsmGeneration>(g_.begin() + i, g_.begin() + end));
  }
  return chunks;
}

std::vector<std::string> tsmGenerations::paths() const {
  std::vector<std::string> out;
  for (const tsmGeneration& g : g_) {
    for (const FileStat& f : g.files) out.push_back(f.Path);
  }
  return out;
}

DefaultPlanner::DefaultPlanner(std::shared_ptr<fileStore> fs, std::chrono::nanoseconds writeColdDuration)
    : now(wallClock), store_(std::move(fs)), writeColdDuration_(writeColdDuration) {}

std::unique_ptr<DefaultPlanner> NewDefaultPlanner(std::shared_ptr<fileStore> fs,
                                                  std::chrono::nanoseconds writeColdDuration) {
  return std::make_unique<DefaultPlanner>(std::move(fs), writeColdDuration);
}

void DefaultPlanner::SetFileStore(std::shared_ptr<fileStore> fs) {
  std::unique_lock lock(mu_);
  store_ = std::move(fs);
  // A new store may report the same LastModified as the old one, so the cached list has to be
  // dropped explicitly.
  listed_ = false;
}

// Returns a counted copy, which keeps the store alive for the caller even if SetFileStore swaps it
// meanwhile. It locks mu_ itself and therefore must not be called with mu_ held; findGenerations
// reads store_ directly for that reason.
std::shared_ptr<fileStore> DefaultPlanner::store() const {
  std::shared_lock lock(mu_);
  return store_;
}

Result<FileNameParts> DefaultPlanner::ParseFileName(const std::string& path) const {
  auto fs = store();
  if (!fs) return Failf("file {} is named incorrectly", path);
  return fs->ParseFileName(path);
}

void DefaultPlanner::ForceFull() {
  std::unique_lock lock(mu_);
  forceFull_ = true;
}

bool DefaultPlanner::forceFullSet() const {
  std::shared_lock lock(mu_);
  return forceFull_;
}

// Paths that are not claimed are ignored, so releasing the same groups twice does no harm unless
// another plan has claimed them in between.
void DefaultPlanner::Release(const std::vector<CompactionGroup>& groups) {
  std::unique_lock lock(mu_);
  for (const CompactionGroup& g : groups) {
    for (const std::string& path : g) filesInUse_.erase(path);
  }
}

// Checks every path before inserting the first, both under one exclusive lock. A refused call thus
// leaves the set untouched, and two concurrent plans cannot both claim a file.
bool DefaultPlanner::acquire(const std::vector<CompactionGroup>& groups) {
  std::unique_lock lock(mu_);
  for (const CompactionGroup& g : groups) {
    for (const std::string& path : g) {
      if (filesInUse_.count(path) != 0) return false;
    }
  }
  for (const CompactionGroup& g : groups) filesInUse_.insert(g.begin(), g.end());
  return true;
}

tsmGenerations DefaultPlanner::findGenerations(bool skipInUse) {
  std::unique_lock lock(mu_);
  if (!store_) return tsmGenerations();
  // The cached listing serves every caller, whatever its skipInUse: files in
  // use that it still holds are refused later by acquire.
  int64_t last = store_->LastModified();
  if (listed_ && last == lastFindGenerations_) return lastGenerations_;

  // Stats is read after LastModified. If the store changes between the two calls, the remembered
  // time is the older one and the next call lists again; the reverse order could cache an old list
  // under a new time.
  std::shared_ptr<const std::vector<FileStat>> stats = store_->Stats();
  std::map<int64_t, tsmGeneration> byID;
  std::shared_ptr<fileStore> fs = store_;
  // The parser holds its own reference to the store, so level() keeps working on copies of the
  // generations after the planner has moved to another store.
  ParseFileNameFunc parse = [fs](const std::string& path) { return fs->ParseFileName(path); };
  if (stats) {
    for (const FileStat& f : *stats) {
      auto parts = store_->ParseFileName(f.Path);
      // Files whose names do not parse are gathered in generation 0, which sorts before the
      // positive ids.
      int64_t gen = parts ? parts->generation : 0;
      if (skipInUse && filesInUse_.count(f.Path) != 0) continue;
      auto [it, created] = byID.try_emplace(gen);
      if (created) {
        it->second.id = gen;
        it->second.parseFileName = parse;
      }
      it->second.files.push_back(f);
    }
  }
  // The map already yields ascending ids.
  std::vector<tsmGeneration> list;
  list.reserve(byID.size());
  for (auto& [id, g] : byID) list.push_back(std::move(g));

  listed_ = true;
  lastFindGenerations_ = last;
  lastGenerations_ = tsmGenerations(std::move(list));
  return lastGenerations_;
}

// Samples one block only, the first of the first file, as the sign that the blocks are full. A
// total of exactly 2 GiB counts as maxed out with orEqual and does not without it.
bool DefaultPlanner::maxedOut(const tsmGeneration& g, bool orEqual) const {
  if (g.files.empty()) return false;
  uint64_t size = g.size();
  if (orEqual ? size < maxTSMFileSize : size <= maxTSMFileSize) return false;
  auto fs = store();
  return fs && fs->BlockCount(g.files.front().Path, 1) == cursors::DefaultMaxPointsPerBlock;
}

namespace {

// Runs of generations of one level. A generation followed by a higher level
// joins the current run whatever its level. Generations for which skip holds
// join no run; the look-ahead still sees them.
template <class Skip>
std::vector<tsmGenerations> groupByLevel(const tsmGenerations& g, Skip skip) {
  const int n = g.Len();
  // Each level is parsed from a file name once, and the run's level is kept
  // as generations join it.
  std::vector<int> levels(n);
  for (int i = 0; i < n; i++) levels[i] = g[i].level();

  std::vector<tsmGenerations> groups;
  tsmGenerations run;
  int runLevel = 0;
  for (int i = 0; i < n; i++) {
    if (skip(g[i])) continue;
    // Levels 2,2,2,1,3 show the rule: the 1 joins because a 3 follows it, and the run stays at
    // level 2. The closing 3 has no successor and differs from the run's level, so it opens a run
    // of its own. The result is a level 2 run of four and a level 3 run of one.
    bool joins = (i < n - 1 && levels[i] < levels[i + 1]) || run.empty() || runLevel == levels[i];
    if (!joins) {
      groups.push_back(std::move(run));
      run = tsmGenerations();
      runLevel = 0;
    }
    run.push_back(g[i]);
    // The maximum keeps a lower generation that joined by look-ahead from pulling the run's level
    // down.
    runLevel = std::max(runLevel, levels[i]);
  }
  if (!run.empty()) groups.push_back(std::move(run));
  return groups;
}

}  // namespace

// Splits the runs of the wanted level into chunks and keeps the full ones. A short chunk is kept
// only if it has tombstones, as merging is worthwhile there even for a single generation.
std::vector<CompactionGroup> DefaultPlanner::PlanLevel(int level) {
  if (forceFullSet()) return {};
  tsmGenerations gens = findGenerations(true);
  if (gens.Len() <= 1 && !gens.hasTombstones()) return {};

  // Level 1 waits for eight generations and the other levels for four.
  const int chunkSize = level == 1 ? 8 : 4;
  std::vector<CompactionGroup> out;
  for (const tsmGenerations& run : groupByLevel(gens, [](const tsmGeneration&) { return false; })) {
    if (run.level() != level) continue;
    for (const tsmGenerations& chunk : run.chunk(chunkSize)) {
      if (chunk.Len() < chunkSize && !chunk.hasTombstones()) continue;
      out.push_back(chunk.paths());
    }
  }
  // One refused path discards all the groups of this call, not just the group it belongs to.
  if (!acquire(out)) return {};
  return out;
}

// Works on whole level 4 runs without cutting them into chunks, so one group may hold far more
// than four generations.
std::vector<CompactionGroup> DefaultPlanner::PlanOptimize() {
  if (forceFullSet()) return {};
  tsmGenerations gens = findGenerations(true);
  if (gens.Len() <= 1 && !gens.hasTombstones()) return {};

  auto skip = [this](const tsmGeneration& g) { return g.count() > 2 && !g.hasTombstones() && maxedOut(g, false); };
  std::vector<CompactionGroup> out;
  for (const tsmGenerations& run : groupByLevel(gens, skip)) {
    if (run.level() != 4) continue;
    if (run.Len() < 4 && !run.hasTombstones()) continue;
    out.push_back(run.paths());
  }
  if (!acquire(out)) return {};
  return out;
}

// Has two modes. A forced or cold shard gets one group spanning nearly all generations; otherwise
// the level 4 generations at the front are cut into windows of up to four.
std::vector<CompactionGroup> DefaultPlanner::Plan(int64_t lastWrite) {
  tsmGenerations gens = findGenerations(true);
  bool force = forceFullSet();
  const int n = gens.Len();
  int64_t t = now();

  // The idle time must exceed the limit strictly, and a limit of 0 turns cold planning off.
  bool cold = writeColdDuration_.count() > 0 && n > 1 && t - lastWrite > writeColdDuration_.count();
  if (force || cold) {
    if (force) {
      std::unique_lock lock(mu_);
      forceFull_ = false;
    }
    tsmGenerations picked;
    for (int i = 0; i < n; i++) {
      // A maxed-out generation is still picked when the one after it is at level 3 or below, so
      // that the younger data can be merged with it.
      bool beforeYounger = i < n - 1 && gens[i + 1].level() <= 3;
      if (n > 2 && !beforeYounger && !gens[i].hasTombstones() && maxedOut(gens[i], false)) continue;
      picked.push_back(gens[i]);
    }
    CompactionGroup paths = sortedPaths(picked);
    // Both counts matter: a single generation split over two files has two paths but nothing to be
    // merged with.
    if (paths.size() <= 1 || picked.Len() <= 1) return {};
    std::vector<CompactionGroup> out{std::move(paths)};
    if (!acquire(out)) return {};
    return out;
  }

  // The window plan over the fully compacted generations at the front.
  auto fs = store();
  // Nothing has changed since the last window plan, so the answer would be the same. Tombstones
  // bypass this shortcut.
  if (fs && lastPlanCheck_ > fs->LastModified() && !gens.hasTombstones()) return {};
  lastPlanCheck_ = t;
  if (n <= 1 && !gens.hasTombstones()) return {};

  // The window ends at the first generation of level 3 or below: levels 4,4,2,4 give end 2, and
  // the last 4 is not considered.
  int end = n;
  for (int i = 0; i < n; i++) {
    if (gens[i].level() <= 3) {
      end = i;
      break;
    }
  }

  int start = 0;
  bool tombstones = false;
  for (int i = 0; i < end; i++) {
    if (gens[i].hasTombstones()) tombstones = true;
    // Once a tombstone is seen, start stops moving, which keeps that generation inside the window.
    if (tombstones) continue;
    if (maxedOut(gens[i], false)) start = i + 1;
    // A big generation at the front is left alone until the younger ones
    // behind it grow closer in size.
    if (i > 0 && gens[i].size() * 2 < gens[i - 1].size()) {
      start = i;
      break;
    }
  }

  // With no level 4 generation at the front, end is 0 and so are step and the window.
  const int step = std::min(4, end);
  const int windowLen = end - start;
  std::vector<CompactionGroup> out;
  for (int i = 0; step > 0 && i < windowLen; i += step) {
    int stretchEnd = std::min(windowLen, i + step);
    int skipped = 0;
    for (int j = i; j < stretchEnd; j++) {
      const tsmGeneration& g = gens[start + j];
      if (!g.hasTombstones() && maxedOut(g, true)) skipped++;
    }
    tsmGenerations group;
    for (int j = i + skipped; j < stretchEnd; j++) group.push_back(gens[start + j]);
    if (group.empty()) continue;
    if (group.Len() < 4 && !group.hasTombstones()) continue;
    out.push_back(sortedPaths(group));
  }
  if (!acquire(out)) return {};
  return out;
}

bool DefaultPlanner::FullyCompacted() {
  tsmGenerations gens = findGenerations(false);
  return gens.Len() <= 1 && !gens.hasTombstones();
}

// Compares queue depth times weight. Queues of 0,1,2,0 score 0.3 for level 2 and 0.4 for level 3,
// so level 3 is next.
std::pair<int, bool> scheduler::next() const {
  std::array<int64_t, 4> running{};
  if (stats != nullptr) {
    for (int i = 0; i < 3; i++) running[i] = stats->TSMCompactionsActive[i].load();
    running[3] = stats->TSMFullCompactionsActive.load() + stats->TSMOptimizeCompactionsActive.load();
  }
  int64_t total = running[0] + running[1] + running[2] + running[3];
  if (total >= maxConcurrency) return {0, false};

  int level = 0;
  double best = 0;
  for (int i = 0; i < 4; i++) {
    double w = queues[i] * weights[i];
    // The strict comparison gives a tie to the lower level and keeps empty queues, which score 0,
    // from being chosen.
    if (w > best) {
      best = w;
      level = i + 1;
    }
  }
  if (level == 0) return {0, false};
  return {level, true};
}

void scheduler::setDepth(int level, int depth) {
  if (level < 1 || level > 4) return;
  queues[level - 1] = depth;
}

void latencies::add(std::chrono::nanoseconds d) {
  if (values.empty()) return;
  // The count i grows without wrapping and the remainder picks the slot, so the fifth value in a
  // ring of four overwrites the first.
  values[static_cast<size_t>(i) % values.size()] = d;
  i++;
}

std::chrono::nanoseconds latencies::avg() const {
  std::chrono::nanoseconds sum{0};
  int64_t n = 0;
  for (auto v : values) {
    // Zero marks a slot not yet filled; counting it would pull the mean down until the ring is
    // full.
    if (v.count() == 0) continue;
    sum += v;
    n++;
  }
  if (n == 0) return std::chrono::nanoseconds{0};
  return sum / n;
}

}  // namespace vorn::tsm1
