#include "cmd/vorn_inspect/export/export.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/output.h"
#include "models/points.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "pkg/escape/escape.h"
#include "pkg/file/walk.h"
#include "pkg/flagset/flagset.h"
#include "pkg/format/format.h"
#include "pkg/ordered/ordered.h"
#include "pkg/pool/task.h"
#include "pkg/timeutil/instant.h"
#include "tsdb/cursors/arrays.h"
#include "tsdb/engine/tsm1/reader.h"
#include "tsdb/engine/tsm1/tombstone.h"
#include "tsdb/engine/tsm1/value.h"
#include "tsdb/engine/tsm1/wal_segment.h"
#include "vornql/quote.h"

namespace vorn::exporter {

using timeutil::kNanosPerSecond;

// ---- Times --------------------------------------------------------------------

Result<int64_t> ParseRFC3339(std::string_view s) {
  auto t = timeutil::ParseRFC3339(s);
  if (!t) return Fail(t.error());
  if (!t->FitsUnixNano()) {
    return Failf("parsing time {} as RFC 3339 date-time: out of the range of 64-bit nanoseconds "
                 "(1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z)",
                 format::AsQuoted{s});
  }
  return t->UnixNano();
}

std::string FormatRFC3339Local(int64_t unix_ns) {
  // Whole seconds, rounded towards the past as the nanoseconds within the
  // second are never negative.
  int64_t secs = unix_ns / kNanosPerSecond;
  if (unix_ns % kNanosPerSecond < 0) --secs;
  const time_t t = static_cast<time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    const long a = off < 0 ? -off : off;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

// ---- Point lines ----------------------------------------------------------------

namespace {

// The value forms of the point lines.
inline void appendValue(std::string* line, double v) { format::AppendFloat(line, v); }
inline void appendValue(std::string* line, int64_t v) {
  char buf[24];
  line->append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  line->push_back('i');
}
inline void appendValue(std::string* line, uint64_t v) {
  char buf[24];
  line->append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  line->push_back('u');
}
inline void appendValue(std::string* line, bool v) { line->append(v ? "true" : "false"); }
inline void appendValue(std::string* line, std::string_view v) {
  line->push_back('"');
  models::AppendEscapedStringField(line, v);
  line->push_back('"');
}
// A blank, the decimal timestamp and the line end.
inline void appendTime(std::string* line, int64_t t) {
  char buf[24];
  buf[0] = ' ';
  char* end = std::to_chars(buf + 1, buf + sizeof buf - 1, t).ptr;
  *end++ = '\n';
  line->append(buf, size_t(end - buf));
}

}  // namespace

void AppendPointLine(std::string* line, const tsm1::Value& v) {
  if (auto* f = v.As<tsm1::FloatValue>()) {
    appendValue(line, f->value);
  } else if (auto* i = v.As<tsm1::IntegerValue>()) {
    appendValue(line, i->value);
  } else if (auto* u = v.As<tsm1::UnsignedValue>()) {
    appendValue(line, u->value);
  } else if (auto* b = v.As<tsm1::BooleanValue>()) {
    appendValue(line, b->value);
  } else if (auto* s = v.As<tsm1::StringValue>()) {
    appendValue(line, std::string_view(s->value));
  }
  appendTime(line, v.UnixNano());
}

namespace {

// ---- Output chain ---------------------------------------------------------------

// Bytes of text deflated as one piece by the compressing writer.
constexpr size_t kGzipPieceSize = 1 << 20;

// Where the bytes finally go: a file descriptor that this owns, or a stream.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual Error Write(std::string_view b) = 0;
  // Makes every byte written reach the destination and releases it.
  virtual Error Close() = 0;
};

class FileDestination final : public Destination {
 public:
  FileDestination(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  FileDestination(const FileDestination&) = delete;
  FileDestination& operator=(const FileDestination&) = delete;
  ~FileDestination() override { (void)Close(); }

  static Result<std::unique_ptr<FileDestination>> Create(const std::string& path) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Failf("open {}: {}", path, file::ErrnoText(errno));
    return std::make_unique<FileDestination>(fd, path);
  }

  Error Write(std::string_view b) override {
    while (!b.empty()) {
      const ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("write {}: {}", path_, file::ErrnoText(errno));
      }
      b.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }

  Error Close() override {
    if (fd_ < 0) return Error();
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Errorf("close {}: {}", path_, file::ErrnoText(errno));
    return Error();
  }

 private:
  int fd_;
  std::string path_;
};

class StreamDestination final : public Destination {
 public:
  explicit StreamDestination(std::ostream* os) : os_(os) {}

  Error Write(std::string_view b) override {
    os_->write(b.data(), static_cast<std::streamsize>(b.size()));
    return os_->good() ? Error() : cmd::ErrWriteStdout;
  }
  Error Close() override { return cmd::FlushOutput(*os_); }

 private:
  std::ostream* os_;
};

// Collects small writes into one buffer of kOutputBufferSize bytes in front
// of the destination, which must outlive it. After a failed write every
// later write and flush returns that failure.
class BufferedWriter final : public LineWriter {
 public:
  explicit BufferedWriter(Destination* dst) : dst_(dst) { buf_.reserve(kOutputBufferSize); }

  Error Write(std::string_view b) override {
    if (err_) return err_;
    if (b.size() > kOutputBufferSize - buf_.size()) {
      if (Error e = Flush()) return e;
      if (b.size() >= kOutputBufferSize) return err_ = dst_->Write(b);
    }
    buf_.append(b);
    return Error();
  }

  // The destination sees the same writes as from one Write per line: the
  // lines that still fit are gathered, and the buffer is written where the
  // next line would not fit. Runs of lines that make a whole write are
  // written from text itself, without passing through the buffer.
  Error WriteLines(std::string_view text, std::span<const size_t> ends) override {
    size_t start = 0;  // text before it has been written or buffered
    for (size_t i = 0; i < ends.size();) {
      if (err_) return err_;
      const size_t room = kOutputBufferSize - buf_.size();
      // Lines [i, j) fit in the room left.
      const size_t j = size_t(std::upper_bound(ends.begin() + ptrdiff_t(i), ends.end(), start + room) - ends.begin());
      if (j == ends.size()) {
        buf_.append(text.substr(start));  // the rest waits for the next write
        return Error();
      }
      if (j > i && buf_.empty()) {
        // Lines [i, j) are exactly what the buffer would hold when line j
        // does not fit.
        if ((err_ = dst_->Write(text.substr(start, ends[j - 1] - start)))) return err_;
        start = ends[j - 1];
        i = j;
        continue;
      }
      if (j > i) {
        buf_.append(text.substr(start, ends[j - 1] - start));
        start = ends[j - 1];
        i = j;
      }
      // Line i does not fit.
      const size_t len = ends[i] - start;
      if (Error e = Flush()) return e;
      if (len >= kOutputBufferSize) {
        if ((err_ = dst_->Write(text.substr(start, len)))) return err_;
        start = ends[i++];
      }
    }
    return err_;
  }

  Error Flush() {
    if (err_) return err_;
    if (buf_.empty()) return Error();
    err_ = dst_->Write(buf_);
    buf_.clear();
    return err_;
  }

 private:
  Destination* dst_;
  std::string buf_;
  Error err_;
};

// One gzip member at the default level over a writer that must outlive it:
// no file name, no comment, a zero modification time, extra flags 0,
// operating system 255.
//
// The text is cut into pieces of kGzipPieceSize bytes that are deflated on
// a pool of workers, each as raw deflate data primed with the 32 KiB of
// text before it as its dictionary and ended by a sync flush (the last by
// the final block), so that the pieces join into one deflate stream; the
// trailer's CRC-32 joins the pieces' CRCs. The compressed bytes depend only
// on the text, not on the number of workers.
class GzipWriter final : public LineWriter {
 public:
  GzipWriter(LineWriter* next, unsigned workers)
      : next_(next), pieces_(workers, 2 * size_t(workers), [this](deflated& d) { take(d); }) {}
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Error Init() {
    static constexpr char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
    return err_ = next_->Write(std::string_view(kHeader, sizeof kHeader));
  }

  Error Write(std::string_view b) override {
    while (!b.empty() && !err_) {
      const size_t take = std::min(b.size(), kGzipPieceSize - pending_.size());
      pending_.append(b.substr(0, take));
      b.remove_prefix(take);
      if (pending_.size() == kGzipPieceSize) submit(false);
    }
    return err_;
  }

  Error WriteLines(std::string_view text, std::span<const size_t>) override { return Write(text); }

  // Ends the member: the last piece with the final block, and the trailer
  // (CRC-32 and length of the whole text, little-endian).
  Error Finish() {
    if (!err_) submit(true);
    pieces_.Finish();
    if (err_) return err_;
    char trailer[8];
    for (int i = 0; i < 4; ++i) trailer[i] = char((crc_ >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i) trailer[4 + i] = char((length_ >> (8 * i)) & 0xff);
    return err_ = next_->Write(std::string_view(trailer, sizeof trailer));
  }

 private:
  static constexpr size_t kWindow = 32 * 1024;

  struct deflated {
    std::string bytes;
    uLong crc = 0;
    size_t length = 0;
    Error err;
  };

  void submit(bool last) {
    std::string dict = window_;
    // The window for the next piece: the last 32 KiB of text so far.
    if (pending_.size() >= kWindow) {
      window_.assign(pending_, pending_.size() - kWindow, kWindow);
    } else {
      window_.append(pending_);
      if (window_.size() > kWindow) window_.erase(0, window_.size() - kWindow);
    }
    pieces_.Submit([text = std::move(pending_), dict = std::move(dict), last] { return Deflate(text, dict, last); });
    pending_ = std::string();
    pending_.reserve(kGzipPieceSize);
  }

  static deflated Deflate(const std::string& text, const std::string& dict, bool last) {
    deflated d;
    d.length = text.size();
    d.crc = crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()), text.size());
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      d.err = NewError("gzip: cannot initialise the compressor");
      return d;
    }
    if (!dict.empty() &&
        deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), uInt(dict.size())) != Z_OK) {
      deflateEnd(&zs);
      d.err = NewError("gzip: cannot set the dictionary");
      return d;
    }
    // Room for the whole piece and its flush marker, so one call suffices;
    // the loop only guards against a bound that falls short.
    d.bytes.resize(deflateBound(&zs, uLong(text.size())) + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = uInt(text.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      if (zs.total_out == d.bytes.size()) d.bytes.resize(2 * d.bytes.size());
      zs.next_out = reinterpret_cast<Bytef*>(d.bytes.data() + zs.total_out);
      zs.avail_out = uInt(d.bytes.size() - zs.total_out);
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        d.err = NewError("gzip: compressor state damaged");
        break;
      }
      if (last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) break;
    }
    d.bytes.resize(zs.total_out);
    deflateEnd(&zs);
    return d;
  }

  // Runs on the thread that writes, in piece order.
  void take(deflated& d) {
    if (err_) return;
    if (d.err) {
      err_ = d.err;
      return;
    }
    if ((err_ = next_->Write(d.bytes))) return;
    crc_ = crc32_combine(crc_, d.crc, z_off_t(d.length));
    length_ += d.length;
  }

  LineWriter* next_;
  std::string pending_;
  std::string window_;
  uLong crc_ = crc32_z(0, nullptr, 0);
  uint64_t length_ = 0;
  Error err_;
  ordered::Pipeline<deflated> pieces_;  // last: its workers stop before the rest goes
};

