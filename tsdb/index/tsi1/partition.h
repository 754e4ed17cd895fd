// One partition of a shard's TSI index: a directory holding a MANIFEST, one
// active log file that takes every write, older log files awaiting their
// compaction and immutable index files, read together through a file set,
// and the set of every series the partition holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <functional>

#include "logger/logger.h"
#include "models/tags.h"
#include "pkg/bufio/bufio.h"
#include "pkg/errors/error.h"
#include "pkg/pool/signal.h"
#include "tsdb/index.h"
#include "tsdb/index/tsi1/file_names.h"
#include "tsdb/index/tsi1/file_set.h"
#include "tsdb/index/tsi1/index_file.h"
#include "tsdb/index/tsi1/log_file.h"
#include "tsdb/index/tsi1/manifest.h"
#include "tsdb/series_file.h"
#include "tsdb/series_set.h"
#include "tsdb/shard.h"
#include "vornql/ast.h"
#include "vornql/regex.h"

namespace vorn::tsi1 {

inline const Error ErrPartitionAlreadyOpen = NewError("index partition already open");
// What writes to a partition opened read-only wrap.
inline const Error ErrPartitionReadOnly = NewError("tsi1: index partition is open for reading only");

inline constexpr int64_t DefaultMaxLogFileSize = 1048576;
// Index files merged by one level compaction.
inline constexpr int MaxIndexMergeCount = 2;
// How long a level compaction that failed waits before it plans again, so
// that a lasting failure (a full disk) retries once a second instead of
// spinning; the same pause as the storage engine's after a failed
// compaction. Close cuts it short.
inline constexpr std::chrono::seconds LevelCompactionRetryPause{1};

// The steps of a background compaction that a fault hook can fail.
enum class CompactionStep {
  kBegin,        // a level compaction starts (an error here is ignored)
  kCreate,       // the output file is created
  kCompact,      // the input is written into the output
  kCloseOutput,  // the output file is closed
  kOpen,         // the output is opened as an index file
  kManifest,     // the MANIFEST is written after the swap
  kCloseOld,     // an input file is closed
  kRemoveOld,    // an input file is removed
};

// The decimal forms of ints joined with sep.
std::string joinIntSlice(std::span<const int64_t> ints, std::string_view sep);

// Safe for concurrent use once open. The series file must outlive the
// partition. Files handed out through a retained file set stay open until
// the set is released.
class Partition {
 public:
  // An unopened partition of the directory path, whose base name is its
  // number in decimal.
  Partition(tsdb::SeriesFile* sfile, std::string path);
  ~Partition();
  Partition(const Partition&) = delete;
  Partition& operator=(const Partition&) = delete;

  // Set before Open.
  int64_t MaxLogFileSize = DefaultMaxLogFileSize;
  bool nosync = false;
  int logbufferSize = 0;
  // A share of new series is looked up and created in the series file on
  // the thread that adds it, partition after partition of the series file.
  bool inlineSeriesFile = false;
  // Creates, writes and removes nothing: a missing directory or MANIFEST is
  // an empty partition, log files open read-only, no log file is created.
  bool readOnly = false;
  void WithLogger(const logger::Logger& l);
  // Called before each step of a background compaction with the step and
  // the output's level; an error it returns stands for the step's failure.
  // For fault tests; set before Open.
  std::function<Error(CompactionStep, int)> compactionFault;

  // Reads the MANIFEST (defaults when there is none), opens the files it
  // lists, removes the partition's own files that it does not list, makes
  // sure there is an active log file and rebuilds the series set. A failed
  // open closes every file it opened. A partition opens once.
  Error Open();
  // Stops the background work, waits for it, and closes every file, each
  // after its readers are done; the last failure is returned.
  Error Close();
  // Returns once no background compaction runs.
  void Wait() const;
  int CurrentCompactionN() const;

  // The current file set with every file retained; the caller releases it.
  // Fails with ErrIndexClosing once Close has begun.
  Result<std::shared_ptr<FileSet>> RetainFileSet() const;
  int64_t NextSequence();
  // The MANIFEST of the current state; the caller holds the lock.
  tsi1::Manifest Manifest() const;
  std::string ManifestPath() const;

  std::string Path() const { return path_; }
  tsdb::SeriesFile* SeriesFile() const { return sfile_; }
  int FileN() const;
  void SetFieldSet(std::shared_ptr<tsdb::MeasurementFieldSet> fs);
  std::shared_ptr<tsdb::MeasurementFieldSet> FieldSet() const;
  int64_t bytes() const;
  // The IDs of every series present; the live set.
  std::shared_ptr<tsdb::SeriesIDSet> SeriesIDSet() const { return seriesIDSet_; }
  int64_t ManifestSize() const;
  // The active log file; null before Open and in a read-only partition
  // without log files.
  std::shared_ptr<LogFile> ActiveLogFile() const;

