#include "cmd/vorn_inspect/reporttsi/report.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "logger/logger.h"
#include "pkg/errors/panic.h"
#include "pkg/file/walk.h"
#include "pkg/flagset/flagset.h"
#include "pkg/format/format.h"
#include "pkg/pool/queue.h"
#include "pkg/pool/task.h"
#include "pkg/tabwriter/tabwriter.h"
#include "tsdb/index/tsi1/index.h"
#include "tsdb/index_set.h"

namespace vorn::reporttsi {

namespace {

// Closes a stream on every way out; its own failure is of no interest once
// the reading is done.
template <typename T>
struct closeOnExit {
  T* itr;
  ~closeOnExit() {
    if (itr != nullptr) (void)itr->Close();
  }
};

// The column writer of both tables.
tabwriter::Writer newTableWriter(std::ostream* out) { return tabwriter::Writer(out, 4, 4, 1, '\t', 0); }

}  // namespace

std::optional<uint64_t> parseShardID(std::string_view name) {
  // from_chars reads a minus sign but no plus sign.
  const bool sign = !name.empty() && (name[0] == '+' || name[0] == '-');
  const std::string_view digits = sign ? name.substr(1) : name;
  const std::string_view number = sign && name[0] == '+' ? digits : name;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return uint64_t(v);
}

Command NewCommand() {
  Command c;
  c.Stderr = &std::cerr;
  c.Stdout = &std::cout;
  c.concurrency = int64_t(pool::Processors());
  return c;
}

Error Command::Run(const std::vector<std::string>& args) {
  flagset::FlagSet fs("reporttsi", flagset::ErrorHandling::ExitOnError);
  fs.SetOutput(Stdout);
  fs.StringVar(&dbPath, "db-path", "", "Path to database. Required.");
  fs.StringVar(&seriesFilePath, "series-file", "", "Optional path to series file. Defaults /path/to/db-path/_series");
  fs.BoolVar(&byMeasurement, "measurements", true, "Segment cardinality by measurements");
  fs.Int64Var(&topN, "top", 0, "Limit results to top n");
  fs.Int64Var(&concurrency, "c", int64_t(pool::Processors()),
              "Set worker concurrency. Defaults to the number of processors the process may use.");
  VORN_RETURN_IF_ERROR(fs.Parse(args));

  if (dbPath.empty()) return NewError("path to database must be provided");
  if (seriesFilePath.empty()) seriesFilePath = file::Join(dbPath, "_series");

  VORN_RETURN_IF_ERROR(file::Walk(dbPath, [this](const std::string& path, const file::FileInfo& info) -> Error {
    if (!info.IsDir()) return Error();
    if (info.name == "_series" || info.name == "index") return file::SkipDir;
    // A later directory of the same number replaces an earlier one.
    if (std::optional<uint64_t> id = parseShardID(info.name)) shardPaths[*id] = path;
    return Error();
  }));

  if (shardPaths.empty()) {
    *Stderr << fmt::format("No shards under {}\n", dbPath);
    return Error();
  }
  return run();
}

Error Command::run() {
  tsdb::SeriesFile seriesFile(seriesFilePath);
  seriesFile.WithReadOnly();
  seriesFile.WithOpenConcurrency(int(std::clamp<int64_t>(concurrency, 1, std::numeric_limits<int>::max())));
  logger::StreamOutput logOut(Stderr, Stderr == &std::cerr ? 2 : -1);
  seriesFile.Logger = logger::New(logOut);
  VORN_RETURN_IF_ERROR(seriesFile.Open());

  // Declared after the series file, so that the indexes close first: in
  // reverse order of opening. Close failures change nothing of the report.
  struct openIndexes {
    Command* c;
    std::vector<std::unique_ptr<tsdb::Index>> list;
    ~openIndexes() {
      for (auto it = list.rbegin(); it != list.rend(); ++it) (void)(*it)->Close();
      c->shardIdxs.clear();
      c->sfile = nullptr;
    }
  } indexes{this, {}};
  sfile = &seriesFile;

  std::vector<uint64_t> ids;
  ids.reserve(shardPaths.size());
  for (const auto& [id, path] : shardPaths) ids.push_back(id);
  std::sort(ids.begin(), ids.end());

  // The shards open side by side, each taken in ascending ID order: opened
  // for reading only, an index creates, rewrites, removes and compacts
  // nothing below its shard, so opening the shards after a failing one
  // changes nothing, and the failure reported is the first in ID order.
  std::vector<std::unique_ptr<tsi1::Index>> opened(ids.size());
  Error err = pool::ForEachIndex(ids.size(), workers(), [&](size_t i) -> Error {
    const std::string indexPath = file::Join(shardPaths.at(ids[i]), "index");
    auto isIndex = tsi1::IsIndexDir(indexPath);
    if (!isIndex) return isIndex.error();
    if (!*isIndex) return Errorf("not a TSI index directory: {}", format::AsQuoted{indexPath});
    opened[i] = tsi1::NewIndex(sfile, "", {tsi1::WithPath(indexPath), tsi1::DisableCompactions(), tsi1::WithReadOnly()});
    return opened[i]->Open();
  });
  // A failed open still closes what it opened, with the others, in reverse
  // order of the shard IDs.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (opened[i] == nullptr) continue;
    shardIdxs[ids[i]] = opened[i].get();
    cardinalities[ids[i]].clear();
    indexes.list.push_back(std::move(opened[i]));
  }
  VORN_RETURN_IF_ERROR(err);