// ---- Paths ----------------------------------------------------------------------

// `path` relative to the cleaned `root` it was walked from.
std::string_view Relative(std::string_view root, std::string_view path) {
  if (root == ".") return path;
  if (path == root) return ".";
  if (!root.empty() && root.back() == '/') return path.substr(root.size());
  return path.substr(std::min(path.size(), root.size() + 1));
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string ProgramName() {
  const char* name = program_invocation_short_name;
  return name != nullptr ? name : "vorn_inspect";
}

// ---- Pieces ---------------------------------------------------------------------

// Bytes of TSM blocks formatted as one piece, which makes some 0.5 MiB of
// text: small enough that the first piece is written soon and many pieces
// keep the workers busy, large enough that handing them over costs little.
constexpr size_t kPieceBlockBytes = 64 * 1024;

}  // namespace

// A piece of the export: what one step writes, in the order of the
// sequential export. Pieces are made by workers (formatted key ranges, WAL
// segments) or by the thread that walks the manifest (comments, progress,
// per-file messages) and are written by that thread in submission order.
struct piece {
  std::string progress;      // for the progress stream, written first
  std::string text;          // for the output
  std::vector<size_t> ends;  // where each write of text ends
  bool deletes = false;      // a WAL delete entry was met (before diag)
  const std::string* warnKey = nullptr;  // the key whose warning deletes fire
  bool* warned = nullptr;                // that warning has been printed
  std::string diag;          // for Stderr
  std::shared_ptr<tsm1::TSMReader> close;  // closed after the rest
  Error err;                 // ends the export after the rest

