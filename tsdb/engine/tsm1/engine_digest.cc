// The shard's digest file "digest.tsd": reused while it still describes the
// shard's TSM files, otherwise written anew under a temporary name and
// renamed into place.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/errors/scope_exit.h"
#include "pkg/file/file.h"
#include "pkg/file/walk.h"
#include "tsdb/engine/tsm1/digest.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/errors.h"

namespace vorn::tsm1 {
namespace {

// The digest's file, synced when the digest writer closes it, so that the
// rename that follows never installs a file whose bytes are not on disk.
class syncOnClose final : public WriteSink {
 public:
  explicit syncOnClose(FileSink& f) : f_(f) {}
  Error Write(std::span<const uint8_t> p) override { return f_.Write(p); }
  Error WriteCounted(std::span<const uint8_t> p, size_t* accepted) override { return f_.WriteCounted(p, accepted); }
  bool CanSync() const override { return true; }
  Error Sync() override { return f_.Sync(); }
  const std::string* Name() const override { return f_.Name(); }
  bool CanClose() const override { return true; }
  Error Close() override {
    if (f_.fd() < 0) return f_.Close();
    Error err = f_.Sync();
    Error cerr = f_.Close();
    return err ? err : cerr;
  }

 private:
  FileSink& f_;
};

Result<int64_t> SizeOf(const bufio::FileSource& f) {
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return Fail(file::PathError("stat", f.path(), errno));
  return int64_t(st.st_size);
}

}  // namespace

Result<std::pair<std::unique_ptr<bufio::ReadSource>, int64_t>> Engine::Digest() {
  std::unique_lock digestLock(muDigest_);
  {
    // Close waits for a digest in flight; one that comes after it would
    // write the digest of a store that holds no files any more.
    std::shared_lock lock(mu_);
    if (closed_) return Fail(tsdb::ErrEngineClosed);
  }
  auto [log, end] = logger::NewOperation(logger_, "Engine digest", "tsm1_digest");
  ScopeExit endOp(end);
  log.Info("Starting digest", {logger::String("tsm1_path", path_)});

  const std::string digestPath = file::Join(path_, DigestFilename);
  const std::string tmpPath = digestPath + ".tmp";
  std::vector<std::string> files;
  for (const auto& f : *FileStore->Files()) files.push_back(f->Path());
  const int64_t lastMod =
      std::chrono::duration_cast<std::chrono::nanoseconds>(LastModified().time_since_epoch()).count();

  auto [fresh, reason] = DigestFresh(path_, files, lastMod);
  if (fresh) {
    auto src = bufio::FileSource::Open(digestPath);
    if (src) {
      auto size = SizeOf(**src);
      if (!size) {
        log.Info("Digest aborted, couldn't stat digest file",
                 {logger::Shard(id_), logger::Err(size.error())});
        return Fail(size.error());
      }
      log.Info("Digest is fresh", {logger::Shard(id_), logger::String("path", digestPath)});
      return std::pair<std::unique_ptr<bufio::ReadSource>, int64_t>(std::move(*src), *size);
    }
    // An unopenable digest is written again like a stale one.
    reason.clear();
  }
  log.Info("Digest stale", {logger::Shard(id_), logger::String("reason", reason)});

  std::error_code ec;
  std::filesystem::create_directories(path_, ec);
  if (ec) {
    Error err = file::PathError("mkdir", path_, ec.value());
    log.Info("Digest aborted, problem creating shard directory path", {logger::Err(err)});
    return Fail(err);
  }
  auto tmp = FileSink::Open(tmpPath, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!tmp) {
    log.Info("Digest aborted, problem creating tmp digest", {logger::Err(tmp.error())});
    return Fail(tmp.error());
  }
  syncOnClose out(**tmp);
  if (Error err = DigestWithOptions(path_, files, DigestOptions{}, &out)) {
    log.Info("Digest aborted, problem writing tmp digest", {logger::Err(err)});
    (void)(*tmp)->Close();
    (void)file::RemoveIfExists(tmpPath);
    return Fail(err);
  }
  if (Error err = file::RenameFile(tmpPath, digestPath)) {
    log.Info("Digest aborted, problem renaming tmp digest", {logger::Err(err)});
    return Fail(err);
  }
  auto src = bufio::FileSource::Open(digestPath);
  if (!src) {
    log.Info("Digest aborted, opening new digest", {logger::Err(src.error())});
    return Fail(src.error());
  }
  auto size = SizeOf(**src);
  if (!size) {
    log.Info("Digest aborted, can't stat new digest", {logger::Err(size.error())});
    (void)(*src)->Close();
    return Fail(size.error());
  }
  log.Info("Digest written", {logger::String("tsm1_digest_path", digestPath), logger::Int64("size", *size)});
  return std::pair<std::unique_ptr<bufio::ReadSource>, int64_t>(std::move(*src), *size);
}

}  // namespace vorn::tsm1