  return countAndPrint();
}

Error Command::countAndPrint() {
  VORN_RETURN_IF_ERROR(calculateCardinalities([this](uint64_t id) { return cardinalityByMeasurement(id); }));
  VORN_RETURN_IF_ERROR(printSummaryByMeasurement());
  std::vector<uint64_t> ids;
  ids.reserve(shardIdxs.size());
  for (const auto& [id, idx] : shardIdxs) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) VORN_RETURN_IF_ERROR(printShardByMeasurement(id));
  return Error();
}

Error Command::calculateCardinalities(const std::function<Error(uint64_t)>& fn) {
  std::vector<uint64_t> ids;
  ids.reserve(shardIdxs.size());
  for (const auto& [id, idx] : shardIdxs) ids.push_back(id);

  // Room for every outcome, so that no worker waits to deliver one.
  pool::BlockingQueue<Error> outcomes(ids.size());
  std::atomic<uint32_t> next{0};
  // Workers beyond one per shard would find nothing to take.
  const size_t n = pool::BoundedWorkers(int64_t(workers()), ids.size());
  pool::TaskGroup group;
  for (size_t w = 0; w < n; ++w) {
    group.Go([&]() -> Error {
      for (;;) {
        const uint32_t pos = next.fetch_add(1);
        if (pos >= ids.size()) return Error();
        outcomes.Push(fn(ids[pos]));
      }
    });
  }
  (void)group.Wait();

  Error first;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::optional<Error> err = outcomes.TryPop();
    if (!err) Panic("reporttsi: a shard delivered no outcome");
    if (!first && *err) first = *err;
  }
  return first;
}

size_t Command::workers() const {
  return size_t(std::clamp<int64_t>(concurrency, 1, int64_t(pool::Processors())));
}

Error Command::cardinalityByMeasurement(uint64_t shardID) {
  auto idxIt = shardIdxs.find(shardID);
  auto recIt = cardinalities.find(shardID);
  if (idxIt == shardIdxs.end() || recIt == cardinalities.end()) Panic("reporttsi: counting a shard never opened");
  tsdb::Index* idx = idxIt->second;
  auto& records = recIt->second;

  auto mitr = idx->MeasurementIterator();
  if (!mitr) return mitr.error();
  if (*mitr == nullptr) return Error();
  closeOnExit<tsdb::MeasurementIterator> closeNames{mitr->get()};

  for (;;) {
    auto next = (*mitr)->Next();
    if (!next) return next.error();
    if (!*next) return Error();
    const std::string name(**next);

    std::unique_ptr<cardinality>& rec = records[name];
    if (rec == nullptr) rec = std::make_unique<cardinality>(name);

    auto sitr = idx->MeasurementSeriesIDIterator(name);
    if (!sitr) return sitr.error();
    if (*sitr == nullptr) continue;
    closeOnExit<tsdb::SeriesIDIterator> closeIDs{sitr->get()};
    // A stream that is a set (the index's answer for a measurement of more
    // than one partition is the union of theirs) is taken whole: its IDs
    // are 32-bit and distinct, as the loop below would find them one by
    // one. A list of IDs may hold larger ones, which the loop reports.
    if (const tsdb::SeriesIDSetIterator* si = tsdb::AsSeriesIDSetIterator(sitr->get());
        si != nullptr && dynamic_cast<const tsdb::SeriesIDSliceIterator*>(si) == nullptr && !rec->short_ &&
        rec->set == nullptr) {
      if (std::shared_ptr<tsdb::SeriesIDSet> ss = si->SeriesIDSet();
          ss != nullptr && ss->Cardinality() > shortCardinalityMax) {
        rec->set = ss->Clone();
        continue;
      }
    }
    for (;;) {
      auto e = (*sitr)->Next();
      if (!e) return e.error();
      if (e->SeriesID == 0) break;
      if (e->SeriesID > tsdb::MaxSeriesID) return tsdb::SeriesIDTooLargeError(e->SeriesID);
      rec->add(e->SeriesID);
    }
  }
}

