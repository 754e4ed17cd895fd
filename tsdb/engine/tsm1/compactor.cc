/*
 * Writes TSM files, either from a cache snapshot or by merging existing files. Both paths end in
 * writeNewFiles, which calls write for one temporary file after another until the iterator is used
 * up. Snapshots split the cache over several threads, each with its own generation; compactions
 * claim their input paths, merge them and name the output after the newest input. Each kind of
 * work has an enabled flag and an interrupt signal under mu, and running work copies the signal so
 * that a later disable reaches it. The files are returned under temporary names.
 */
#include "tsdb/engine/tsm1/compactor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "pkg/file/file.h"
#include "tsdb/engine/tsm1/cache_key_iterator.h"
#include "tsdb/engine/tsm1/tsm_key_iterator.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1 {

Error compactionInProgress(Error cause) {
  if (!cause) return errCompactionInProgress;
  // The sentinel is kept as the cause so that the kind is recognised
  // whatever the cause's text.
  return Wrap(errCompactionInProgress, fmt::format("compaction in progress: {}", cause.message()));
}

bool isCompactionInProgress(const Error& err) { return err && err.Is(errCompactionInProgress); }

namespace {

class storeView final : public compactorFileStore {
 public:
  explicit storeView(FileStore* s) : s_(s) {}
  int64_t NextGeneration() override { return s_->NextGeneration(); }
  std::shared_ptr<tsm1::TSMReader> TSMReader(const std::string& path) override { return s_->TSMReader(path); }

 private:
  FileStore* s_;
};

// A file seen by the rate-limited writer; the file stays the caller's.
class limiterFile final : public limiter::Sink {
 public:
  explicit limiterFile(FileSink* f) : f_(f) {}
  // Reports all bytes or none: after a failed write the count is 0, whatever part may have reached
  // the file.
  limiter::WriteResult Write(std::span<const uint8_t> b) override {
    Error err = f_->Write(b);
    return {err ? 0 : b.size(), err};
  }
  Error Close() override { return f_->Close(); }
  bool IsFile() const override { return true; }
  Error Sync() override { return f_->Sync(); }
  std::string Name() const override { return *f_->Name(); }

 private:
  FileSink* f_;
};

// The output of a throttled write: every write passes the rate limiter
// before it reaches the file, which must outlive this sink.
class throttledSink final : public WriteSink {
 public:
  // The wrapper given to the limiter borrows the file, so the FileSink stays owned by the caller
  // of write.
  throttledSink(FileSink* f, limiter::Rate* rate)
      : f_(f), w_(limiter::NewWriterWithRate(std::make_unique<limiterFile>(f), rate)) {}
  Error Write(std::span<const uint8_t> p) override {
    limiter::WriteResult r = w_->Write(p);
    if (r.err) return r.err;
    // A short count without an error is turned into one, as WriteSink::Write has no count to
    // report.
    if (r.n != p.size()) return limiter::ErrShortWrite;
    return Error();
  }
  bool CanSync() const override { return true; }
  Error Sync() override { return w_->Sync(); }
  const std::string* Name() const override { return f_->Name(); }
  bool CanClose() const override { return true; }
  Error Close() override { return w_->Close(); }

 private:
  FileSink* f_;
  std::unique_ptr<limiter::Writer> w_;
};

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Gives back the references that the file store's TSMReader took.
struct readerRefs {
  readerRefs() = default;
  readerRefs(const readerRefs&) = delete;
  readerRefs& operator=(const readerRefs&) = delete;
  ~readerRefs() {
    for (auto& r : held) r->Unref();
  }
  std::vector<std::shared_ptr<TSMReader>> held;
};

}  // namespace

std::shared_ptr<compactorFileStore> CompactorFileStore(FileStore* store) { return std::make_shared<storeView>(store); }

// At or above snapshotParallelKeys the snapshot uses four writers without throttling. Below it
// there is one writer per full two million keys, so 500,000 keys divide to 0 and are raised to 1.
// Throttling is then on while recent snapshots average under 15 seconds, which includes the start,
// when the average is 0.
snapshotShape planSnapshot(size_t keys, std::chrono::nanoseconds avgLatency) {
  if (keys >= snapshotParallelKeys) return {4, false};
  int writers = static_cast<int>(keys / 2'000'000);
  return {writers < 1 ? 1 : writers, avgLatency < std::chrono::seconds(15)};
}

// Stops at the first file that cannot be removed and leaves the rest of the list in place. Files
// already gone are no error.
Error removeTmpFiles(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (Error err = file::RemoveIfExists(p)) return Errorf("error removing temp compaction file: {}", err.message());
  }
  return Error();
}

