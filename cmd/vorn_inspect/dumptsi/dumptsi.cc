#include "cmd/vorn_inspect/dumptsi/dumptsi.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <iostream>
#include <ostream>
#include <span>
#include <sstream>

#include <fmt/format.h>

#include "logger/logger.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "pkg/flagset/flagset.h"
#include "pkg/format/format.h"
#include "pkg/ordered/ordered.h"
#include "pkg/pool/task.h"
#include "pkg/tabwriter/tabwriter.h"
#include "tsdb/series_key.h"

namespace vorn::dumptsi {

namespace {

// The column writer of every listing and summary.
struct columns : tabwriter::Writer {
  explicit columns(std::ostream* out) : tabwriter::Writer(out, 8, 8, 1, '\t', 0) {}
};

const char* deletedMark(bool deleted) { return deleted ? "(deleted)" : ""; }

bool admits(const vornql::RegexPtr& re, std::string_view s) { return re == nullptr || vornql::MatchString(*re, s); }

}  // namespace

void Command::printUsage() const {
  *Stdout << R"(Dumps low-level details about tsi1 files.

Usage: vorn_inspect dumptsi [flags] path...

    -series
            Dump raw series data
    -measurements
            Dump raw measurement data
    -tag-keys
            Dump raw tag keys
    -tag-values
            Dump raw tag values
    -tag-value-series
            Dump raw series for each tag value
    -measurement-filter REGEXP
            Filters data by measurement regular expression
    -series-file PATH
            Path to the "_series" directory under the database data directory.
            Required.
    -tag-key-filter REGEXP
            Filters data by tag key regular expression
    -tag-value-filter REGEXP
            Filters data by tag value regular expression

One or more paths are required. Path must specify either a TSI index directory
or it should specify one or more .tsi/.tsl files. If no flags are specified
then summary stats are provided for each file.
)";
}

Error Command::Run(const std::vector<std::string>& args) {
  flagset::FlagSet fs("dumptsi", flagset::ErrorHandling::ExitOnError);
  fs.SetOutput(Stdout);
  fs.Usage = [this] { printUsage(); };
  std::string measurementFilterText, tagKeyFilterText, tagValueFilterText;
  fs.StringVar(&seriesFilePath, "series-file", "", "Path to series file");
  fs.BoolVar(&showSeries, "series", false, "Show raw series data");
  fs.BoolVar(&showMeasurements, "measurements", false, "Show raw measurement data");
  fs.BoolVar(&showTagKeys, "tag-keys", false, "Show raw tag key data");
  fs.BoolVar(&showTagValues, "tag-values", false, "Show raw tag value data");
  fs.BoolVar(&showTagValueSeries, "tag-value-series", false, "Show raw series data for each value");
  fs.StringVar(&measurementFilterText, "measurement-filter", "", "Regex measurement filter");
  fs.StringVar(&tagKeyFilterText, "tag-key-filter", "", "Regex tag key filter");
  fs.StringVar(&tagValueFilterText, "tag-value-filter", "", "Regex tag value filter");
  VORN_RETURN_IF_ERROR(fs.Parse(args));

  for (auto [text, re] :
       {std::pair{&measurementFilterText, &measurementFilter}, std::pair{&tagKeyFilterText, &tagKeyFilter},
        std::pair{&tagValueFilterText, &tagValueFilter}}) {
    if (text->empty()) continue;
    auto compiled = vornql::CompileRegex(*text);
    if (!compiled) return compiled.error();
    *re = std::move(*compiled);
  }

  if (seriesFilePath.empty()) return Errorf("series file path required");

  paths = fs.Args();
  if (paths.empty()) {
    *Stdout << "at least one path required\n\n";
    printUsage();
    return Error();
  }

  if (showTagValueSeries) showTagValues = true;
  if (showTagValues) showTagKeys = true;
  if (showTagKeys) showMeasurements = true;
  return run();
}

// What readFileSet opened: an index, or the loose files as one retained
// set.
struct Command::opened {
  std::unique_ptr<tsi1::Index> index;
  std::shared_ptr<tsi1::FileSet> fs;
};

