/*
 * Adds up TSM file sizes per shard and, with -detailed, block sizes per measurement, then writes
 * one JSON document. Command::Run walks the tree once for ShardSizes, using only file system
 * sizes, and a second time for MeasurementSizes, opening each file to read its index. The first
 * walk's file count is the total shown in the second walk's progress line. Skipped files, progress
 * and timing go to Stderr, which keeps them out of the JSON on Stdout. The document is built in
 * memory and written at the end, so a failed walk leaves no partial JSON.
 */
#include "cmd/vorn_inspect/reportdisk/reportdisk.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "models/points.h"
#include "pkg/flagset/flagset.h"
#include "pkg/format/format.h"
#include "pkg/format/json.h"
#include "pkg/reporthelper/reporthelper.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/engine/tsm1/reader.h"

namespace vorn::reportdisk {

namespace {

// The size of the file at path, from the file system.
Result<int64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Reads errno at once, before another call can change it.
    std::string reason = std::strerror(errno);
    // Turns "No such file or directory" into "no such file or directory" to fit mid-sentence. The
    // cast is needed because tolower is undefined for negative char values.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Fail(Errorf("stat {}: {}", path, reason));
  }
  return static_cast<int64_t>(st.st_size);
}

void PrintSkipping(std::ostream* w, const std::string& path, const Error& err) {
  *w << fmt::format("error: {}: {}. Skipping.\n", path, err.message());
}

}  // namespace

void ShardSizes::AddTsmFileWithSize(const std::string& db, const std::string& rp, const std::string& id,
                                    int64_t size) {
  auto& shardsOfRP = m[db][rp];
  // Inserts an empty entry only for a shard not seen before under this db and rp, so the shard
  // count rises once per shard. Files of 100 and 50 bytes in one shard give 1 shard, 2 files and
  // 150 bytes.
  auto [it, isNew] = shardsOfRP.try_emplace(id);
  if (isNew) ++shards;
  it->second.size += size;
  it->second.files += 1;
  totalSize += size;
  files += 1;
}

// Goes through the maps from the outside in, so entries of one db and rp arrive together. The
// references passed to fn point into the maps and are not copies.
void ShardSizes::ForEach(
    const std::function<void(const std::string&, const std::string&, const std::string&, const ShardDetails&)>& fn)
    const {
  for (const auto& [db, rps] : m) {
    for (const auto& [rp, ids] : rps) {
      for (const auto& [id, d] : ids) fn(db, rp, id, d);
    }
  }
}

void MeasurementSizes::AddSize(const std::string& db, const std::string& rp, std::string_view measurement,
                               int64_t size) {
  auto& byName = m[db][rp];
  auto it = byName.find(measurement);
  // The name is copied into a string only on first sight, which also lets it outlive the reader
  // that the view may point into.
  if (it == byName.end()) it = byName.emplace(std::string(measurement), MeasurementDetails{}).first;
  it->second.size += size;
}

void MeasurementSizes::ForEach(const std::function<void(const std::string&, const std::string&, const std::string&,
                                                        const MeasurementDetails&)>& fn) const {
  for (const auto& [db, rps] : m) {
    for (const auto& [rp, names] : rps) {
      for (const auto& [name, d] : names) fn(db, rp, name, d);
    }
  }
}

void ProgressReporter::Report(std::string_view line) {
  // A maxLength_ of 0 means that nothing has been shown yet, so the progress line starts on a
  // fresh line.
  if (maxLength_ == 0) *w_ << '\n';
  std::string padded(line);
  // The line ends in a carriage return and the next one overwrites it, so a shorter line needs
  // spaces to cover what is left: 28 characters after 30 get 2 spaces.
  if (padded.size() < maxLength_) padded.append(maxLength_ - padded.size(), ' ');
  maxLength_ = padded.size();
  *w_ << padded << '\r';
}

std::string shardIDValue(const std::string& id) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  // Only an id that formats back to the same text is left bare as a JSON number. "12" passes, but
  // "012" parses to 12 and comes back as "12", so it is quoted, as is "1a", where parsing stops
  // early.
  if (ec == std::errc() && end == id.data() + id.size() && fmt::format("{}", v) == id) return id;
  return format::JSONString(id);
}

void Command::printUsage() {
  *Stdout << R"(Displays report of disk usage.

Usage: vorn_inspect report-disk [flags] <directory>

    -pattern <pattern>
            Include only files matching a pattern.
    -detailed
            Report disk usage by measurement.
            Defaults to "false".
)";
}