// Has an effect only when both kinds of work are off; otherwise the signals held by running work
// and the claimed paths must stay as they are.
void Compactor::Open() {
  std::unique_lock lock(mu);
  if (snapshotsEnabled || compactionsEnabled) return;
  snapshotsEnabled = true;
  compactionsEnabled = true;
  snapshotsInterrupt = std::make_shared<pool::Signal>();
  compactionsInterrupt = std::make_shared<pool::Signal>();
  snapshotLatencies = latencies(4);
  files.clear();
}

namespace {

// Switches a kind of work off, stopping its running writes.
void disable(bool& enabled, std::shared_ptr<pool::Signal>& interrupt) {
  enabled = false;
  // The signal is fired before the pointer is dropped. Running work holds its own copy and sees
  // the firing, while work started later gets a new signal.
  if (interrupt) interrupt->Fire();
  interrupt.reset();
}

// Switches a kind of work on, with a fresh signal when none is present.
void enable(bool& enabled, std::shared_ptr<pool::Signal>& interrupt) {
  enabled = true;
  // An existing signal is kept: replacing it would leave running work with one that a later
  // disable no longer fires.
  if (!interrupt) interrupt = std::make_shared<pool::Signal>();
}

}  // namespace

// Close drops the fired signals, so that a later enabling creates fresh
// ones and a later disabling has nothing to fire.
void Compactor::Close() {
  std::unique_lock lock(mu);
  if (!snapshotsEnabled && !compactionsEnabled) return;
  disable(compactionsEnabled, compactionsInterrupt);
  disable(snapshotsEnabled, snapshotsInterrupt);
}

void Compactor::DisableSnapshots() {
  std::unique_lock lock(mu);
  disable(snapshotsEnabled, snapshotsInterrupt);
}

void Compactor::EnableSnapshots() {
  std::unique_lock lock(mu);
  enable(snapshotsEnabled, snapshotsInterrupt);
}

void Compactor::DisableCompactions() {
  std::unique_lock lock(mu);
  disable(compactionsEnabled, compactionsInterrupt);
}

void Compactor::EnableCompactions() {
  std::unique_lock lock(mu);
  enable(compactionsEnabled, compactionsInterrupt);
}

// True while either kind is on, so write uses it to notice a full close. Switching off a single
// kind reaches its work through the signal.
bool Compactor::enabled() const {
  std::shared_lock lock(mu);
  return snapshotsEnabled || compactionsEnabled;
}

// Reads the flag, the signal and the average latency under the lock, then writes without it, so
// that disabling is possible during a long snapshot. The flag is checked again at the end.
CompactionOutput Compactor::WriteSnapshot(const std::shared_ptr<Cache>& cache) {
  Interrupt interrupt;
  std::chrono::nanoseconds avg{0};
  {
    std::shared_lock lock(mu);
    if (!snapshotsEnabled) return {{}, errSnapshotsDisabled};
    interrupt = snapshotsInterrupt;
    avg = snapshotLatencies.avg();
  }
  if (!cache) return {};
  if (!FileStore) return {{}, NewError("compactor has no file store")};
  const auto start = std::chrono::steady_clock::now();
  snapshotShape shape = planSnapshot(keyCount(*cache), avg);
  // The split decides the number of writers; the results are sized by the parts returned, not by
  // the number asked for.
  std::vector<std::shared_ptr<Cache>> parts = cache->Split(shape.writers);

  // One result slot per writer, so no writer waits on the collector.
  std::vector<CompactionOutput> results(parts.size());
  std::vector<std::thread> writers;
  writers.reserve(parts.size());
  // Runs on several threads at once without a lock, since each call touches only its own part and
  // result slot.
  auto run = [this, &results, &parts, interrupt, shape](size_t i) {
    std::unique_ptr<KeyIterator> iter = NewCacheKeyIterator(parts[i], defaultCompactionBlockSize, interrupt);
    // Each part takes its own generation, which keeps the file names of parallel writers apart.
    // With a starting sequence of 0 the first file gets sequence 1, the level of freshly written
    // data.
    int64_t generation = FileStore->NextGeneration();
    results[i] = writeNewFiles(generation, 0, *iter, shape.throttle);
  };
  for (size_t i = 0; i < parts.size(); i++) {
    try {
      writers.emplace_back(run, i);
    } catch (const std::system_error&) {
      // No thread to be had: this part is written here instead.
      run(i);
    }
  }
  // The threads use results and parts by reference, so they must be joined before either is read
  // or destroyed.
  for (std::thread& t : writers) t.join();

  CompactionOutput out;
  for (CompactionOutput& r : results) {
    out.files.insert(out.files.end(), r.files.begin(), r.files.end());
    // If several parts fail, the error of the last one is reported. Files of the parts that
    // succeeded stay in the list beside it.
    if (r.err) out.err = r.err;
  }

  std::unique_lock lock(mu);
  bool stillEnabled = snapshotsEnabled;
  snapshotLatencies.add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
  if (!stillEnabled) return {{}, errSnapshotsDisabled};
  return out;
}