  void AddWrite(std::string_view b) {
    text.append(b);
    ends.push_back(text.size());
  }
  static piece Text(std::string t) {
    piece p;
    p.AddWrite(t);
    return p;
  }
  static piece Progress(std::string t) {
    piece p;
    p.progress = std::move(t);
    return p;
  }
  static piece Diag(std::string t) {
    piece p;
    p.diag = std::move(t);
    return p;
  }
  static piece Failure(Error e) {
    piece p;
    p.err = std::move(e);
    return p;
  }
};

// Writes pieces in order: the text to the output, the messages to their
// streams. The first failure (of a piece or of a write) stops the export:
// later pieces are dropped, and no more should be submitted.
class pieceSink {
 public:
  pieceSink(LineWriter* data, std::ostream* progress, std::ostream* diag, unsigned workers)
      : data_(data), progress_(progress), diag_(diag),
        pieces_(workers, 2 * size_t(workers), [this](piece& p) { write(p); }) {}

  void Submit(std::function<piece()> job) { pieces_.Submit(std::move(job)); }
  // An empty piece whose buffers come from pieces already written, so that
  // their memory is reused instead of allocated and faulted in anew. Safe
  // from any thread.
  piece Recycled() {
    piece p;
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      p.text = std::move(spare_.back().first);
      p.ends = std::move(spare_.back().second);
      spare_.pop_back();
    }
    return p;
  }
  void Put(piece p) {
    pieces_.Submit([p = std::make_shared<piece>(std::move(p))]() mutable { return std::move(*p); });
  }
  bool Stopped() const { return bool(err_); }
  // Writes what is pending; the first failure.
  Error Finish() {
    pieces_.Finish();
    return err_;
  }

 private:
  void write(piece& p) {
    if (err_) return;
    if (!p.progress.empty()) *progress_ << p.progress << std::flush;
    if (!p.text.empty()) {
      if ((err_ = data_->WriteLines(p.text, p.ends))) return;
    }
    if (p.deletes && !*p.warned) {
      *p.warned = true;
      *diag_ << "WARNING: detected deletes in wal file.\nSome series for " << format::Quote(*p.warnKey)
             << " may be brought back by replaying this data.\nTo resolve, you can either let the shard "
                "snapshot prior to exporting the data\nor manually editing the exported file.\n\t\t\t\n";
    }
    if (!p.diag.empty()) *diag_ << p.diag;
    if (p.close) {
      if ((err_ = p.close->Close())) return;
    }
    err_ = p.err;
    if (p.text.capacity() >= kPieceBlockBytes) {
      p.text.clear();
      p.ends.clear();
      std::lock_guard lock(mu_);
      if (spare_.size() < kSpareBuffers) spare_.emplace_back(std::move(p.text), std::move(p.ends));
    }
  }

  static constexpr size_t kSpareBuffers = 64;

  LineWriter* data_;
  std::ostream* progress_;
  std::ostream* diag_;
  Error err_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::vector<size_t>>> spare_;
  ordered::Pipeline<piece> pieces_;  // last: its workers stop before the rest goes
};

