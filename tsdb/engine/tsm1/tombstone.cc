/*
 * Keeps the deletions recorded for a TSM file, each a key with a time range, in a tombstone file
 * beside it. Additions pass through a gzip stream and a buffer into a temporary file, which commit
 * syncs and renames over the target. A version 4 file is extended by copying its bytes and adding
 * a gzip member; an older one is rewritten whole as version 3. Walking maps the file and picks a
 * reader by its first four bytes. The mutex mu_ guards the pending write, the cached stats and the
 * offset from which the next walk resumes.
 */
#include "tsdb/engine/tsm1/tombstone.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <random>

#include <zlib.h>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/file/file.h"
#include "pkg/mmap/mmap.h"

namespace vorn::tsm1 {

namespace {

using binaryutil::Uint32BE;
using binaryutil::Uint64BE;

constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
// Buffer of the temporary file of a version 4 commit and of a version 3 rewrite.
constexpr size_t kV4WriteBuffer = 65536;
constexpr size_t kV3WriteBuffer = 1 << 20;
// Longest version 1 line, newline included.
constexpr size_t kMaxLineSize = 65536;
// Keys read from a gzip stream grow in steps of at most this many bytes, so
// a damaged length never allocates more than the stream holds.
constexpr size_t kKeyReadStep = 65536;

// The input ends inside a gzip member, before its trailer.
const Error errTruncatedMember = NewError("gzip: the file ends inside a member");

using file::PathError;

// A gzip member writer (default compression level) in front of out.
class GzipWriter : public WriteSink {
 public:
  // out must outlive the writer. 15 + 16 asks zlib for its largest window and a gzip wrapper. A
  // failed initialisation is kept in err_, so the first Write or Finish reports it.
  explicit GzipWriter(WriteSink* out) : out_(out) {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      err_ = NewError("gzip: cannot initialise the compressor");
    } else {
      initialised_ = true;
    }
  }
  // Destroying the writer does not end the member: without Finish the input still held by zlib and
  // the trailer are not written.
  ~GzipWriter() override {
    if (initialised_) deflateEnd(&z_);
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Error Write(std::span<const uint8_t> p) override {
    while (!p.empty()) {
      // zlib counts input in a uInt, so a long span goes in pieces of at most 2^30 bytes; 2.5 GiB
      // takes three.
      size_t n = std::min<size_t>(p.size(), 1u << 30);
      VORN_RETURN_IF_ERROR(run(p.first(n), Z_NO_FLUSH));
      p = p.subspan(n);
    }
    return err_;
  }
  // Ends the member, writing its trailer.
  Error Finish() { return run({}, Z_FINISH); }

 private:
  Error run(std::span<const uint8_t> p, int flush) {
    // Errors stick: after a failed write Finish returns the same error, so commit cannot publish a
    // stream with a gap.
    if (err_) return err_;
    z_.next_in = const_cast<Bytef*>(p.data());
    z_.avail_in = uInt(p.size());
    int ret;
    // A full buf_ may mean that more output is waiting, so deflate runs again until it leaves
    // room; with Z_FINISH it also repeats until the trailer is out.
    do {
      z_.next_out = buf_;
      z_.avail_out = sizeof buf_;
      ret = deflate(&z_, flush);
      // Z_BUF_ERROR is no failure here: it arises when the round before filled buf_ exactly and
      // nothing was left to write.
      if (ret == Z_STREAM_ERROR) return err_ = NewError("gzip: compressor failed");
      const size_t have = sizeof buf_ - z_.avail_out;
      if (have > 0) {
        if (Error err = out_->Write({buf_, have})) return err_ = err;
      }
    } while (z_.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
    return Error();
  }

  WriteSink* out_;
  z_stream z_;
  bool initialised_ = false;
  uint8_t buf_[32768];
  Error err_;
};

// Reads the gzip members of a byte range one at a time.
class GzipMemberReader {
 public:
  explicit GzipMemberReader(std::span<const uint8_t> in) : in_(in) {
    std::memset(&z_, 0, sizeof z_);
    // next_in doubles as the read position: inflate advances it, and consumed() is its distance
    // from the start of in_. avail_in is capped at what a uInt holds, and refill supplies the
    // rest.
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = uInt(std::min<size_t>(in.size(), std::numeric_limits<uInt>::max()));
    initialised_ = inflateInit2(&z_, 15 + 16) == Z_OK;
  }
  ~GzipMemberReader() {
    if (initialised_) inflateEnd(&z_);
  }
  GzipMemberReader(const GzipMemberReader&) = delete;
  GzipMemberReader& operator=(const GzipMemberReader&) = delete;

  // Offset within the input of the next unread byte.
  size_t consumed() const { return size_t(z_.next_in - in_.data()); }
  bool atEnd() const { return consumed() == in_.size(); }

  // Reads exactly n bytes of the current member: ErrEOF when the member
  // ended before the first of them, ErrUnexpectedEOF when it ended inside.
  Error ReadFull(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (pos_ == len_) {
        Error err = fill();
        if (err == ErrEOF && got > 0) return ErrUnexpectedEOF;
        VORN_RETURN_IF_ERROR(err);
      }
      const size_t k = std::min(n - got, len_ - pos_);
      std::memcpy(p + got, out_ + pos_, k);
      pos_ += k;
      got += k;
    }
    return Error();
  }

  // Starts reading the next member.
  void NextMember() {
    // inflateReset keeps next_in and avail_in, so decoding goes on right after the previous
    // trailer. The current member must have been read to its end.
    inflateReset(&z_);
    ended_ = false;
    pos_ = len_ = 0;
  }

 private:
  // Decompresses the next bytes of the current member into out_: ErrEOF at
  // the member's end.
  Error fill() {
    if (!initialised_) return NewError("gzip: cannot initialise the decompressor");
    pos_ = len_ = 0;
    // inflate can use up input, such as the gzip header, without producing output, so this repeats
    // until out_ holds something. Bytes that arrive together with Z_STREAM_END are served first;
    // ended_ then gives ErrEOF on the next call.
    while (len_ == 0) {
      if (ended_) return ErrEOF;
      refill();
      z_.next_out = out_;
      z_.avail_out = sizeof out_;
      const int ret = inflate(&z_, Z_NO_FLUSH);
      len_ = sizeof out_ - z_.avail_out;
      if (ret == Z_STREAM_END) {
        ended_ = true;
      } else if (ret == Z_BUF_ERROR) {
        // No progress: the input ends before the member does.
        if (len_ == 0) return errTruncatedMember;
      } else if (ret != Z_OK) {
        return Errorf("gzip: {}", z_.msg != nullptr ? z_.msg : "invalid data");
      }
    }
    return Error();
  }

  // Hands inflate the rest of the input when it exceeds one call's limit.
  void refill() {
    if (z_.avail_in == 0 && !atEnd()) {
      z_.avail_in = uInt(std::min<size_t>(in_.size() - consumed(), std::numeric_limits<uInt>::max()));
    }
  }

  std::span<const uint8_t> in_;
  z_stream z_;
  bool initialised_ = false;
  bool ended_ = false;
  uint8_t out_[65536];
  size_t pos_ = 0, len_ = 0;  // unread bytes of out_
};

// Maps the file at path, or nothing when it does not exist.
Result<std::optional<vorn::mmap::Mapping>> MapIfExists(const std::string& path) {
  auto opened = file::OpenRegular(path, O_RDONLY);
  if (!opened) {
    if (opened.error().Is(file::ErrNotExist)) return std::optional<vorn::mmap::Mapping>();
    return Fail(opened.error());
  }
  const int fd = *opened;
  struct stat st;
  // The result is kept in m so that the descriptor is closed after success and failure alike. A
  // mapping stays valid once its descriptor is closed.
  Result<vorn::mmap::Mapping> m = ::fstat(fd, &st) == 0 ? vorn::mmap::Mapping::FromFd(fd, size_t(st.st_size))
                                                        : Fail(PathError("stat", path, errno));
  ::close(fd);
  if (!m) return Fail(m.error());
  return std::optional<vorn::mmap::Mapping>(std::move(*m));
}

using WalkFn = std::function<Error(const Tombstone&)>;

Error readTombstoneV1(std::span<const uint8_t> data, const WalkFn& fn) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    const bool hasNewline = nl != std::string_view::npos;
    // Both branches allow 65535 bytes before the line's end: with a newline 65535 + 1 is within
    // the limit, without one 65536 is already too long.
    if (hasNewline ? line.size() + 1 > kMaxLineSize : line.size() >= kMaxLineSize) {
      return NewError("bufio.Scanner: token too long");
    }
    text = hasNewline ? text.substr(nl + 1) : std::string_view();
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    std::string key(line);
    VORN_RETURN_IF_ERROR(fn(Tombstone{key, kMinTime, kMaxTime}));
  }
  return Error();
}