Error Command::run() {
  tsdb::SeriesFile sfile(seriesFilePath);
  logger::StreamOutput logOut(Stderr, Stderr == &std::cerr ? 2 : -1);
  sfile.Logger = logger::New(logOut);
  sfile.WithReadOnly();
  sfile.WithOpenConcurrency(int(workers()));
  VORN_RETURN_IF_ERROR(sfile.Open());
  struct SeriesFileCloser {
    tsdb::SeriesFile* f;
    ~SeriesFileCloser() { (void)f->Close(); }
  } closeSeriesFile{&sfile};

  auto got = readFileSet(&sfile);
  if (!got) return got.error();
  if (got->index) return printIndex(sfile, got->index.get());
  std::shared_ptr<tsi1::FileSet> fs = std::move(got->fs);
  // Releases the references before any file is closed, so that the closes
  // do not wait on this command.
  struct FileSetCloser {
    tsi1::FileSet* fs;
    ~FileSetCloser() {
      fs->Release();
      (void)fs->Close();
    }
  } closeFileSet{fs.get()};

  VORN_RETURN_IF_ERROR(printSeries(sfile));
  return printFileSet(sfile, *fs);
}

Error Command::printIndex(const tsdb::SeriesFile& sfile, tsi1::Index* index) const {
  struct IndexCloser {
    tsi1::Index* index;
    ~IndexCloser() { (void)index->Close(); }
  } closeIndex{index};
  VORN_RETURN_IF_ERROR(printSeries(sfile));
  for (uint64_t i = 0; i < index->PartitionN; ++i) {
    auto fs = index->PartitionAt(i)->RetainFileSet();
    if (!fs) return fs.error();
    Error err = printFileSet(sfile, **fs);
    (*fs)->Release();
    VORN_RETURN_IF_ERROR(err);
  }
  return Error();
}

Error Command::printFileSet(const tsdb::SeriesFile& sfile, const tsi1::FileSet& fs) const {
  if (showSeries || showMeasurements) return printMeasurements(sfile, fs);
  return printFileSummaries(fs);
}

Result<Command::opened> Command::readFileSet(tsdb::SeriesFile* sfile) const {
  if (paths.size() == 1) {
    struct stat st {};
    if (::stat(paths[0].c_str(), &st) != 0) return Fail(file::PathError("stat", paths[0], errno));
    const std::string_view ext = file::Ext(paths[0]);
    // A directory named as a file of the index is no index directory.
    if (S_ISDIR(st.st_mode) && (ext == tsi1::IndexFileExt || ext == tsi1::LogFileExt)) {
      return Fail(file::CheckRegular(paths[0]));
    }
    if (S_ISDIR(st.st_mode)) {
      auto isIndex = tsi1::IsIndexDir(paths[0]);
      if (!isIndex) return Fail(isIndex.error());
      if (!*isIndex) return Failf("Not an index directory: {}", format::Quote(paths[0]));
      // Read-only with compactions off: opening changes nothing on disk.
      auto index =
          tsi1::NewIndex(sfile, "", {tsi1::WithPath(paths[0]), tsi1::DisableCompactions(), tsi1::WithReadOnly()});
      if (Error err = index->Open()) {
        (void)index->Close();
        return Fail(err);
      }
      return opened{std::move(index), nullptr};
    }
  }

  tsi1::Files files;
  auto closeAll = [&files] {
    for (const auto& f : files) (void)f->Close();
  };
  for (const std::string& path : paths) {
    const std::string_view ext = file::Ext(path);
    if (ext == tsi1::IndexFileExt) {
      auto f = tsi1::NewIndexFile(sfile);
      f->SetPath(path);
      if (Error err = f->Open()) {
        closeAll();
        return Fail(err);
      }
      files.push_back(std::move(f));
    } else if (ext == tsi1::LogFileExt) {
      auto f = std::make_shared<tsi1::LogFile>(sfile, path);
      if (Error err = f->OpenReadOnly()) {
        closeAll();
        return Fail(err);
      }
      files.push_back(std::move(f));
    } else {
      closeAll();
      return Failf("unexpected file extension: {}", ext);
    }
  }
  auto fs = tsi1::NewFileSet(nullptr, sfile, std::move(files));
  fs->Retain();
  return opened{nullptr, std::move(fs)};
}

// ---- Listings ----------------------------------------------------------------

bool Command::matchSeries(std::string_view name, const models::Tags& tags) const {
  if (!admits(measurementFilter, name)) return false;
  if (tagKeyFilter == nullptr && tagValueFilter == nullptr) return true;
  for (const models::Tag& t : tags) {
    if (admits(tagKeyFilter, t.Key.view()) && admits(tagValueFilter, t.Value.view())) return true;
  }
  return false;
}