namespace {

}  // namespace

std::string Usage(std::string_view program) {
  return fmt::format("Exports TSM files into DoviVE line protocol format.\n\nUsage: {} export [flags]\n\n", program);
}

// ---- The command -----------------------------------------------------------------

Error Command::Run(const std::vector<std::string>& args) {
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env != nullptr ? home_env : "";
  std::string start, end;

  flagset::FlagSet fs("export", flagset::ErrorHandling::ExitOnError);
  fs.SetOutput(Stdout);
  fs.Usage = [&] {
    *Stdout << Usage(ProgramName());
    fs.PrintDefaults();
  };
  fs.StringVar(&dataDir, "datadir", home + "/.dovive/data", "Data storage path");
  fs.StringVar(&walDir, "waldir", home + "/.dovive/wal", "WAL storage path");
  fs.StringVar(&out, "out", home + "/.dovive/export", "'-' for standard out or the destination file to export to");
  fs.StringVar(&database, "database", "", "Optional: the database to export");
  fs.StringVar(&retentionPolicy, "retention", "", "Optional: the retention policy to export (requires -database)");
  fs.StringVar(&start, "start", "", "Optional: the start time to export (RFC3339 format)");
  fs.StringVar(&end, "end", "", "Optional: the end time to export (RFC3339 format)");
  fs.BoolVar(&lponly, "lponly", false, "Only export line protocol");
  fs.BoolVar(&compress, "compress", false, "Compress the output");
  VORN_RETURN_IF_ERROR(fs.Parse(args));

  if (!start.empty()) {
    auto t = ParseRFC3339(start);
    if (!t) return t.error();
    startTime = *t;
  }
  if (!end.empty()) {
    auto t = ParseRFC3339(end);
    if (!t) return t.error();
    endTime = *t;
  }
  VORN_RETURN_IF_ERROR(validate());
  return exportData();
}