Error readTombstoneV2(const std::string& path, std::span<const uint8_t> data, const WalkFn& fn) {
  size_t pos = tombstoneHeaderSize;
  while (pos < data.size()) {
    const size_t left = data.size() - pos;
    // Checked first so that the subtraction in the key length test cannot wrap below zero.
    if (left < tombstoneRecordFixedSize) {
      return Errorf("read tombstone {}: record at offset {}: {} bytes left, a record needs at least {}", path, pos,
                    left, tombstoneRecordFixedSize);
    }
    const uint64_t keyLen = Uint32BE(data.data() + pos);
    if (keyLen > left - tombstoneRecordFixedSize) {
      return Errorf("read tombstone {}: record at offset {}: key length {} exceeds the {} bytes left", path, pos,
                    keyLen, left - tombstoneRecordFixedSize);
    }
    const uint8_t* key = data.data() + pos + 4;
    const uint8_t* times = key + keyLen;
    Tombstone t{std::string_view(reinterpret_cast<const char*>(key), size_t(keyLen)), int64_t(Uint64BE(times)),
                int64_t(Uint64BE(times + 8))};
    VORN_RETURN_IF_ERROR(fn(t));
    // For the key cpu the next record starts 4 + 3 + 16 = 23 bytes on.
    pos += tombstoneRecordFixedSize + size_t(keyLen);
  }
  return Error();
}

