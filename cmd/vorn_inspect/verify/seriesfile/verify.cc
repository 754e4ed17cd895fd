#include "cmd/vorn_inspect/verify/seriesfile/verify.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "pkg/file/walk.h"
#include "pkg/pool/queue.h"
#include "pkg/pool/task.h"
#include "tsdb/series_key.h"
#include "tsdb/series_segment.h"

namespace vorn::seriesfile {

namespace {

using logger::Bool;
using logger::Int64;
using logger::String;
using logger::Uint64;

std::string Hex(std::string_view b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

const verifyResult kValid{true, Error()};
const verifyResult kInvalid{false, Error()};

// A level's guard. What the series-file readers meet as a fatal failure of
// a level comes back as an error value and is logged where it is met (an
// entry running past the mapping, a key that does not parse, an index file
// whose tables the file cannot back); what the library lets through (memory
// that cannot be had, and the like) is caught here, logged as `message`
// with its text, and makes the level not valid.
template <typename Fn>
verifyResult guarded(const logger::Logger& log, const char* message, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    log.Error(message, {String("recovered", e.what())});
    return kInvalid;
  }
}

}  // namespace

Error buffer::advance(int64_t n) {
  if (int64_t(data.size()) < n) return Errorf("unable to advance {} bytes: {} remaining", n, data.size());
  data.remove_prefix(size_t(n));
  offset += n;
  return Error();
}

Verify NewVerify() {
  Verify v;
  v.Concurrent = int(pool::Processors());
  return v;
}

verifyResult Verify::VerifySeriesFile(const std::string& filePath) const {
  Verify v = *this;
  v.Logger = Logger.With({String("path", filePath)});
  v.Logger.Info("Verifying series file");
  // A caught failure leaves an error already set as it is.
  verifyResult out = kValid;
  verifyResult caught = guarded(v.Logger, "Panic verifying file", [&] { return v.verifySeriesFile(filePath, &out); });
  if (!caught.valid) out.valid = false;
  return out;
}

verifyResult Verify::verifySeriesFile(const std::string& filePath, verifyResult* out) {
  auto names = file::ReadDirNames(filePath);
  if (!names) {
    if (names.error().Is(file::ErrNotExist)) {
      Logger.Error("Series file does not exist");
      return *out = kInvalid;
    }
    return *out = {false, names.error()};
  }

  const size_t n = names->size();
  pool::BlockingQueue<std::string> paths(n);
  pool::BlockingQueue<verifyResult> results(n);
  done = std::make_shared<pool::Signal>();
  // Every entry is a partition to the queue, directory or not; the queue has
  // room for all, so it is filled and closed before the workers start.
  for (const std::string& name : *names) paths.Push(file::Join(filePath, name));
  paths.Close();

  // One worker per partition at most: more would find nothing to take.
  const size_t workers = pool::BoundedWorkers(Concurrent, n);
  pool::WorkerPool pool(workers, workers);
  if (Error err = pool.StartError()) return *out = {false, err};
  pool::TaskGroup group(pool);
  // On every way out, also a caught failure, the other workers stop at
  // their next check, and the group waits for them: none is left running.
  struct cancelOnExit {
    pool::Signal* done;
    ~cancelOnExit() { done->Fire(); }
  } cancel{done.get()};
  const Verify& v = *this;
  for (size_t i = 0; i < workers; ++i) {
    group.Go([&v, &paths, &results] {
      while (std::optional<std::string> p = paths.Pop()) {
        verifyResult r = v.VerifyPartition(*p);
        if (v.done->Fired()) break;
        results.Push(std::move(r));
      }
      return Error();
    });
  }

  for (size_t i = 0; i < n; ++i) {
    std::optional<verifyResult> r = results.Pop();
    if (r->err) return *out = {false, r->err};
    if (!r->valid) return *out = kInvalid;
  }
  return *out;
}

verifyResult Verify::VerifyPartition(const std::string& partitionPath) const {
  Verify v = *this;
  v.Logger = Logger.With({String("partition", std::string(file::Base(partitionPath)))});
  v.Logger.Info("Verifying partition");
  return guarded(v.Logger, "Panic verifying partition", [&] { return v.verifyPartition(partitionPath); });
}

verifyResult Verify::verifyPartition(const std::string& partitionPath) const {
  const Verify& v = *this;
  auto names = file::ReadDirNames(partitionPath);
  if (!names) return {false, names.error()};

  IDMap ids;
  std::vector<std::unique_ptr<tsdb::SeriesSegment>> segments;
  for (const std::string& name : *names) {
    if (v.cancelled()) return kInvalid;
    auto id = tsdb::ParseSeriesSegmentFilename(name);
    if (!id) continue;  // the index file and leftovers
    const std::string path = file::Join(partitionPath, name);
    verifyResult r = v.VerifySegment(path, &ids);
    if (r.err || !r.valid) return r;
    auto s = std::make_unique<tsdb::SeriesSegment>(*id, path);
    if (Error err = s->OpenReadOnly()) return {false, err};
    segments.push_back(std::move(s));
  }
  return v.VerifyIndex(file::Join(partitionPath, "index"), segments, ids);
}

verifyResult Verify::VerifySegment(const std::string& segmentPath, IDMap* ids) const {
  Verify v = *this;
  const std::string name(file::Base(segmentPath));
  v.Logger = Logger.With({String("segment", name)});
  v.Logger.Info("Verifying segment");

  auto id = tsdb::ParseSeriesSegmentFilename(name);
  if (!id) return {false, id.error()};
  tsdb::SeriesSegment segment(*id, segmentPath);
  if (Error err = segment.OpenReadOnly()) {
    // What is not a file is a failure of the file system, not of the data.
    if (err.Is(file::ErrNotRegular)) return {false, err};
    v.Logger.Error("Error opening segment", {logger::Err(err)});
    return kInvalid;
  }

  buffer buf = newBuffer(segment.Data());
  // The guard of the walk; the reader's failure to take an entry is met in
  // the walk itself.
  try {
    return v.walkSegment(*id, &buf, ids);
  } catch (const std::exception& e) {
    v.Logger.Error("Panic verifying segment", {String("recovered", e.what()), Int64("offset", buf.offset)});
    return kInvalid;
  }
}

verifyResult Verify::walkSegment(uint16_t segmentID, buffer* b, IDMap* ids) const {
  const Verify& v = *this;
  buffer& buf = *b;
  auto unable = [&](const Error& err) {
    v.Logger.Error("Unable to advance buffer", {Int64("offset", buf.offset), logger::Err(err)});
    return kInvalid;
  };
  if (Error err = buf.advance(int64_t(tsdb::SeriesSegmentHeaderSize))) return unable(err);

  uint64_t prevID = 0;
  bool seenInsert = false;
  while (!buf.data.empty()) {
    if (v.cancelled()) return kInvalid;
    auto e = tsdb::ReadSeriesEntry(buf.data);
    if (!e) {
      v.Logger.Error("Panic verifying segment", {String("recovered", e.error().message()), Int64("offset", buf.offset)});
      return kInvalid;
    }
    switch (e->flag) {
      case tsdb::SeriesEntryInsertFlag:
        if (seenInsert && prevID > e->id) {
          v.Logger.Error("ID is not monotonically increasing",
                         {Uint64("prev_id", prevID), Uint64("id", e->id), Int64("offset", buf.offset)});
          return kInvalid;
        }
        seenInsert = true;
        prevID = e->id;
        if (ids != nullptr) {
          (*ids)[e->id] = IDData{tsdb::JoinSeriesOffset(segmentID, uint32_t(buf.offset)), std::string(e->key), false};
        }
        break;
      case tsdb::SeriesEntryTombstoneFlag:
        if (ids != nullptr) (*ids)[e->id].Deleted = true;
        break;
      default:
        // Any byte that is not a valid flag ends the entries.
        if (Error err = buf.advance(int64_t(e->size))) return unable(err);
        return kValid;
    }
    if (e->flag == tsdb::SeriesEntryInsertFlag) {
      if (auto parsed = tsdb::ParseSeriesKey(e->key); !parsed) {
        v.Logger.Error("Panic parsing key", {String("key", Hex(e->key)), Int64("offset", buf.offset),
                                             String("recovered", parsed.error().message())});
        return kInvalid;
      }
    }
    if (Error err = buf.advance(int64_t(e->size))) return unable(err);
  }
  return kValid;
}

verifyResult Verify::VerifyIndex(const std::string& indexPath, tsdb::SeriesSegments segments, const IDMap& ids) const {
  Logger.Info("Verifying index");
  return guarded(Logger, "Panic verifying index", [&] { return verifyIndex(indexPath, segments, ids); });
}

verifyResult Verify::verifyIndex(const std::string& indexPath, tsdb::SeriesSegments segments, const IDMap& ids) const {
  tsdb::SeriesIndex index(indexPath);
  if (Error err = index.Open()) {
    if (err.Is(file::ErrNotRegular)) return {false, err};
    // A header the file cannot back is what would have the lookups read
    // outside the mapping: a fatal failure of this level.
    if (err.Is(tsdb::ErrSeriesIndexUnusable)) {
      Logger.Error("Panic verifying index", {String("recovered", err.message())});
      return kInvalid;
    }
    Logger.Error("Error opening index", {logger::Err(err)});
    return kInvalid;
  }
  if (Error err = index.Recover(segments)) {
    Logger.Error("Error recovering index", {logger::Err(err)});
    return kInvalid;
  }

  std::vector<uint64_t> sorted;
  sorted.reserve(ids.size());
  for (const auto& kv : ids) sorted.push_back(kv.first);
  std::sort(sorted.begin(), sorted.end());
  for (uint64_t id : sorted) {
    if (cancelled()) return kInvalid;
    const IDData& want = ids.at(id);
    const bool deleted = index.IsDeleted(id);
    if (deleted != want.Deleted) {
      Logger.Error("Index inconsistency",
                   {Uint64("id", id), Bool("got_deleted", deleted), Bool("expected_deleted", want.Deleted)});
      return kInvalid;
    }
    if (want.Deleted) continue;
    if (const int64_t offset = index.FindOffsetByID(id); offset != want.Offset) {
      Logger.Error("Index inconsistency",
                   {Uint64("id", id), Int64("got_offset", offset), Int64("expected_offset", want.Offset)});
      return kInvalid;
    }
    if (const uint64_t got = index.FindIDBySeriesKey(segments, want.Key); got != id) {
      Logger.Error("Index inconsistency", {Uint64("id", id), Uint64("got_id", got), Uint64("expected_id", id)});
      return kInvalid;
    }
  }
  return kValid;
}

}  // namespace vorn::seriesfile