unsigned Command::workers() const {
  const unsigned processors = unsigned(pool::Processors());
  return Workers > 0 ? std::min(unsigned(Workers), processors) : processors;
}

namespace {

// Series IDs formatted by one task of the series listing.
constexpr size_t kSeriesPerPiece = 4096;
// Tag values rendered by one task of the nested listing.
constexpr size_t kValuesPerPiece = 256;

// Calls fn(name, tags, id) when the series file still holds the key of id.
template <typename Fn>
Error withSeries(const tsdb::SeriesFile& sfile, uint64_t id, Fn&& fn) {
  std::string_view key = sfile.SeriesKey(id);
  if (key.empty()) return Error();
  auto parsed = tsdb::ParseSeriesKey(key);
  if (!parsed) return Wrapf(parsed.error(), "series {} in {}", id, sfile.Path());
  return fn(parsed->first, parsed->second, id);
}

// The text written so far, taken out of the stream.
std::string take(std::ostringstream& text) {
  std::string s = std::move(text).str();
  text.str({});
  return s;
}

}  // namespace

// Text that reaches Stdout in the order it is handed over, in pieces that
// the calling thread has ready or that worker threads render side by side.
// A piece whose rendering failed ends the output after its text: what is
// handed over later is dropped, and Finish returns the failure. With one
// worker each piece is rendered and written as it is handed over. At most
// two pieces per worker are held at once. Used by the calling thread only;
// what a rendering reads must be safe to read from several threads and
// stay valid until Finish.
class Command::orderedOutput {
 public:
  orderedOutput(std::ostream* out, unsigned workers)
      : out_(out), pieces_(workers, 2 * size_t(workers), [this](piece& p) { write(p); }) {}

  void Text(std::string text) {
    pieces_.Submit([t = std::move(text)]() mutable { return piece{std::move(t), Error()}; });
  }
  // render writes its text to the stream it is given, up to its failure.
  void Render(std::function<Error(std::ostream&)> render) {
    pieces_.Submit([render = std::move(render)] {
      std::ostringstream text;
      Error err = render(text);
      return piece{std::move(text).str(), std::move(err)};
    });
  }
  // A failure of the calling thread: it ends the output after the pieces
  // handed over before it.
  void Fail(Error err) {
    pieces_.Submit([e = std::move(err)]() mutable { return piece{std::string(), std::move(e)}; });
  }
  // A piece written out failed, or the output could not be written.
  bool Failed() const { return bool(err_); }
  Error Finish() {
    pieces_.Finish();
    return err_;
  }

 private:
  struct piece {
    std::string text;
    Error err;
  };
  void write(piece& p) {
    if (err_) return;
    out_->write(p.text.data(), std::streamsize(p.text.size()));
    err_ = out_->fail() ? tabwriter::ErrWriteOutput : std::move(p.err);
  }

  std::ostream* out_;
  Error err_;
  ordered::Pipeline<piece> pieces_;  // last: its workers stop before the rest goes
};

Error Command::printSeries(const tsdb::SeriesFile& sfile) const {
  if (!showSeries) return Error();
  auto ids = sfile.SeriesIDs();
  if (!ids) return ids.error();

  // The lines are formatted in pieces side by side and go to one column
  // writer in order, which aligns the whole listing at its one flush; a
  // failure leaves the listing unwritten.
  columns tw(Stdout);
  VORN_RETURN_IF_ERROR(tw.Write("Series\t\n"));
  struct piece {
    std::string text;
    Error err;
  };
  Error failed;
  {
    ordered::Pipeline<piece> pieces(workers(), 2 * size_t(workers()), [&](piece& p) {
      if (failed) return;
      failed = p.err ? std::move(p.err) : tw.Write(p.text);
    });
    const std::span<const uint64_t> all = *ids;
    for (size_t at = 0; at < all.size() && !failed; at += kSeriesPerPiece) {
      pieces.Submit([this, &sfile, part = all.subspan(at, std::min(kSeriesPerPiece, all.size() - at))] {
        piece p;
        for (uint64_t id : part) {
          p.err = withSeries(sfile, id, [&](std::string_view name, const models::Tags& tags, uint64_t) {
            if (!matchSeries(name, tags)) return Error();
            fmt::format_to(std::back_inserter(p.text), "{}{}\t{}\n", name, tags.AppendHashKey(""),
                           deletedMark(sfile.IsDeleted(id)));
            return Error();
          });
          if (p.err) break;
        }
        return p;
      });
    }
  }
  VORN_RETURN_IF_ERROR(failed);
  VORN_RETURN_IF_ERROR(tw.Flush());
  *Stdout << "\n\n";
  return Error();
}