Error Command::validate() const {
  if (!retentionPolicy.empty() && database.empty()) return NewError("must specify a db");
  if (startTime != 0 && endTime != 0 && endTime < startTime) return NewError("end time before start time");
  return Error();
}

Error Command::exportData() {
  VORN_RETURN_IF_ERROR(walkTSMFiles());
  VORN_RETURN_IF_ERROR(walkWALFiles());
  return write();
}

Error Command::walkTSMFiles() { return walkFiles(dataDir, false); }
Error Command::walkWALFiles() { return walkFiles(walDir, true); }

Error Command::walkFiles(const std::string& root, bool wal) {
  const std::string clean_root = file::Clean(root);
  return file::Walk(root, [&](const std::string& path, const file::FileInfo&) -> Error {
    if (wal) {
      if (file::Ext(path) != ".wal" || !file::Base(path).starts_with(tsm1::WALFilePrefix)) return Error();
    } else if (file::Ext(path) != ".tsm") {
      return Error();
    }
    const std::vector<std::string_view> parts = Split(Relative(clean_root, path), '/');
    if (parts.size() < 2) return Errorf("invalid directory structure for {}", path);
    const std::string_view db = parts[0], rp = parts[1];
    if ((!database.empty() && db != database) || (!retentionPolicy.empty() && rp != retentionPolicy)) {
      return Error();
    }
    // Names are written raw into the context lines: a line break there
    // would change what the lines after it mean.
    if (HasLineBreak(db) || HasLineBreak(rp)) {
      return Errorf("{}: database or retention policy name {} holds a line break", path,
                    format::AsQuoted{std::string(db) + "/" + std::string(rp)});
    }
    std::string key = std::string(db) + "/" + std::string(rp);
    manifest.insert(key);
    (wal ? walFiles : tsmFiles)[key].push_back(path);
    return Error();
  });
}

Error Command::write() {
  std::unique_ptr<Destination> dst;
  if (usingStdOut()) {
    dst = std::make_unique<StreamDestination>(Stdout);
  } else {
    VORN_RETURN_IF_ERROR(refuseInputAsOutput());
    auto f = FileDestination::Create(out);
    if (!f) return f.error();
    dst = std::move(*f);
  }
  const unsigned workers = Workers > 0 ? unsigned(Workers) : unsigned(pool::Processors());
  BufferedWriter buffered(dst.get());
  std::unique_ptr<GzipWriter> gz;
  Error err;
  if (compress) {
    gz = std::make_unique<GzipWriter>(&buffered, workers);
    err = gz->Init();
  }
  if (!err) {
    pieceSink sink(gz ? static_cast<LineWriter*>(gz.get()) : &buffered, &progress(), Stderr, workers);
    writeFull(sink);
    err = sink.Finish();
  }
  // Finish the stream, flush the buffer, close the output, on every way
  // out; the first failure wins, and none goes unreported.
  if (gz) {
    Error e = gz->Finish();
    if (!err) err = e;
  }
  Error e = buffered.Flush();
  if (!err) err = e;
  e = dst->Close();
  if (!err) err = e;
  return err;
}