Error Command::Run(const std::vector<std::string>& args) {
  flagset::FlagSet fs("report-disk", flagset::ErrorHandling::ExitOnError);
  fs.SetOutput(Stdout);
  fs.StringVar(&pattern, "pattern", "", "Include only files matching a pattern");
  fs.BoolVar(&detailed, "detailed", false, "Report disk size by measurement");
  fs.Usage = [this] { printUsage(); };
  if (Error err = fs.Parse(args)) return err;
  if (!fs.Args().empty()) dir = fs.Args()[0];
  const auto start = std::chrono::steady_clock::now();
  // Shared by both walks, so that they select files by the same rule.
  auto matches = [this](const std::string& path) { return pattern.empty() || path.find(pattern) != std::string::npos; };

  ShardSizes shardSizes;
  Error err = reporthelper::WalkShardDirs(
      dir, [&](const std::string& db, const std::string& rp, const std::string& id, const std::string& path) {
        if (!matches(path)) return Error();
        auto size = FileSize(path);
        if (!size) {
          PrintSkipping(Stderr, path, size.error());
          // An empty error lets the walk go on; the skipped file adds to neither the counts nor
          // the sizes.
          return Error();
        }
        shardSizes.AddTsmFileWithSize(db, rp, id, *size);
        return Error();
      });
  if (err) return err;

  MeasurementSizes measurementSizes;
  if (detailed) {
    ProgressReporter progress(Stderr);
    int64_t processed = 0;
    auto report = [&] { progress.Report(fmt::format("TSM files inspected: {}\t/{}", processed, shardSizes.files)); };
    err = reporthelper::WalkShardDirs(
        dir, [&](const std::string& db, const std::string& rp, const std::string&, const std::string& path) {
          if (!matches(path)) return Error();
          auto f = tsm1::OSFile::Open(path);
          if (!f) {
            PrintSkipping(Stderr, path, f.error());
            return Error();
          }
          // Reported before the increment, so the line shows the files already dealt with while
          // this one is read: 0, 1 and 2 of 3, then 3 from the call after the walk. A file that
          // opens but does not parse still counts as inspected; one that does not open does not.
          report();
          ++processed;
          auto r = tsm1::NewTSMReader(std::move(*f));
          if (!r) {
            PrintSkipping(Stderr, path, r.error());
            return Error();  // the file closes with `f`
          }
          tsm1::TSMReader& reader = **r;
          const int keyCount = reader.KeyCount();
          for (int i = 0; i < keyCount; ++i) {
            std::string_view key = reader.KeyAt(i).first;
            // Drops the field part, so the fields of a series add to the same measurement.
            auto seriesKey = tsm1::SeriesAndFieldFromCompositeKey(key).first;
            int64_t sum = 0;
            // Adds the sizes recorded in the key's index entries, not the space of the index
            // itself, so measurement sizes need not add up to the shard sizes.
            for (const tsm1::IndexEntry& e : reader.Entries(key)) sum += e.Size;
            measurementSizes.AddSize(db, rp, models::ParseName(seriesKey), sum);
          }
          (void)reader.Close();
          return Error();
        });
    if (err) return err;
    report();
  }

  *Stderr << fmt::format("\nCompleted in {}\n", format::AsDuration{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    std::chrono::steady_clock::now() - start)
                                                    .count()});

  // Doubled braces in the format string stand for single literal braces.
  std::string out = fmt::format("{{\n  \"Summary\": {{\"shards\": {}, \"tsm_files\": {}, \"total_tsm_size\": {} }},\n"
                                "  \"Shard\": [",
                                shardSizes.shards, shardSizes.files, shardSizes.totalSize);
  bool first = true;
  shardSizes.ForEach([&](const std::string& db, const std::string& rp, const std::string& id, const ShardDetails& d) {
    // The comma goes before each entry but the first, so none trails the last, and an empty list
    // still gives a valid array.
    if (!first) out += ',';
    first = false;
    fmt::format_to(std::back_inserter(out),
                   "\n    {{\"db\": {}, \"rp\": {}, \"shard\": {}, \"tsm_files\": {}, \"size\": {}}}",
                   format::JSONString(db), format::JSONString(rp), shardIDValue(id), d.files, d.size);
  });
  if (detailed) {
    // Closes the shard array and opens the measurement array.
    out += "\n  ],\n  \"Measurement\": [";
    first = true;
    measurementSizes.ForEach(
        [&](const std::string& db, const std::string& rp, const std::string& name, const MeasurementDetails& d) {
          if (!first) out += ',';
          first = false;
          fmt::format_to(std::back_inserter(out), "\n    {{\"db\": {}, \"rp\": {}, \"measurement\": {}, \"size\": {}}}",
                         format::JSONString(db), format::JSONString(rp), format::JSONString(name), d.size);
        });
  }
  // Closes whichever array is still open: Measurement with -detailed, otherwise Shard.
  out += "\n  ]\n}\n";
  *Stdout << out;
  return Error();
}

}  // namespace vorn::reportdisk