// Reads the records of the current member. The key is a view of a buffer
// reused for every record.
Error readGzipRecords(GzipMemberReader& r, std::string& buf, const WalkFn& fn) {
  for (;;) {
    uint8_t lenb[4];
    Error err = r.ReadFull(lenb, 4);
    // A member may end between records, and one to three stray bytes of a length also end it
    // without an error. Further on, the member's end means a cut record, so ErrEOF becomes
    // ErrUnexpectedEOF.
    if (err == ErrEOF || err == ErrUnexpectedEOF) return Error();
    VORN_RETURN_IF_ERROR(err);
    const size_t keyLen = Uint32BE(lenb);
    buf.clear();
    while (buf.size() < keyLen) {
      const size_t have = buf.size();
      // A key length of 150000 is read in steps of 65536, 65536 and 18928 bytes; a stream that
      // ends early fails at the step it cannot fill.
      buf.resize(have + std::min(keyLen - have, kKeyReadStep));
      err = r.ReadFull(reinterpret_cast<uint8_t*>(buf.data() + have), buf.size() - have);
      if (err == ErrEOF) err = ErrUnexpectedEOF;
      VORN_RETURN_IF_ERROR(err);
    }
    uint8_t times[16];
    err = r.ReadFull(times, 16);
    if (err == ErrEOF) err = ErrUnexpectedEOF;
    VORN_RETURN_IF_ERROR(err);
    VORN_RETURN_IF_ERROR(fn(Tombstone{buf, int64_t(Uint64BE(times)), int64_t(Uint64BE(times + 8))}));
  }
}

// Reads every gzip member from `start` on; *end is set to the offset where
// reading stopped.
Error readGzipMembers(const std::string& path, std::span<const uint8_t> data, size_t start, const WalkFn& fn,
                      size_t* end) {
  GzipMemberReader r(data.subspan(start));
  std::string buf;
  buf.reserve(4096);
  while (!r.atEnd()) {
    const size_t member = start + r.consumed();
    if (Error err = readGzipRecords(r, buf, fn)) {
      return Wrapf(err, "read tombstone {}: gzip member at offset {}", path, member);
    }
    // No error means that the member was read to its end, so consumed() stands just behind its
    // trailer.
    r.NextMember();
  }
  *end = start + r.consumed();
  return Error();
}

// Creates "tombstone" + nine random digits in dir, exclusively.
Result<std::unique_ptr<FileSink>> CreateV3Temp(const std::string& dir) {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<uint32_t> digits(0, 999999999);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = (std::filesystem::path(dir) / fmt::format("tombstone{:09d}", digits(gen))).string();
    auto f = FileSink::Open(name, O_RDWR | O_CREAT | O_EXCL, 0666);
    // Only a name already taken is tried again with new digits; other failures are returned at
    // once.
    if (f || errno != EEXIST) return f;
  }
  return Failf("create temporary tombstone file in {}: too many name clashes", dir);
}