Error Command::refuseInputAsOutput() const {
  // Creating the output truncates it: refuse an output that is any file the
  // export reads (a TSM file, the tombstone file beside it, a WAL segment),
  // which would destroy that data before it is read. Files are compared by
  // identity, so another name or a hard link for the same file is refused
  // too.
  struct stat outStat {};
  if (::stat(out.c_str(), &outStat) != 0) return Error();
  auto same = [&](const std::string& p) {
    struct stat inStat {};
    return ::stat(p.c_str(), &inStat) == 0 && inStat.st_dev == outStat.st_dev && inStat.st_ino == outStat.st_ino;
  };
  for (const auto* files : {&tsmFiles, &walFiles}) {
    for (const auto& [key, paths] : *files) {
      for (const std::string& p : paths) {
        if (same(p) || (files == &tsmFiles && same(tsm1::tombstonePath(p)))) {
          return Errorf("output file {} is one of the files to export", out);
        }
      }
    }
  }
  return Error();
}

void Command::comment(pieceSink& sink, std::string text) const {
  if (!lponly) sink.Put(piece::Text(std::move(text)));
}

void Command::writeFull(pieceSink& sink) {
  comment(sink, fmt::format("# DOVIVE EXPORT: {} - {}\n", FormatRFC3339Local(startTime), FormatRFC3339Local(endTime)));
  if (!lponly) writeDDL(sink);
  writeDML(sink);
}

void Command::writeDDL(pieceSink& sink) {
  piece p = piece::Text("# DDL\n");
  for (const std::string& key : manifest) {
    const size_t sep = key.find('/');
    const std::string_view db = std::string_view(key).substr(0, sep);
    const std::string_view rp = std::string_view(key).substr(sep + 1);
    p.AddWrite(fmt::format("CREATE DATABASE {} WITH NAME {}\n", vornql::QuoteIdent({db}), vornql::QuoteIdent({rp})));
  }
  sink.Put(std::move(p));
}

void Command::writeDML(pieceSink& sink) {
  comment(sink, "# DML\n");
  for (const std::string& key : manifest) {
    if (sink.Stopped()) return;
    const size_t sep = key.find('/');
    comment(sink, fmt::format("# CONTEXT-DATABASE:{}\n# CONTEXT-RETENTION-POLICY:{}\n",
                              std::string_view(key).substr(0, sep), std::string_view(key).substr(sep + 1)));
    if (tsmFiles.contains(key)) {
      sink.Put(piece::Progress("writing out tsm file data for " + key + "..."));
      writeTsmFiles(sink, key);
      sink.Put(piece::Progress("complete.\n"));
    }
    if (walFiles.contains(key)) {
      sink.Put(piece::Progress("writing out wal file data for " + key + "..."));
      writeWALFiles(sink, key);
      sink.Put(piece::Progress("complete.\n"));
    }
  }
}

void Command::writeTsmFiles(pieceSink& sink, const std::string& key) {
  comment(sink, "# writing tsm data\n");
  std::vector<std::string>& paths = tsmFiles[key];
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    if (sink.Stopped()) return;
    exportTSMFile(sink, path);
  }
}

