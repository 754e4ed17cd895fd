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
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/output.h"
#include "models/points.h"
#include "pkg/file/file.h"
#include "pkg/escape/escape.h"
#include "pkg/file/walk.h"
#include "pkg/flagset/flagset.h"
#include "pkg/format/format.h"
#include "pkg/timeutil/instant.h"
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

void AppendPointLine(std::string* line, const tsm1::Value& v) {
  if (auto* f = v.As<tsm1::FloatValue>()) {
    line->append(format::FormatFloat(f->value));
  } else if (auto* i = v.As<tsm1::IntegerValue>()) {
    char buf[24];
    line->append(buf, std::to_chars(buf, buf + sizeof buf, i->value).ptr);
    line->push_back('i');
  } else if (auto* u = v.As<tsm1::UnsignedValue>()) {
    char buf[24];
    line->append(buf, std::to_chars(buf, buf + sizeof buf, u->value).ptr);
    line->push_back('u');
  } else if (auto* b = v.As<tsm1::BooleanValue>()) {
    line->append(b->value ? "true" : "false");
  } else if (auto* s = v.As<tsm1::StringValue>()) {
    line->push_back('"');
    line->append(models::EscapeStringField(s->value));
    line->push_back('"');
  }
  char buf[24];
  line->push_back(' ');
  line->append(buf, std::to_chars(buf, buf + sizeof buf, v.UnixNano()).ptr);
  line->push_back('\n');
}

namespace {

// ---- Output chain ---------------------------------------------------------------

// The comment lines of -lponly.
class Discard final : public LineWriter {
 public:
  Error Write(std::string_view) override { return Error(); }
};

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
// no file name, no comment, a zero modification time, operating system 255.
class GzipWriter final : public LineWriter {
 public:
  explicit GzipWriter(LineWriter* next) : next_(next) {}
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() {
    if (init_) deflateEnd(&zs_);
  }

  Error Init() {
    // Window bits 15 + 16 ask for a gzip wrapper instead of a zlib one.
    if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return NewError("gzip: cannot initialise the compressor");
    }
    init_ = true;
    header_.os = 255;
    if (deflateSetHeader(&zs_, &header_) != Z_OK) return NewError("gzip: cannot set the header");
    return Error();
  }

  // Lines are gathered into pending_ and compressed in larger pieces, as
  // one deflate call per short line costs more than the compression.
  Error Write(std::string_view b) override {
    if (err_) return err_;
    if (pending_.size() + b.size() > kPendingSize) {
      if (!pending_.empty()) VORN_RETURN_IF_ERROR(Deflate(pending_, Z_NO_FLUSH));
      pending_.clear();
      if (b.size() >= kPendingSize) return Deflate(b, Z_NO_FLUSH);
    }
    pending_.append(b);
    return Error();
  }

  // Ends the member: the rest of the compressed data and the trailer.
  Error Finish() {
    if (err_) return err_;
    Error e = Deflate(pending_, Z_FINISH);
    pending_.clear();
    return e;
  }

 private:
  static constexpr size_t kPendingSize = 64 * 1024;

  Error Deflate(std::string_view b, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data()));
    zs_.avail_in = static_cast<uInt>(b.size());
    return err_ = Run(flush);
  }

  Error Run(int flush) {
    for (;;) {
      zs_.next_out = out_;
      zs_.avail_out = sizeof out_;
      const int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return NewError("gzip: compressor state damaged");
      const size_t have = sizeof out_ - zs_.avail_out;
      if (have > 0) VORN_RETURN_IF_ERROR(next_->Write(std::string_view(reinterpret_cast<char*>(out_), have)));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) return Error();
    }
  }

  LineWriter* next_;
  z_stream zs_{};
  gz_header header_{};
  bool init_ = false;
  std::string pending_;
  Bytef out_[64 * 1024];
  Error err_;
};

// ---- Paths ----------------------------------------------------------------------

