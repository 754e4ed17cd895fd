// A shard's TSM data leaving the engine as a tar archive (Backup, Export)
// and entering it from one (Restore, Import). Both directions work on whole
// files and whole blocks, never on points.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/scope_exit.h"
#include "pkg/file/file.h"
#include "pkg/file/walk.h"
#include "pkg/format/format.h"
#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/engine/tsm1/merge_key_iterator.h"
#include "tsdb/engine/tsm1/writer.h"
#include "tsdb/errors.h"

namespace vorn::tsm1 {
namespace {

int64_t UnixNano(tsdb::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Removes the snapshot directory, logging a failure under msg.
void RemoveSnapshot(const logger::Logger& log, const std::string& dir, std::string_view msg) {
  // The error_code overload keeps a failed removal from throwing. This runs inside a ScopeExit,
  // where only a log line is wanted and the caller's result must stay as it is.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) log.Warn(msg, {logger::String("path", dir), logger::String("error", ec.message())});
}

bool Overlaps(const std::vector<tsm1::TimeRange>& ranges, int64_t min, int64_t max) {
  for (const tsm1::TimeRange& tr : ranges) {
    // Both ends are inclusive. A delete of [44, 46] meets a block [40, 50] because 44 <= 50 and 46
    // >= 40; ranges that share a single timestamp also count as overlapping.
    if (tr.Min <= max && tr.Max >= min) return true;
  }
  return false;
}

}  // namespace

// ---- Outgoing -----------------------------------------------------------------------------

Error Engine::Backup(tar::Output& w, const std::string& basePath, tsdb::Clock::time_point since) {
  auto dir = CreateSnapshot(true);
  if (!dir) return dir.error();
  ScopeExit remove([&] { RemoveSnapshot(logger_, *dir, "backup could not remove temporary snapshot directory"); });
  return tar::Stream(w, *dir, basePath, tar::SinceFilterTarFile(since));
}

Error Engine::Export(tar::Output& w, const std::string& basePath, tsdb::Clock::time_point start,
                     tsdb::Clock::time_point end) {
  auto dir = CreateSnapshot(false);
  if (!dir) return dir.error();
  ScopeExit remove([&] { RemoveSnapshot(logger_, *dir, "export could not remove temporary snapshot directory"); });
  return tar::Stream(w, *dir, basePath, timeStampFilterTarFile(UnixNano(start), UnixNano(end)));
}

// Builds the callback that decides file by file: anything but a .tsm file is streamed unchanged,
// and a TSM file is streamed whole, sent through filterFileToBackup or left out. The lambda holds
// this, so it must not outlive the engine.
tar::WriteFunc Engine::timeStampFilterTarFile(int64_t start, int64_t end) {
  return [this, start, end](const tar::FileInfo& fi, const std::string& shardRelativePath,
                            const std::string& fullPath, tar::Writer& tw) -> Error {
    if (!fi.Name.ends_with("." + std::string(TSMFileExtension))) {
      return tar::StreamFile(fi, shardRelativePath, fullPath, tw);
    }
    auto f = OSFile::Open(fullPath);
    if (!f) return f.error();
    auto r = NewTSMReader(std::move(*f));
    if (!r) return r.error();
    TSMReader& reader = **r;
    const auto [min, max] = reader.TimeRange();
    // A file with tombstones is copied with its deletes applied, so that
    // the archive never brings deleted values back.
    const bool tombstoned = reader.HasTombstones();
    const bool overlaps = min <= end && max >= start;
    // For a file spanning [20, 30], an export of [20, 30] finds it inside and copies it byte for
    // byte, while [22, 27] only overlaps and sends it to the block filter.
    const bool inside = min >= start && max <= end;
    if (overlaps && (!inside || tombstoned)) {
      Error err = filterFileToBackup(reader, fi, shardRelativePath, fullPath, start, end, tw);
      // Closed only after filtering, since the block iterator reads through this reader. A close
      // failure takes precedence over a filter failure.
      Error cerr = reader.Close();
      return cerr ? cerr : err;
    }
    VORN_RETURN_IF_ERROR(reader.Close());
    if (inside) return tar::StreamFile(fi, shardRelativePath, fullPath, tw);
    return Error();
  };
}

// Copies the blocks that meet [start, end] into a new TSM file and streams it under the original's
// name. Selection is by block: one that straddles an end of the range goes in with its values
// outside the range.
Error Engine::filterFileToBackup(TSMReader& r, const tar::FileInfo& fi, const std::string& shardRelativePath,
                                 const std::string& fullPath, int64_t start, int64_t end, tar::Writer& tw) {
  const std::string tmpPath = fullPath + "." + std::string(TmpTSMFileExtension);
  // A link planted at the temporary name must not redirect the write.
  auto out = FileSink::Open(tmpPath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!out) return out.error();
  ScopeExit remove([&] { (void)file::RemoveIfExists(tmpPath); });
  auto w = NewTSMWriter(out->get());
  if (!w) return w.error();
  bool closed = false;
  ScopeExit close([&] {
    if (!closed) (void)(*w)->Close();
  });

  int64_t kept = 0;
  auto itr = r.BlockIterator();
  std::string tombKey;
  std::vector<tsm1::TimeRange> tombs;
  Values values;
  while (itr->Next()) {
    auto b = itr->Read();
    if (!b) return b.error();
    if (b->minTime > end || b->maxTime < start) continue;
    if (tombKey != b->key) {
      // Blocks of one key follow each other, so the tombstone ranges are looked up once per key
      // and reused for its later blocks.
      tombKey = b->key;
      tombs = r.TombstoneRange(b->key);
    }
    if (!Overlaps(tombs, b->minTime, b->maxTime)) {
      VORN_RETURN_IF_ERROR((*w)->WriteBlock(b->key, b->minTime, b->maxTime, b->block));
      kept++;
      continue;
    }
    // Drop the deleted values; a block left empty is left out.
    VORN_RETURN_IF_ERROR(DecodeBlock(b->block, &values));
    // Values at 40, 44, 45, 46 and 50 with a delete of [44, 46] leave 40 and 50, and Write encodes
    // a fresh block from those.
    for (const tsm1::TimeRange& tr : tombs) Exclude(values, tr.Min, tr.Max);
    if (values.empty()) continue;
    VORN_RETURN_IF_ERROR((*w)->Write(b->key, values));
    kept++;
  }
  VORN_RETURN_IF_ERROR(itr->Err());
  // Nothing of the file meets the range: it is left out of the archive.
  if (kept == 0) return Error();
  VORN_RETURN_IF_ERROR((*w)->WriteIndex());
  VORN_RETURN_IF_ERROR((*w)->Flush());
  // Set before the call, so that a failing Close is not repeated by the guard.
  closed = true;
  VORN_RETURN_IF_ERROR((*w)->Close());

  // The rewritten file's size can differ from the one in fi, and a tar header must state the exact
  // length of its data, so the info is taken again after Close.
  auto tmpInfo = tar::Lstat(tmpPath);
  if (!tmpInfo) return tmpInfo.error();
  return tar::StreamRenameFile(*tmpInfo, fi.Name, shardRelativePath, tmpPath, tw);
}

// ---- Incoming -----------------------------------------------------------------------------

Error Engine::Restore(bufio::ReadSource& r, const std::string& basePath) { return overlay(r, basePath, false); }

Error Engine::Import(bufio::ReadSource& r, const std::string& basePath) {
  VORN_RETURN_IF_ERROR(overlay(r, basePath, true));
  return ScheduleFullCompaction();
}

// Works in two phases: entries are first unpacked to temporary files and installed by a single
// Replace under the lock, then the lock is released and the installed files are opened again to
// feed their keys to the index.
Error Engine::overlay(bufio::ReadSource& r, const std::string& basePath, bool asNew) {
  std::vector<std::string> landed;
  {
    std::unique_lock lock(mu_);
    // A restore that waited for Close must not land files in the closed
    // store's directory.
    if (closed_) return tsdb::ErrEngineClosed;
    tar::Reader tr(r);
    for (;;) {
      auto path = readFileFromBackup(tr, basePath, asNew);
      if (!path) {
        // End of archive is the normal way out. Any other error returns before Replace, so entries
        // already unpacked are not installed.
        if (path.error() == ErrEOF) break;
        return path.error();
      }
      if (!path->empty()) landed.push_back(std::move(*path));
    }
    VORN_RETURN_IF_ERROR(FileStore->Replace({}, landed));
  }

  // Index the keys of the installed files.
  std::vector<std::unique_ptr<TSMReader>> readers;
  ScopeExit close([&] {
    for (auto& rd : readers) (void)rd->Close();
  });
  const std::string tmpSuffix = "." + std::string(TmpTSMFileExtension);
  for (std::string p : landed) {
    // Landed paths still carry the temporary suffix, which Replace takes off when it installs a
    // file.
    if (p.ends_with(tmpSuffix)) p.resize(p.size() - tmpSuffix.size());
    if (!p.ends_with(TSMFileExtension)) continue;
    auto f = OSFile::Open(p);
    if (!f) return f.error();
    auto rd = NewTSMReader(std::move(*f));
    if (!rd) return rd.error();
    readers.push_back(std::move(*rd));
  }
  std::vector<TSMFile*> files;
  for (auto& rd : readers) files.push_back(rd.get());
  // Merging the readers lets a key that occurs in several files come out once, so it is indexed
  // once.
  auto itr = newMergeKeyIterator(std::span<TSMFile* const>(files), "");

  std::vector<std::string> keys;
  std::vector<vornql::DataType> fieldTypes;
  keys.reserve(metadataBatchSize);
  fieldTypes.reserve(metadataBatchSize);
  while (itr->Next()) {
    const auto [key, typ] = itr->Read();
    const vornql::DataType ft = blockFieldType(typ);
    if (ft == vornql::DataType::Unknown) return Errorf("unknown block type: {}", typ);
    keys.emplace_back(key);
    fieldTypes.push_back(ft);
    // Full batches go out as they fill, which bounds the memory held for keys; the remainder
    // follows the loop.
    if (keys.size() == metadataBatchSize) {
      VORN_RETURN_IF_ERROR(addToIndexFromKey(keys, fieldTypes));
      keys.clear();
      fieldTypes.clear();
    }
  }
  if (!keys.empty()) VORN_RETURN_IF_ERROR(addToIndexFromKey(keys, fieldTypes));
  return Error();
}

// Returns the temporary path of an unpacked TSM file, or an empty string for an entry that is
// passed over.
Result<std::string> Engine::readFileFromBackup(tar::Reader& tr, const std::string& basePath, bool asNew) {
  auto h = tr.Next();
  if (!h) return Fail(h.error());
  // Only TSM files are restored; tombstone files and anything else are
  // left out.
  if (!h->Name.ends_with(TSMFileExtension)) return std::string();
  const std::string& name = h->Name;  // the path separator is already "/"
  if (!name.starts_with(basePath)) return std::string();
  auto rel = file::Rel(basePath, name);
  if (!rel) return Fail(rel.error());
  // The prefix test alone is not enough: with base db/rp/1 the name db/rp/10/a.tsm passes it, but
  // its relative path is ../10/a.tsm and would leave the shard directory.
  if (rel->starts_with('/') || *rel == ".." || rel->starts_with("../")) return std::string();

  if (h->Typeflag == tar::kTypeDir) {
    const std::string dir = file::Join(path_, *rel);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(file::PathError("mkdir", dir, ec.value()));
    std::filesystem::permissions(dir, static_cast<std::filesystem::perms>(h->Mode & 0777), ec);
    if (ec) return Fail(file::PathError("chmod", dir, ec.value()));
    return std::string();
  }
  if (h->Typeflag != tar::kTypeReg) {
    // Links, devices, FIFOs and the like never land in a shard.
    logger_.Warn("Skipping archive entry that is not a regular file",
                 {logger::String("name", name), logger::String("type", std::string(1, h->Typeflag))});
    return std::string();
  }

  std::string dest;
  if (asNew) {
    // The archive's own name is dropped here, so imported files take new generations in the order
    // the archive holds them.
    dest = file::Join(path_, formatFileName_(FileStore->NextGeneration(), 1) + "." + std::string(TSMFileExtension));
  } else {
    dest = file::Join(path_, *rel);
    // Installing a second file under the path of one the store holds would
    // have both readers share it, and retiring the old one would delete the
    // new file.
    for (const auto& f : *FileStore->Files()) {
      if (file::Clean(f->Path()) == dest) {
        return Failf("restore: archive entry {} names TSM file {} that the shard holds", format::Quote(name), dest);
      }
    }
  }
  const std::string tmp = dest + "." + std::string(TmpTSMFileExtension);
  auto out = FileSink::Open(tmp, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!out) return Fail(out.error());
  // At most 1 MiB is held at a time: an entry of 2.5 MiB is read as 1, 1 and 0.5 MiB. An empty
  // entry gives an empty buffer and skips the loop.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(h->Size, 1 << 20)));
  for (int64_t left = h->Size; left > 0;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    if (Error err = bufio::ReadFull(tr, std::span<uint8_t>(buf.data(), n))) return Fail(err);
    if (Error err = (*out)->Write(std::span<const uint8_t>(buf.data(), n))) return Fail(err);
    left -= static_cast<int64_t>(n);
  }
  // The data is synced before overlay can install the file under its final name.
  if (Error err = (*out)->Sync()) return Fail(err);
  if (Error err = (*out)->Close()) return Fail(err);
  return tmp;
}

}  // namespace vorn::tsm1