Error Command::printMeasurements(const tsdb::SeriesFile& sfile, const tsi1::FileSet& fs) const {
  if (!showMeasurements) return Error();
  orderedOutput out(Stdout, workers());
  std::ostringstream text;
  columns tw(&text);
  // The heading reaches the output with the first measurement's line.
  VORN_RETURN_IF_ERROR(tw.Write("Measurement\t\n"));
  if (auto itr = fs.MeasurementIterator()) {
    while (const tsi1::MeasurementElem* e = out.Failed() ? nullptr : itr->Next()) {
      if (!admits(measurementFilter, e->Name())) continue;
      VORN_RETURN_IF_ERROR(tw.Print("{}\t{}\n", e->Name(), deletedMark(e->Deleted())));
      VORN_RETURN_IF_ERROR(tw.Flush());
      out.Text(take(text));
      printTagKeys(sfile, fs, e->Name(), out);
    }
    if (Error err = itr->Err()) {
      out.Fail(std::move(err));
      return out.Finish();
    }
  }
  out.Text("\n\n");
  return out.Finish();
}

void Command::printTagKeys(const tsdb::SeriesFile& sfile, const tsi1::FileSet& fs, std::string_view name,
                           orderedOutput& out) const {
  if (!showTagKeys) return;
  std::ostringstream text;
  columns tw(&text);
  if (auto itr = fs.TagKeyIterator(name)) {
    while (const tsi1::TagKeyElem* e = out.Failed() ? nullptr : itr->Next()) {
      if (!admits(tagKeyFilter, e->Key())) continue;
      (void)tw.Print("    {}\t{}\n", e->Key(), deletedMark(e->Deleted()));
      (void)tw.Flush();
      out.Text(take(text));
      printTagValues(sfile, fs, name, e->Key(), out);
    }
    if (Error err = itr->Err()) return out.Fail(std::move(err));
  }
  out.Text("\n");
}

void Command::printTagValues(const tsdb::SeriesFile& sfile, const tsi1::FileSet& fs, std::string_view name,
                             std::string_view key, orderedOutput& out) const {
  if (!showTagValues) return;
  // The values go out in pieces, each rendered with its series by a worker.
  struct values {
    std::string name, key;
    std::vector<std::pair<std::string, bool>> list;
  };
  values next{std::string(name), std::string(key), {}};
  auto handOver = [&] {
    if (next.list.empty()) return;
    out.Render([this, &sfile, &fs, v = std::move(next)](std::ostream& text) {
      // One column writer serves every line of the piece: each line is
      // flushed on its own, which leaves the writer as it was made.
      columns tw(&text);
      for (const auto& [value, deleted] : v.list) {
        VORN_RETURN_IF_ERROR(printTagValue(sfile, fs, v.name, v.key, value, deleted, tw, text));
      }
      return Error();
    });
    next = values{std::string(name), std::string(key), {}};
  };
  if (auto itr = fs.TagValueIterator(name, key)) {
    while (const tsi1::TagValueElem* e = out.Failed() ? nullptr : itr->Next()) {
      if (!admits(tagValueFilter, e->Value())) continue;
      next.list.emplace_back(e->Value(), e->Deleted());
      if (next.list.size() == kValuesPerPiece) handOver();
    }
    if (Error err = itr->Err()) {
      // The values before the damaged one are printed, then the failure.
      handOver();
      return out.Fail(std::move(err));
    }
  }
  handOver();
  out.Text("\n");
}

Error Command::printTagValue(const tsdb::SeriesFile& sfile, const tsi1::FileSet& fs, std::string_view name,
                             std::string_view key, std::string_view value, bool deleted, tabwriter::Writer& tw,
                             std::ostream& out) const {
  VORN_RETURN_IF_ERROR(tw.Print("        {}\t{}\n", value, deletedMark(deleted)));
  VORN_RETURN_IF_ERROR(tw.Flush());
  return printTagValueSeries(sfile, fs, name, key, value, tw, out);
}