void Command::exportTSMFile(pieceSink& sink, const std::string& path) {
  auto f = tsm1::OSFile::Open(path);
  if (!f) {
    if (f.error().Is(file::ErrNotExist)) {
      sink.Put(piece::Diag("skipped missing file: " + path + "\n"));
    } else {
      sink.Put(piece::Failure(f.error()));
    }
    return;
  }
  auto opened = tsm1::NewTSMReader(std::move(*f));
  if (!opened) {
    // The file closes with *f.
    sink.Put(piece::Diag("unable to read " + path + ", skipping: " + opened.error().message() + "\n"));
    return;
  }
  std::shared_ptr<tsm1::TSMReader> r = std::move(*opened);

  // The keys are cut into ranges of about kPieceBlockBytes of blocks each,
  // formatted side by side; the reader is closed after the last range.
  int n = 0;
  const auto [min, max] = r->TimeRange();
  if (min <= endTime && max >= startTime) n = r->KeyCount();
  const int64_t pieces = std::max<int64_t>(1, r->Size() / int64_t(kPieceBlockBytes));
  const int per = int(std::max<int64_t>(1, (int64_t(n) + pieces - 1) / pieces));
  for (int from = 0; from < n; from += per) {
    const int to = std::min(n, from + per);
    sink.Submit([this, &sink, r, path, from, to, last = to == n] {
      piece p = exportKeys(sink.Recycled(), *r, path, from, to);
      if (last) p.close = r;
      return p;
    });
  }
  if (n == 0) {
    piece p;
    p.close = std::move(r);
    sink.Put(std::move(p));
  }
}

// The blocks of one key decoded into arrays, reused from key to key.
struct keyScratch {
  std::vector<tsm1::IndexEntry> entries;
  cursors::FloatArray f;
  cursors::IntegerArray i;
  cursors::UnsignedArray u;
  cursors::StringArray s;
  cursors::BooleanArray b;
};

namespace {

// A timestamp with its position in the block, for deleting ranges exactly
// as Exclude deletes them from a list of values.
struct positioned {
  int64_t t;
  int32_t pos;
  int64_t UnixNano() const { return t; }
};

}  // namespace

// The lines of keys [from, to): each key's blocks are decoded into arrays and
// formatted straight into the piece. A key with a block that does not read
// or decode that way is read again with ReadAll, whose error (or values)
// decide, so what is written is what writeValues of ReadAll writes.
piece Command::exportKeys(piece p, tsm1::TSMReader& r, const std::string& path, int from, int to) const {
  keyScratch k;
  std::string line;
  for (int i = from; i < to; ++i) {
    const auto [keyView, type] = r.Key(i, &k.entries);
    if (!HasLineBreak(keyView) && appendKey(&p, r, keyView, type, k, &line)) continue;
    const std::string key(keyView);
    auto values = r.ReadAll(key);
    if (!values) {
      p.diag += fmt::format("unable to read key {} in {}, skipping: {}\n", format::Quote(key), path,
                            values.error().message());
      continue;
    }
    if (Error err = writeValues(&p, path, key, *values)) {
      p.err = err;
      break;
    }
  }
  return p;
}

bool Command::appendKey(piece* p, tsm1::TSMReader& r, std::string_view key, uint8_t type, keyScratch& k,
                        std::string* prefix) const {
  const size_t mark = p->text.size(), markEnds = p->ends.size();
  const std::vector<tsm1::TimeRange> deleted = k.entries.empty() ? std::vector<tsm1::TimeRange>{} : r.TombstoneRange(key);
  const auto [series, field] = tsm1::SeriesAndFieldFromCompositeKey(key);
  prefix->assign(series);
  prefix->push_back(' ');
  prefix->append(escape::Bytes(field));
  prefix->push_back('=');

  // Appends the lines of one decoded block: the values its deletes leave
  // and the time bounds admit.
  auto lines = [&](const std::vector<int64_t>& ts, const auto& values, auto get) {
    const size_t n = ts.size();
    auto one = [&](size_t j) {
      const int64_t t = ts[j];
      if (t < startTime || t > endTime) return;
      p->text.append(*prefix);
      appendValue(&p->text, get(values[j]));
      appendTime(&p->text, t);
      p->ends.push_back(p->text.size());
    };
    if (deleted.empty()) {
      for (size_t j = 0; j < n; ++j) one(j);
      return;
    }
    std::vector<positioned> kept(n);
    for (size_t j = 0; j < n; ++j) kept[j] = {ts[j], int32_t(j)};
    for (const tsm1::TimeRange& t : deleted) tsm1::Exclude(kept, t.Min, t.Max);
    for (const positioned& x : kept) one(size_t(x.pos));
  };
  auto same = [](const auto& v) { return v; };
  for (const tsm1::IndexEntry& e : k.entries) {
    // A block that one range covers whole is skipped undecoded.
    bool covered = false;
    for (const tsm1::TimeRange& t : deleted) covered = covered || (t.Min <= e.MinTime && t.Max >= e.MaxTime);
    if (covered) continue;
    Error err;
    switch (type) {
      case tsm1::BlockFloat64:
        if (!(err = r.ReadFloatArrayBlockAt(e, &k.f))) lines(k.f.Timestamps, k.f.Values, same);
        break;
      case tsm1::BlockInteger:
        if (!(err = r.ReadIntegerArrayBlockAt(e, &k.i))) lines(k.i.Timestamps, k.i.Values, same);
        break;
      case tsm1::BlockUnsigned:
        if (!(err = r.ReadUnsignedArrayBlockAt(e, &k.u))) lines(k.u.Timestamps, k.u.Values, same);
        break;
      case tsm1::BlockBoolean:
        if (!(err = r.ReadBooleanArrayBlockAt(e, &k.b))) {
          lines(k.b.Timestamps, k.b.Values, [](bool v) { return v; });
        }
        break;
      case tsm1::BlockString:
        if (!(err = r.ReadStringArrayBlockAt(e, &k.s))) {
          lines(k.s.Timestamps, k.s.Values, [](const std::string& v) { return std::string_view(v); });
        }
        break;
      default:
        err = NewError("unknown block type");
    }
    if (err) {
      p->text.resize(mark);
      p->ends.resize(markEnds);
      return false;
    }
  }
  return true;
}