CompactionOutput Compactor::CompactFull(const std::vector<std::string>& tsmFiles) {
  return compactGroup(false, tsmFiles);
}

CompactionOutput Compactor::CompactFast(const std::vector<std::string>& tsmFiles) {
  return compactGroup(true, tsmFiles);
}

// Claims all paths or none: the check runs to its end before the first insertion, under one lock.
// The claims are separate from those of the planner.
bool Compactor::add(const std::vector<std::string>& paths) {
  std::unique_lock lock(mu);
  for (const std::string& p : paths) {
    if (files.count(p) != 0) return false;
  }
  files.insert(paths.begin(), paths.end());
  return true;
}

void Compactor::remove(const std::vector<std::string>& paths) {
  std::unique_lock lock(mu);
  for (const std::string& p : paths) files.erase(p);
}

CompactionOutput Compactor::compactGroup(bool fast, const std::vector<std::string>& tsmFiles) {
  {
    std::shared_lock lock(mu);
    if (!compactionsEnabled) return {{}, errCompactionsDisabled};
  }
  if (!add(tsmFiles)) return {{}, errCompactionInProgress};
  // Releases the claim on every way out of the function. It is created after add has succeeded, so
  // a refused call cannot release paths that belong to another compaction.
  struct release {
    Compactor* c;
    const std::vector<std::string>& paths;
    ~release() { c->remove(paths); }
  } claim{this, tsmFiles};

  CompactionOutput out = compact(fast, tsmFiles);

  bool stillEnabled;
  {
    std::shared_lock lock(mu);
    stillEnabled = compactionsEnabled;
  }
  // Compactions were switched off during the merge, so its output is unwanted and is deleted while
  // the inputs are still claimed.
  if (!stillEnabled) {
    if (Error err = removeTmpFiles(out.files)) return {{}, err};
    return {{}, errCompactionsDisabled};
  }
  if (out.err) out.files.clear();
  return out;
}

CompactionOutput Compactor::compact(bool fast, const std::vector<std::string>& tsmFiles) {
  const int size = Size > 0 ? Size : defaultCompactionBlockSize;
  Interrupt interrupt;
  {
    std::shared_lock lock(mu);
    interrupt = compactionsInterrupt;
  }

  // Finds the newest generation and the highest sequence within it. Inputs 1-6, 3-2 and 3-3 give
  // generation 3 and sequence 3, so the output starts at 3-4 and the 6 of generation 1 plays no
  // part. Merging generations 1 to 8, all at sequence 1, gives 8-2, which is how the result moves
  // up one level.
  int64_t maxGeneration = 0, maxSequence = 0;
  for (const std::string& path : tsmFiles) {
    auto parts = parseFileName(path);
    if (!parts) return {{}, parts.error()};
    if (parts->generation > maxGeneration) {
      maxGeneration = parts->generation;
      // The sequence is replaced, not maximised, because sequences of an older generation do not
      // matter.
      maxSequence = parts->sequence;
    } else if (parts->generation == maxGeneration && parts->sequence > maxSequence) {
      maxSequence = parts->sequence;
    }
  }

  // Declared before the iterator and thus destroyed after it, so the readers stay referenced for
  // as long as the iterator exists.
  readerRefs refs;
  std::vector<TSMReader*> readers;
  for (const std::string& path : tsmFiles) {
    // Checked before each file, so a long list of inputs does not delay an interrupt.
    if (interrupt && interrupt->Fired()) return {{}, errCompactionAborted};
    std::shared_ptr<TSMReader> r = FileStore ? FileStore->TSMReader(path) : nullptr;
    if (!r) return {{}, compactionAborted(Errorf("bad plan: {}", path))};
    readers.push_back(r.get());
    refs.held.push_back(std::move(r));
  }
  if (readers.empty()) return {};

  std::unique_ptr<KeyIterator> iter = NewTSMBatchKeyIterator(size, fast, interrupt, tsmFiles, readers);
  return writeNewFiles(maxGeneration, maxSequence, *iter, true);
}