Error Command::printTagValueSeries(const tsdb::SeriesFile& sfile, const tsi1::FileSet& fs, std::string_view name,
                                   std::string_view key, std::string_view value, tabwriter::Writer& tw,
                                   std::ostream& out) const {
  if (!showTagValueSeries) return Error();
  auto itr = fs.TagValueSeriesIDIterator(name, key, value);
  if (!itr) return itr.error();
  while (*itr != nullptr) {
    auto e = (*itr)->Next();
    if (!e) return e.error();
    if (e->SeriesID == 0) break;
    VORN_RETURN_IF_ERROR(withSeries(sfile, e->SeriesID, [&](std::string_view n, const models::Tags& tags, uint64_t) {
      if (!matchSeries(n, tags)) return Error();
      VORN_RETURN_IF_ERROR(tw.Print("            {}{}\n", n, tags.AppendHashKey("")));
      return tw.Flush();
    }));
  }
  out << "\n";
  return Error();
}

// ---- Summaries ---------------------------------------------------------------

Error Command::printFileSummaries(const tsi1::FileSet& fs) const {
  for (const auto& f : fs.Files()) {
    if (const auto* log = dynamic_cast<const tsi1::LogFile*>(f.get())) {
      VORN_RETURN_IF_ERROR(printLogFileSummary(*log));
    } else if (const auto* index = dynamic_cast<const tsi1::IndexFile*>(f.get())) {
      VORN_RETURN_IF_ERROR(printIndexFileSummary(*index));
    } else {
      Panic("dumptsi: a file set holds a file that is neither a log file nor an index file");
    }
    *Stdout << "\n";
  }
  return Error();
}

Error Command::printLogFileSummary(const tsi1::LogFile& f) const {
  *Stdout << fmt::format("[LOG FILE] {}\n", file::Base(f.Path()));
  columns tw(Stdout);
  VORN_RETURN_IF_ERROR(tw.Print("Series:\t{}\n", f.SeriesN()));
  VORN_RETURN_IF_ERROR(tw.Print("Measurements:\t{}\n", f.MeasurementN()));
  VORN_RETURN_IF_ERROR(tw.Print("Tag Keys:\t{}\n", f.TagKeyN()));
  VORN_RETURN_IF_ERROR(tw.Print("Tag Values:\t{}\n", f.TagValueN()));
  return tw.Flush();
}

Error Command::printIndexFileSummary(const tsi1::IndexFile& f) const {
  *Stdout << fmt::format("[INDEX FILE] {}\n", file::Base(f.Path()));
  auto c = CountIndexFile(f);
  if (!c) return c.error();
  auto perSeries = [](uint64_t size, uint64_t n) { return format::FormatFixed(double(size) / double(n), 1); };
  columns tw(Stdout);
  VORN_RETURN_IF_ERROR(tw.Print("Measurements:\t{}\n", c->measurements));
  VORN_RETURN_IF_ERROR(
      tw.Print("  Series data size:\t{} ({})\n", c->measurementSeriesSize, formatSize(c->measurementSeriesSize)));
  VORN_RETURN_IF_ERROR(
      tw.Print("  Bytes per series:\t{}b\n", perSeries(c->measurementSeriesSize, c->measurementSeries)));
  VORN_RETURN_IF_ERROR(tw.Print("Tag Keys:\t{}\n", c->tagKeys));
  VORN_RETURN_IF_ERROR(tw.Print("Tag Values:\t{}\n", c->tagValues));
  VORN_RETURN_IF_ERROR(tw.Print("  Series:\t{}\n", c->valueSeries));
  VORN_RETURN_IF_ERROR(tw.Print("  Series data size:\t{} ({})\n", c->valueSeriesSize, formatSize(c->valueSeriesSize)));
  VORN_RETURN_IF_ERROR(tw.Print("  Bytes per series:\t{}b\n", perSeries(c->valueSeriesSize, c->valueSeries)));
  return tw.Flush();
}

std::string formatSize(uint64_t v) {
  static constexpr std::pair<const char*, uint64_t> units[] = {
      {"b", 1}, {"kb", 1ull << 10}, {"mb", 1ull << 20}, {"gb", 1ull << 30}, {"tb", 1ull << 40}};
  auto unit = units[std::size(units) - 1];
  for (const auto& u : units) {
    if (u.second * 1024 > v) {
      unit = u;
      break;
    }
  }
  return format::FormatFixed(double(v) / double(unit.second), 1) + unit.first;
}

}  // namespace vorn::dumptsi