void Command::writeWALFiles(pieceSink& sink, const std::string& key) {
  comment(sink, "# writing wal data\n");
  std::vector<std::string>& paths = walFiles[key];
  std::sort(paths.begin(), paths.end());
  // The key's once-only warning; it lives as long as the command, as the
  // segments' pieces are written after this returns.
  auto [it, fresh] = warned_.try_emplace(key, false);
  for (const std::string& path : paths) {
    if (sink.Stopped()) return;
    sink.Submit([this, path, key = &it->first, warned = &it->second] {
      piece p = exportWALFile(path);
      p.warnKey = key;
      p.warned = warned;
      return p;
    });
  }
}

piece Command::exportWALFile(const std::string& path) const {
  piece p;
  auto f = tsm1::SegmentFile::Open(path, O_RDONLY);
  if (!f) {
    if (f.error().Is(file::ErrNotExist)) {
      p.diag = "skipped missing file: " + path + "\n";
    } else {
      p.err = f.error();
    }
    return p;
  }
  tsm1::WALSegmentReader r(std::move(*f));
  Error err;
  while (!err && r.Next()) {
    auto entry = r.Read();
    if (!entry) {
      p.diag = fmt::format("file {} corrupt at position {}: {}\n", path, r.Count(), entry.error().message());
      break;
    }
    if (auto* w = dynamic_cast<tsm1::WriteWALEntry*>(*entry)) {
      for (const auto& [k, values] : w->Values) {
        err = writeValues(&p, path, k, values);
        if (err) break;
      }
    } else {
      // A delete or delete-range entry: the data it removed may still be in
      // the TSM files or earlier segments, and comes back on replay.
      p.deletes = true;
    }
  }
  Error closed = r.Close();
  p.err = err ? err : closed;
  return p;
}

Error Command::writeValues(piece* p, const std::string& path, std::string_view tsmKey,
                           const std::vector<tsm1::Value>& values) const {
  const auto [series, field] = tsm1::SeriesAndFieldFromCompositeKey(tsmKey);
  std::string line(series);
  line.push_back(' ');
  line.append(escape::Bytes(field));
  line.push_back('=');
  const size_t prefix = line.size();
  // A line break in a key would split its point line in two, and the second
  // half would read as a different point. Such a key fails once a value of
  // it is to be written.
  const bool line_break = HasLineBreak(tsmKey);
  for (const tsm1::Value& v : values) {
    const int64_t t = v.UnixNano();
    if (t < startTime || t > endTime) continue;
    if (line_break) {
      return Errorf("{}: key {} holds a line break and cannot be written as line protocol", path,
                    format::AsQuoted{tsmKey});
    }
    line.resize(prefix);
    AppendPointLine(&line, v);
    p->AddWrite(line);
  }
  return Error();
}

}  // namespace vorn::exporter
