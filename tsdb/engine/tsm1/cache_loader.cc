/*
 * Replays WAL segment files into a sink, one file after another, each from its start until its
 * entries end or one cannot be read. A single reader is reused for the files of a call, and each
 * decoded entry goes through apply to the sink. An unreadable entry ends only the file it is in,
 * while a failed open, stat, cut, close or write ends the whole load.
 */
#include "tsdb/engine/tsm1/cache_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "pkg/file/file.h"
#include "tsdb/engine/tsm1/wal_entry.h"
#include "tsdb/engine/tsm1/wal_segment.h"

namespace vorn::tsm1 {

void CacheLoader::WithLogger(const logger::Logger& log) {
  Logger = log.With({logger::String("service", "cacheloader")});
}

namespace {

// Passes entries on to a cache it does not own. KeysOnly keeps its default of false, so write
// entries arrive with their values.
class cacheSink final : public CacheLoaderSink {
 public:
  explicit cacheSink(Cache& c) : c_(c) {}
  Error Write(const WriteWALEntry& e) override { return c_.WriteMulti(e.Values); }
  void DeleteRange(const std::vector<std::string>& keys, int64_t min, int64_t max) override {
    c_.DeleteRange(keys, min, max);
  }

 private:
  Cache& c_;
};

// Applies one decoded entry to the sink; only a write can fail.
Error apply(CacheLoaderSink& cache, WALEntry& e) {
  switch (e.Type()) {
    case WriteWALEntryType:
      return cache.Write(static_cast<WriteWALEntry&>(e));
    case DeleteRangeWALEntryType: {
      auto& d = static_cast<DeleteRangeWALEntry&>(e);
      cache.DeleteRange(d.Keys, d.Min, d.Max);
      return Error();
    }
    // A delete without a range becomes a range delete over all of int64.
    case DeleteWALEntryType:
      cache.DeleteRange(static_cast<DeleteWALEntry&>(e).Keys, std::numeric_limits<int64_t>::min(),
                        std::numeric_limits<int64_t>::max());
      return Error();
    default:
      return Error();
  }
}

Error truncateFile(const std::string& path, int64_t size) {
  int rc;
  do {
    // A signal can interrupt the call before it has done its work, so EINTR is tried again.
    rc = ::truncate(path.c_str(), off_t(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Errorf("truncate {}: {}", path, file::ErrnoText(errno));
  return Error();
}

}  // namespace

Error CacheLoader::Load(Cache& cache) {
  cacheSink sink(cache);
  return Load(sink);
}

Error CacheLoader::Load(CacheLoaderSink& cache) {
  // One reader, with its buffer, serves every file of the call.
  std::unique_ptr<WALSegmentReader> r;
  for (const std::string& path : files) {
    auto f = Repair ? SegmentFile::Open(path, O_RDWR | O_CREAT, 0666) : SegmentFile::Open(path, O_RDONLY);
    if (!f) return f.error();

    struct stat st;
    // With Repair on, the open has just created a missing file, so it shows up here with size 0
    // and is skipped below.
    if (::stat(path.c_str(), &st) != 0) {
      Error err = Errorf("stat {}: {}", path, file::ErrnoText(errno));
      f->Close();
      return err;
    }
    Logger.Info("Reading file", {logger::String("path", path), logger::Int64("size", int64_t(st.st_size))});
    if (st.st_size == 0) {
      VORN_RETURN_IF_ERROR(f->Close());
      continue;
    }

    if (!r) {
      r = std::make_unique<WALSegmentReader>(std::move(*f));
      // Set once, as the sink is the same for the whole call.
      r->KeysOnly = cache.KeysOnly();
    } else {
      r->Reset(std::move(*f));
    }

    while (r->Next()) {
      Result<WALEntry*> e = r->Read();
      if (!e && !Repair) {
        Logger.Warn("File corrupt, ignoring the rest", {logger::Err(e.error()), logger::String("path", path),
                                                        logger::Int64("pos", r->Count())});
        break;
      }
      if (!e) {
        Logger.Info("File corrupt", {logger::Err(e.error()), logger::String("path", path),
                                     logger::Int64("pos", r->Count())});
        // Count() is the offset where the last good frame ends; damage in the first frame gives 0
        // and empties the file.
        if (Error err = truncateFile(path, r->Count())) {
          r->Close();
          return err;
        }
        break;  // the rest of this file is dropped; go on with the next
      }
      // A refused entry is not damage, so the file is closed without being cut.
      if (Error err = apply(cache, **e)) {
        r->Close();
        return err;
      }
    }
    VORN_RETURN_IF_ERROR(r->Close());
  }
  return Error();
}

}  // namespace vorn::tsm1