  // ---- Reads ----
  // Every measurement name, tombstoned ones included, ascending; fn's first
  // error ends the walk and is returned.
  Error ForEachMeasurementName(const std::function<Error(std::string_view)>& fn) const;
  Result<bool> MeasurementHasSeries(std::string_view name) const;
  // The live names; null when no file yields any.
  Result<std::unique_ptr<tsdb::MeasurementIterator>> MeasurementIterator() const;
  Result<bool> MeasurementExists(std::string_view name) const;
  // Every name the pattern matches anywhere, tombstoned ones included.
  Result<std::vector<std::string>> MeasurementNamesByRegex(const vornql::Regex& re) const;
  Result<tsdb::SeriesIDIteratorPtr> MeasurementSeriesIDIterator(std::string_view name) const;
  Result<Sketches> MeasurementsSketches() const;
  Result<Sketches> SeriesSketches() const;
  // FileSet::StoredSketchesError of the current file set.
  Error StoredSketchesError(bool measurements) const;
  Result<bool> HasTagKey(std::string_view name, std::string_view key) const;
  Result<bool> HasTagValue(std::string_view name, std::string_view key, std::string_view value) const;
  // Null when closing or absent.
  std::unique_ptr<tsdb::TagKeyIterator> TagKeyIterator(std::string_view name) const;
  std::unique_ptr<tsdb::TagValueIterator> TagValueIterator(std::string_view name, std::string_view key) const;
  Result<tsdb::SeriesIDIteratorPtr> TagKeySeriesIDIterator(std::string_view name, std::string_view key) const;
  Result<tsdb::SeriesIDIteratorPtr> TagValueSeriesIDIterator(std::string_view name, std::string_view key,
                                                             std::string_view value) const;
  Result<std::optional<StringSet>> MeasurementTagKeysByExpr(std::string_view name,
                                                            const vornql::ExprPtr& expr) const;
  // Every tag key of the measurement, tombstoned ones included, ascending.
  Error ForEachMeasurementTagKey(std::string_view name, const std::function<Error(std::string_view)>& fn) const;
  int TagKeyCardinality(std::string_view, std::string_view) const { return 0; }

  // ---- Writes ----
  // Adds the series of a batch routed to this partition. The result holds
  // one entry per input: the series' ID when this call added it to the
  // partition, 0 when the partition held it already. Fails with
  // ErrIndexClosing once Close has begun. known: as for AddSeriesList of
  // LogFile.
  Result<std::vector<uint64_t>> createSeriesListIfNotExists(std::span<const std::string_view> names,
                                                            std::span<const models::Tags> tagsSlice,
                                                            std::span<const uint64_t> known = {});
  // Tombstones the measurement with its live tag keys, tag values and
  // series, in one flush of the log.
  Error DropMeasurement(std::string_view name);
  Error DropSeries(uint64_t seriesID);
  Error DropSeriesList(std::span<const uint64_t> seriesIDs);
  // Rotates the active log file when it has reached MaxLogFileSize (or
  // refuses writes after a failed one) and compacts the old one into a
  // level-1 index file in the background.
  Error CheckLogFile();

  // ---- Compactions ----
  // Starts, in the background, the level compactions that are due.
  void Compact();
  // Counted: each call stops the running compactions (the first one) and
  // holds off new level compactions until the matching EnableCompactions.
  // Called before Open, the partition opens without planning any.
  void DisableCompactions();
  void EnableCompactions();

 private:
  // Reaches the background steps directly in tests.
  friend struct PartitionInternals;

  Error open();
  // Opens the files the manifest lists, newest first, into *files.
  Error openFiles(const tsi1::Manifest& m, Files* files);
  Result<std::shared_ptr<LogFile>> openLogFile(const std::string& path);
  Error deleteNonManifestFiles(const tsi1::Manifest& m) const;
  Error prependActiveLogFile();
  Error buildSeriesSet();
  // The caller holds the exclusive lock.
  Error checkLogFile();
  void compactLogFile(std::shared_ptr<LogFile> logFile);
  void compact();
  // True when the merged file took the inputs' place. older are the index
  // files older than files, held like them by the planning.
  bool compactToLevel(std::vector<std::shared_ptr<IndexFile>> files, const IndexFiles& older, int level,
                      std::shared_ptr<pool::Signal> interrupt);
  bool compactionsEnabled() const { return compactionsDisabled_ == 0; }
  // The fault hook's verdict on a step; success without a hook.
  Error fault(CompactionStep step, int level) const;
  // Runs fn on a thread of its own, joined by Close.
  void startTask(std::function<void()> fn);
  void joinTasks(bool all);
  // Installs the file set with newFile in the place of oldFiles and writes
  // the MANIFEST; the caller holds the exclusive lock.
  // Creates the output file of a compaction.
  Error createOutput(const std::string& path, int level, std::unique_ptr<bufio::FileSink>* out) const;
  Error replaceFiles(const Files& oldFiles, std::shared_ptr<File> newFile, int level);
  std::string filePath(std::string_view name) const;
  // Calls fn with the retained set and releases it after.
  template <typename Fn>
  auto withFileSet(Fn&& fn) const -> decltype(fn(std::declval<const FileSet&>()));

  mutable std::shared_mutex mu_;
  bool opened_ = false;
  tsdb::SeriesFile* sfile_;
  std::shared_ptr<LogFile> activeLogFile_;
  std::shared_ptr<FileSet> fileSet_;
  int64_t seq_ = 0;
  std::shared_ptr<tsdb::SeriesIDSet> seriesIDSet_ = tsdb::NewSeriesIDSet();
  std::vector<CompactionLevel> levels_;
  std::vector<bool> levelCompacting_;
  std::once_flag once_;
  pool::Signal closing_;
  std::shared_ptr<tsdb::MeasurementFieldSet> fieldset_;
  std::atomic<int> currentCompactionN_{0};
  std::string path_;
  std::string id_;
  std::shared_ptr<pool::Signal> compactionInterrupt_ = std::make_shared<pool::Signal>();
  int compactionsDisabled_ = 0;
  logger::Logger logger_;
  int64_t manifestSize_ = 0;
  int version_ = ManifestVersion;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

}  // namespace vorn::tsi1