std::string_view Base(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of the last element, from its last dot; empty without one.
std::string_view Ext(std::string_view path) {
  const std::string_view base = Base(path);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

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
      if (Ext(path) != ".wal" || !Base(path).starts_with(tsm1::WALFilePrefix)) return Error();
    } else if (Ext(path) != ".tsm") {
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
  BufferedWriter buffered(dst.get());
  std::unique_ptr<GzipWriter> gz;
  Error err;
  if (compress) {
    gz = std::make_unique<GzipWriter>(&buffered);
    err = gz->Init();
  }
  if (!err) {
    LineWriter& data = gz ? static_cast<LineWriter&>(*gz) : buffered;
    Discard discard;
    err = writeFull(lponly ? static_cast<LineWriter&>(discard) : data, data);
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

Error Command::writeFull(LineWriter& comments, LineWriter& data) {
  VORN_RETURN_IF_ERROR(comments.Write(fmt::format("# DOVIVE EXPORT: {} - {}\n", FormatRFC3339Local(startTime),
                                                  FormatRFC3339Local(endTime))));
  if (!lponly) VORN_RETURN_IF_ERROR(writeDDL(data));
  return writeDML(comments, data);
}

Error Command::writeDDL(LineWriter& data) {
  VORN_RETURN_IF_ERROR(data.Write("# DDL\n"));
  for (const std::string& key : manifest) {
    const size_t sep = key.find('/');
    const std::string_view db = std::string_view(key).substr(0, sep);
    const std::string_view rp = std::string_view(key).substr(sep + 1);
    VORN_RETURN_IF_ERROR(data.Write(
        fmt::format("CREATE DATABASE {} WITH NAME {}\n", vornql::QuoteIdent({db}), vornql::QuoteIdent({rp}))));
  }
  return Error();
}

Error Command::writeDML(LineWriter& comments, LineWriter& data) {
  VORN_RETURN_IF_ERROR(comments.Write("# DML\n"));
  for (const std::string& key : manifest) {
    const size_t sep = key.find('/');
    VORN_RETURN_IF_ERROR(comments.Write(fmt::format("# CONTEXT-DATABASE:{}\n# CONTEXT-RETENTION-POLICY:{}\n",
                                                    std::string_view(key).substr(0, sep),
                                                    std::string_view(key).substr(sep + 1))));
    if (tsmFiles.contains(key)) {
      progress() << "writing out tsm file data for " << key << "..." << std::flush;
      VORN_RETURN_IF_ERROR(writeTsmFiles(comments, data, key));
      progress() << "complete." << std::endl;
    }
    if (walFiles.contains(key)) {
      progress() << "writing out wal file data for " << key << "..." << std::flush;
      VORN_RETURN_IF_ERROR(writeWALFiles(comments, data, key));
      progress() << "complete." << std::endl;
    }
  }
  return Error();
}

Error Command::writeTsmFiles(LineWriter& comments, LineWriter& data, const std::string& key) {
  VORN_RETURN_IF_ERROR(comments.Write("# writing tsm data\n"));
  std::vector<std::string>& paths = tsmFiles[key];
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) VORN_RETURN_IF_ERROR(exportTSMFile(data, path));
  return Error();
}

Error Command::exportTSMFile(LineWriter& data, const std::string& path) {
  auto f = tsm1::OSFile::Open(path);
  if (!f) {
    if (f.error().Is(file::ErrNotExist)) {
      *Stderr << "skipped missing file: " << path << '\n';
      return Error();
    }
    return f.error();
  }
  auto opened = tsm1::NewTSMReader(std::move(*f));
  if (!opened) {
    *Stderr << "unable to read " << path << ", skipping: " << opened.error().message() << '\n';
    return Error();  // the file closes with *f
  }
  std::unique_ptr<tsm1::TSMReader> r = std::move(*opened);

  Error err;
  const auto [min, max] = r->TimeRange();
  if (min <= endTime && max >= startTime) {
    const int n = r->KeyCount();
    for (int i = 0; i < n && !err; ++i) {
      const std::string key(r->KeyAt(i).first);
      auto values = r->ReadAll(key);
      if (!values) {
        *Stderr << "unable to read key " << format::Quote(key) << " in " << path
                << ", skipping: " << values.error().message() << '\n';
        continue;
      }
      err = writeValues(data, path, key, *values);
    }
  }
  Error closed = r->Close();
  return err ? err : closed;
}

Error Command::writeWALFiles(LineWriter& comments, LineWriter& data, const std::string& key) {
  VORN_RETURN_IF_ERROR(comments.Write("# writing wal data\n"));
  std::vector<std::string>& paths = walFiles[key];
  std::sort(paths.begin(), paths.end());
  bool warned = false;
  for (const std::string& path : paths) VORN_RETURN_IF_ERROR(exportWALFile(data, path, key, &warned));
  return Error();
}

Error Command::exportWALFile(LineWriter& data, const std::string& path, const std::string& key, bool* warned) {
  auto f = tsm1::SegmentFile::Open(path, O_RDONLY);
  if (!f) {
    if (f.error().Is(file::ErrNotExist)) {
      *Stderr << "skipped missing file: " << path << '\n';
      return Error();
    }
    return f.error();
  }
  tsm1::WALSegmentReader r(std::move(*f));
  Error err;
  while (!err && r.Next()) {
    auto entry = r.Read();
    if (!entry) {
      *Stderr << "file " << path << " corrupt at position " << r.Count() << ": " << entry.error().message()
              << '\n';
      break;
    }
    if (auto* w = dynamic_cast<tsm1::WriteWALEntry*>(*entry)) {
      for (const auto& [k, values] : w->Values) {
        err = writeValues(data, path, k, values);
        if (err) break;
      }
    } else if (!*warned) {
      // A delete or delete-range entry: the data it removed may still be in
      // the TSM files or earlier segments, and comes back on replay.
      *warned = true;
      *Stderr << "WARNING: detected deletes in wal file.\nSome series for " << format::Quote(key)
              << " may be brought back by replaying this data.\nTo resolve, you can either let the shard "
                 "snapshot prior to exporting the data\nor manually editing the exported file.\n\t\t\t\n";
    }
  }
  Error closed = r.Close();
  return err ? err : closed;
}

Error Command::writeValues(LineWriter& data, const std::string& path, std::string_view tsmKey,
                           const std::vector<tsm1::Value>& values) {
  const auto [series, field] = tsm1::SeriesAndFieldFromCompositeKey(tsmKey);
  line_.assign(series);
  line_.push_back(' ');
  line_.append(escape::Bytes(field));
  line_.push_back('=');
  const size_t prefix = line_.size();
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
    line_.resize(prefix);
    AppendPointLine(&line_, v);
    VORN_RETURN_IF_ERROR(data.Write(line_));
  }
  return Error();
}

}  // namespace vorn::exporter