// Sequence is the last number already taken; it is raised before each file, so a merge from
// sequence 3 that fills two files writes 4, 5 and, for the remainder, 6.
CompactionOutput Compactor::writeNewFiles(int64_t generation, int64_t sequence, KeyIterator& iter, bool throttle) {
  CompactionOutput out;
  for (;;) {
    sequence++;
    std::string path = joinPath(Dir, formatFileName(generation, sequence) + ".tsm.tmp");
    Error err = write(path, iter, throttle);
    if (err == errMaxFileExceeded || err == ErrMaxBlocksExceeded) {
      // The file is full; the iterator resumes in the next one.
      out.files.push_back(std::move(path));
      continue;
    }
    if (err == ErrNoValues) {
      // The previous file may have ended exactly with the last block, leaving nothing for this
      // one. The empty file is removed and the earlier ones are the result.
      if (Error rerr = file::RemoveIfExists(path)) return {{}, rerr};
      return out;
    }
    if (isCompactionInProgress(err)) {
      // The path is someone else's: nothing is removed.
      return {{}, err};
    }
    if (err) {
      // The failed file joins the list so that one loop removes it together with the finished
      // ones: a partial set must not be mistaken for a complete merge.
      out.files.push_back(std::move(path));
      for (const std::string& p : out.files) {
        if (Error rerr = file::RemoveIfExists(p)) return {{}, rerr};
      }
      return {{}, err};
    }
    out.files.push_back(std::move(path));
    return out;
  }
}

Error Compactor::write(const std::string& path, KeyIterator& iter, bool throttle) {
  // O_EXCL makes creation fail if the file exists, which keeps two compactions from writing the
  // same output. Any failure to open is reported as a compaction in progress, and the caller then
  // removes nothing.
  auto fd = FileSink::Open(path, O_CREAT | O_RDWR | O_EXCL, 0666);
  if (!fd) return compactionInProgress(fd.error());
  std::unique_ptr<FileSink> file = std::move(*fd);

  std::unique_ptr<WriteSink> limited;
  WriteSink* out = file.get();
  if (RateLimit != nullptr && throttle) {
    // Declared after the file and so destroyed before it, as the sink only borrows the file.
    limited = std::make_unique<throttledSink>(file.get(), RateLimit);
    out = limited.get();
  }

  // The choice depends on the iterator's estimate for what it holds: large indexes are buffered on
  // disk to limit memory.
  auto made = iter.EstimatedIndexSize() > maxIndexInMemory ? NewTSMWriterWithDiskBuffer(out) : NewTSMWriter(out);
  if (!made) {
    (void)file->Close();
    // The file was created above but is not removed here; writeNewFiles does that in its general
    // error branch.
    return made.error();
  }
  std::unique_ptr<tsmWriter> w = std::move(*made);

  Error err = [&]() -> Error {
    for (;;) {
      if (!iter.Next()) {
        // Next also returns false on failure, so the error is checked before the index is written.
        // Otherwise a broken merge would look like a finished file.
        if (Error ierr = iter.Err()) return ierr;
        return w->WriteIndex();
      }
      if (!enabled()) return errCompactionAborted;
      KeyBlock b = iter.Read();
      if (b.err) return b.err;
      // Such a range would make a wrong index entry, so the whole file is given up.
      if (b.minTime > b.maxTime) {
        return Errorf("invalid index entry for block. min={}, max={}", b.minTime, b.maxTime);
      }
      Error werr = w->WriteBlock(b.key, b.minTime, b.maxTime, b.block);
      if (werr == ErrMaxBlocksExceeded) {
        // A full file still needs its index to be readable, so it is written before the caller is
        // told to go on with the next file.
        if (Error ierr = w->WriteIndex()) return ierr;
        return ErrMaxBlocksExceeded;
      }
      if (werr) return werr;
      // Tested after the block is written, so a file may exceed the limit by part of its last
      // block and by its index.
      if (w->Size() > maxFileSize) {
        if (Error ierr = w->WriteIndex()) return ierr;
        return errMaxFileExceeded;
      }
    }
  }();

  Error cerr = w->Close();
  if (!err) err = cerr;
  // The two errors for a full file mean success for this file, so it is kept. After other errors
  // the writer removes its output; the caller's second removal tolerates a missing file.
  if (err && !isCompactionInProgress(err) && err != ErrMaxBlocksExceeded && err != errMaxFileExceeded) {
    (void)w->Remove();
  }
  return err;
}

}  // namespace vorn::tsm1