// Writes the record that readGzipRecords reads back: key length in 4 bytes, key, then min and max
// in 8 bytes each, big-endian. The casts keep the bits of negative times, so kMinTime is stored as
// 80 followed by seven zero bytes.
Error writeTombstone(WriteSink& dst, std::string_view key, int64_t min, int64_t max) {
  uint8_t tmp[8];
  binaryutil::PutUint32BE(tmp, uint32_t(key.size()));
  VORN_RETURN_IF_ERROR(dst.Write({tmp, 4}));
  VORN_RETURN_IF_ERROR(dst.Write({reinterpret_cast<const uint8_t*>(key.data()), key.size()}));
  binaryutil::PutUint64BE(tmp, uint64_t(min));
  VORN_RETURN_IF_ERROR(dst.Write({tmp, 8}));
  binaryutil::PutUint64BE(tmp, uint64_t(max));
  return dst.Write({tmp, 8});
}

Error WriteHeader(WriteSink& dst, uint32_t header) {
  uint8_t h[tombstoneHeaderSize];
  binaryutil::PutUint32BE(h, header);
  return dst.Write(h);
}

}  // namespace

// Replaces the last extension: data/000001-01.tsm gives data/000001-01.tombstone. A path that
// already ends in tombstone comes back as it is, so applying this twice changes nothing.
std::string tombstonePath(std::string_view path) {
  if (path.ends_with("tombstone")) return std::string(path);
  std::filesystem::path p(path);
  std::string base = p.filename().string();
  if (size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  return (p.parent_path() / (base + ".tombstone")).string();
}

// A write prepared in a temporary file: the gzip stream over a buffer over
// the file. Declared in this order so the stream is destroyed first.
struct Tombstoner::PreparedWrite {
  std::string tmpPath;
  std::unique_ptr<FileSink> file;
  std::unique_ptr<BufferedWriter> bw;
  std::unique_ptr<GzipWriter> gz;

  // tmpPath is declared first and so takes the name from f before f is moved into file; bw then
  // gets its pointer from the member, not from the emptied parameter.
  PreparedWrite(std::unique_ptr<FileSink> f, size_t bufferSize)
      : tmpPath(*f->Name()), file(std::move(f)), bw(std::make_unique<BufferedWriter>(file.get(), bufferSize)) {}
  void StartGzip() { gz = std::make_unique<GzipWriter>(bw.get()); }
  // Closes and removes the temporary file.
  Error Discard() {
    // commit closes the file before the observer call and the rename, either of which can fail, so
    // it may be closed already.
    if (file->fd() >= 0) (void)file->Close();
    if (::unlink(tmpPath.c_str()) != 0) return PathError("remove", tmpPath, errno);
    return Error();
  }
};

Tombstoner::Tombstoner(std::string path, Filter filter) : path_(std::move(path)), filter_(std::move(filter)) {}

Tombstoner::~Tombstoner() { (void)rollback(); }

void Tombstoner::WithObserver(tsdb::FileStoreObserver* obs) {
  std::unique_lock lock(mu_);
  // Null selects noObserver_, since commit calls obs_ without a check.
  obs_ = obs != nullptr ? obs : &noObserver_;
}

Error Tombstoner::Add(std::span<const std::string> keys) { return AddRange(keys, kMinTime, kMaxTime); }

// On a new or version 4 file the records only join the pending stream and reach the tombstone file
// with Flush; calls before that share one gzip member. On an older file the call rewrites and
// commits the file itself before it returns.
Error Tombstoner::AddRange(std::span<const std::string> keys, int64_t min, int64_t max) {
  while (!keys.empty() && !passes(keys.front())) keys = keys.subspan(1);
  if (keys.empty()) return Error();

  std::unique_lock lock(mu_);
  if (path_.empty()) return Error();
  statsLoaded_ = false;

  Error err = prepareV4();
  if (err == errIncompatibleVersion) {
    tombstones_.reserve(tombstones_.size() + keys.size());
    for (const std::string& k : keys) {
      if (passes(k)) tombstones_.push_back({k, min, max});
    }
    return writeTombstoneV3();
  }
  VORN_RETURN_IF_ERROR(err);
  for (const std::string& k : keys) {
    if (passes(k)) VORN_RETURN_IF_ERROR(writeTombstone(*pending_->gz, k, min, max));
  }
  return Error();
}

Error Tombstoner::prepareV4() {
  // The pending write already holds the old bytes and an open gzip member, so further additions go
  // on in it.
  if (pending_) return Error();
  const std::string target = tombstonePath(path_);
  auto tmp = FileSink::Open(target + ".tmp", O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!tmp) return tmp.error();
  auto prepared = std::make_unique<PreparedWrite>(std::move(*tmp), kV4WriteBuffer);

  auto existing = MapIfExists(target);
  if (!existing) {
    (void)prepared->Discard();
    return existing.error();
  }
  // A missing file, or one shorter than a header (which holds nothing),
  // becomes a new version 4 file.
  bool writeHeader = true;
  if (existing->has_value() && (*existing)->size() >= tombstoneHeaderSize) {
    std::span<const uint8_t> old = (*existing)->bytes();
    if (Uint32BE(old.data()) != v4header) {
      (void)prepared->Discard();
      return errIncompatibleVersion;
    }
    // The old bytes are copied unchanged, so lastAppliedOffset_ still falls on the same member
    // boundary in the new file.
    if (Error err = prepared->bw->Write(old)) {
      (void)prepared->Discard();
      return err;
    }
    writeHeader = false;
  }
  if (writeHeader) {
    if (Error err = WriteHeader(*prepared->bw, v4header)) {
      (void)prepared->Discard();
      return err;
    }
  }
  // Started only after the header or the old bytes have entered bw, so that they stay as they are
  // and precede the new member.
  prepared->StartGzip();
  pending_ = std::move(prepared);
  return Error();
}

Error Tombstoner::writeTombstoneV3() {
  // The tombstones of the older file come first, so that none is lost.
  std::vector<PendingTombstone> old;
  // Pending entries are left out because the loop below writes tombstones_ itself; otherwise they
  // would appear twice.
  VORN_RETURN_IF_ERROR(walkLocked(
      [&](const Tombstone& t) {
        old.push_back({std::string(t.Key), t.Min, t.Max});
        return Error();
      },
      /*fromLastApplied=*/false, /*withPending=*/false));

  // The temporary file goes into the target's directory, since a rename cannot cross file systems.
  std::string dir = std::filesystem::path(path_).parent_path().string();
  auto tmp = CreateV3Temp(dir.empty() ? "." : dir);
  if (!tmp) return tmp.error();
  auto prepared = std::make_unique<PreparedWrite>(std::move(*tmp), kV3WriteBuffer);
  Error err = WriteHeader(*prepared->bw, v3header);
  if (!err) {
    prepared->StartGzip();
    for (const auto* list : {&old, &tombstones_}) {
      for (const PendingTombstone& t : *list) {
        if (err) break;
        err = writeTombstone(*prepared->gz, t.key, t.min, t.max);
      }
    }
  }
  if (err) {
    (void)prepared->Discard();
    return err;
  }
  pending_ = std::move(prepared);
  if (Error cerr = commit()) {
    (void)rollback();
    return cerr;
  }
  // Cleared only after the commit: after a failure the entries stay and go into the next rewrite.
  tombstones_.clear();
  return Error();
}

Error Tombstoner::commit() {
  if (!pending_) return Error();
  // The order matters: Finish pushes the last compressed bytes and the trailer into bw, Flush
  // hands them to the file, and Sync puts them on disk before the rename makes them visible. On an
  // error pending_ stays set, and the callers roll back.
  VORN_RETURN_IF_ERROR(pending_->gz->Finish());
  VORN_RETURN_IF_ERROR(pending_->bw->Flush());
  VORN_RETURN_IF_ERROR(pending_->file->Sync());
  (void)pending_->file->Close();
  // The observer gets the finished file under its temporary name; an error from it stops the
  // rename and leaves the target untouched.
  VORN_RETURN_IF_ERROR(obs_->FileFinishing(pending_->tmpPath));
  VORN_RETURN_IF_ERROR(file::RenameFile(pending_->tmpPath, tombstonePath(path_)));
  pending_.reset();
  return Error();
}

Error Tombstoner::rollback() {
  if (!pending_) return Error();
  // pending_ is emptied first, so the next AddRange starts afresh even when the removal fails.
  std::unique_ptr<PreparedWrite> p = std::move(pending_);
  return p->Discard();
}

Error Tombstoner::Flush() {
  std::unique_lock lock(mu_);
  if (Error err = commit()) {
    (void)rollback();
    return err;
  }
  return Error();
}

Error Tombstoner::Rollback() {
  std::unique_lock lock(mu_);
  return rollback();
}

Error Tombstoner::Delete() {
  std::unique_lock lock(mu_);
  const std::string target = tombstonePath(path_);
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return PathError("remove", target, errno);
  statsLoaded_ = false;
  // A file created later starts with its first member, so a kept offset could skip some of its
  // records.
  lastAppliedOffset_ = 0;
  return Error();
}

// On a version 4 file this visits only the members added since the last successful walk. The lock
// is held while fn runs, so fn must not call methods of this object that lock. The key given to fn
// is a view and must be copied to outlast the call.
Error Tombstoner::Walk(const std::function<Error(const Tombstone&)>& fn) {
  std::unique_lock lock(mu_);
  return walkLocked(fn, /*fromLastApplied=*/true, /*withPending=*/true);
}

Error Tombstoner::walkLocked(const std::function<Error(const Tombstone&)>& fn, bool fromLastApplied,
                             bool withPending) {
  const std::string target = tombstonePath(path_);
  auto mapped = MapIfExists(target);
  if (!mapped) return mapped.error();
  if (!mapped->has_value()) return Error();
  std::span<const uint8_t> data = (*mapped)->bytes();

  auto yieldPending = [&]() -> Error {
    if (!withPending) return Error();
    for (const PendingTombstone& t : tombstones_) VORN_RETURN_IF_ERROR(fn(Tombstone{t.key, t.min, t.max}));
    return Error();
  };

  // A file shorter than a header holds nothing.
  if (data.size() < tombstoneHeaderSize) return yieldPending();
  switch (Uint32BE(data.data())) {
    case v4header: {
      size_t start = tombstoneHeaderSize;
      // An offset beyond the data cannot belong to this file, so reading starts over behind the
      // header. An offset equal to the size is kept and finds nothing new.
      if (fromLastApplied && lastAppliedOffset_ > 0 && size_t(lastAppliedOffset_) <= data.size()) {
        start = size_t(lastAppliedOffset_);
      }
      size_t end = 0;
      VORN_RETURN_IF_ERROR(readGzipMembers(target, data, start, fn, &end));
      VORN_RETURN_IF_ERROR(yieldPending());
      // Moved only when every call of fn succeeded; after a failure the next walk repeats the
      // members since the old offset.
      if (fromLastApplied) lastAppliedOffset_ = int64_t(end);
      return Error();
    }
    // Version 3 files are replaced whole, so they are read from the first member whatever
    // fromLastApplied says.
    case v3header: {
      if (data.size() == tombstoneHeaderSize) return Wrapf(ErrEOF, "read tombstone {}", target);
      size_t end = 0;
      VORN_RETURN_IF_ERROR(readGzipMembers(target, data, tombstoneHeaderSize, fn, &end));
      return yieldPending();
    }
    case v2header:
      VORN_RETURN_IF_ERROR(readTombstoneV2(target, data, fn));
      return yieldPending();
    // Version 1 has no header: a file that opens with none of the known ones is text, and its
    // first four bytes belong to that text.
    default:
      VORN_RETURN_IF_ERROR(readTombstoneV1(data, fn));
      return yieldPending();
  }
}

TombstoneStat Tombstoner::TombstoneStats() {
  {
    // The shared lock ends with this block, so no lock is held during the stat call and the unique
    // lock below can be taken.
    std::shared_lock lock(mu_);
    if (statsLoaded_) return tombstoneStats_;
  }
  const std::string target = tombstonePath(path_);
  struct stat st;
  const bool ok = ::stat(target.c_str(), &st) == 0;
  const int err = ok ? 0 : errno;
  std::unique_lock lock(mu_);
  if (!ok) {
    tombstoneStats_.TombstoneExists = false;
    // Only a missing file is cached as absent; after another failure the next call tries again.
    statsLoaded_ = err == ENOENT;
    return tombstoneStats_;
  }
  tombstoneStats_ = TombstoneStat{true, target, file::UnixNano(st.st_mtim),
                                  uint32_t(uint64_t(st.st_size)), uint64_t(st.st_size)};
  statsLoaded_ = true;
  return tombstoneStats_;
}

bool Tombstoner::HasTombstones() {
  // Called before locking, because TombstoneStats takes mu_ itself and would deadlock under a lock
  // held here.
  TombstoneStat s = TombstoneStats();
  if (!s.TombstoneExists) return false;
  // The full size is tested because the 32-bit size kept beside it would be 0 for a file of
  // exactly 2^32 bytes.
  if (s.FullSize != 0) return true;
  std::shared_lock lock(mu_);
  return !tombstones_.empty();
}

}  // namespace vorn::tsm1