Error Command::printSummaryByMeasurement() {
  tsdb::IndexSet set;
  set.SeriesFile = sfile;
  for (const auto& [id, idx] : shardIdxs) set.Indexes.push_back(idx);
  auto itr = set.measurementIterator();
  if (!itr) return itr.error();
  if (*itr == nullptr) return NewError("got nil measurement iterator for index set");
  closeOnExit<tsdb::MeasurementIterator> closeNames{itr->get()};

  int64_t total = 0;
  std::vector<result> results;
  for (;;) {
    auto next = (*itr)->Next();
    if (!next) return next.error();
    if (!*next) break;
    result r(**next);
    for (const auto& [id, records] : cardinalities) {
      auto it = records.find(r.name);
      if (it != records.end()) r.unite(*it->second);
    }
    r.count = r.size();
    // Only one union is alive at a time.
    r.lowCardinality.reset();
    r.set.reset();
    total += r.count;
    results.push_back(std::move(r));
  }

  sortByCountDescending(&results);
  if (topN > 0 && uint64_t(topN) < results.size()) results.erase(results.begin() + topN, results.end());

  tabwriter::Writer tw = newTableWriter(Stdout);
  VORN_RETURN_IF_ERROR(tw.Print("Summary\nDatabase Path: {}\nCardinality (exact): {}\n\n", dbPath, total));
  VORN_RETURN_IF_ERROR(tw.Write("Measurement\tCardinality (exact)\n\n"));
  for (const result& r : results) VORN_RETURN_IF_ERROR(tw.Print("{}\t\t{}\n", format::AsQuoted{r.name}, r.count));
  VORN_RETURN_IF_ERROR(tw.Flush());
  *Stdout << "\n\n";
  return Error();
}

Error Command::printShardByMeasurement(uint64_t shardID) {
  auto it = cardinalities.find(shardID);
  if (it == cardinalities.end()) return Error();

  int64_t total = 0;
  std::vector<const cardinality*> records;
  for (const auto& [name, c] : it->second) {
    const int64_t n = cardinalityOf(c.get());
    if (n <= 0) continue;
    records.push_back(c.get());
    total += n;
  }
  sortByCountDescending(&records);
  if (topN > 0 && uint64_t(topN) < records.size()) records.resize(size_t(topN));

  auto path = shardPaths.find(shardID);
  tabwriter::Writer tw = newTableWriter(Stdout);
  VORN_RETURN_IF_ERROR(tw.Print("===============\nShard ID: {}\nPath: {}\nCardinality (exact): {}\n\n", shardID,
                                path == shardPaths.end() ? std::string() : path->second, total));
  VORN_RETURN_IF_ERROR(tw.Write("Measurement\tCardinality (exact)\n\n"));
  for (const cardinality* c : records) {
    VORN_RETURN_IF_ERROR(tw.Print("{}\t\t{}\n", format::AsQuoted{c->name}, cardinalityOf(c)));
  }
  VORN_RETURN_IF_ERROR(tw.Write("===============\n\n"));
  VORN_RETURN_IF_ERROR(tw.Flush());
  *Stdout << "\n\n";
  return Error();
}

}  // namespace vorn::reporttsi
