/*
 * Counts distinct keys across a tree of TSM files through one counter interface with two
 * implementations, a hash set and a sketch. Command::Run picks the factory from the flags, walks
 * the shards, feeds each readable file's keys to the counters and adds a table row. The same
 * counters then supply the closing statistics. They accumulate over the whole walk, so a file's
 * New column depends on the files visited before it. The table is buffered in a tab writer over
 * Stdout and has to be flushed before the summary is written to that stream directly.
 */
#include "cmd/vorn_inspect/report/report.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <unordered_set>

#include <fmt/format.h>

#include "models/points.h"
#include "pkg/estimator/hll/hll.h"
#include "pkg/file/path.h"
#include "pkg/flagset/flagset.h"
#include "pkg/format/format.h"
#include "pkg/reporthelper/reporthelper.h"
#include "pkg/tabwriter/tabwriter.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/engine/tsm1/reader.h"

namespace vorn::report {

namespace {

class exactCounter final : public counter {
 public:
  // Stores a copy, because the view points to key data of a reader that is closed before the count
  // is read.
  void Add(std::string_view item) override { m.emplace(item); }
  uint64_t Count() override { return m.size(); }

 private:
  std::unordered_set<std::string> m;
};

class hllCounter final : public counter {
 public:
  explicit hllCounter(hll::Plus p) : p_(std::move(p)) {}
  void Add(std::string_view item) override { p_.Add(item); }
  uint64_t Count() override { return p_.Count(); }

 private:
  hll::Plus p_;
};

using counterFn = std::unique_ptr<counter> (*)();
// Counters by name in byte order of the names, each made on first use.
using counterMap = std::map<std::string, std::unique_ptr<counter>, std::less<>>;

// The lookup compares the view directly and builds a string only for a new name. The returned
// reference survives later insertions, since each counter is a separate heap object.
counter& counterFor(counterMap& m, std::string_view name, counterFn newCounter) {
  auto it = m.find(name);
  if (it == m.end()) it = m.emplace(std::string(name), newCounter()).first;
  return *it->second;
}

int64_t ElapsedNanos(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count();
}

// max - min held to the signed 64-bit range.
int64_t ClampedSpan(int64_t min, int64_t max) {
  int64_t d;
  if (!__builtin_sub_overflow(max, min, &d)) return d;
  // Overflow takes the sign of the true difference. With no files, min is the highest value and
  // max the lowest, so the result is the lowest 64-bit value.
  return max > min ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

std::unique_ptr<counter> newExactCounter() { return std::make_unique<exactCounter>(); }

// The result is dereferenced without a check, so a change to either constant must stay within what
// NewPlus accepts.
std::unique_ptr<counter> newHLLCounter() {
  // Precision 14 and sparse precision 20 lie within the accepted ranges.
  return std::make_unique<hllCounter>(*hll::NewPlus(14, 20));
}

int64_t percentOf(uint64_t count, uint64_t total) {
  if (total == 0) return 0;
  // Dividing as doubles first avoids the integer overflow that count * 100 could cause; 2 of 3
  // gives 66.67, cut to 66.
  double p = double(count) / double(total) * 100;
  // Casting a double beyond the signed 64-bit range is undefined, so a huge ratio, such as 10^18
  // of 1, is capped instead.
  if (!(p < 9.2e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(p);
}

void Command::printUsage() {
  *Stdout << R"(Displays shard level report.

Usage: vorn_inspect report [flags]

    -pattern <pattern>
            Include only files matching a pattern.
    -exact
            Report exact cardinality counts instead of estimates.  Note: this can use a lot of memory.
            Defaults to "false".
    -detailed
            Report detailed cardinality estimates.
            Defaults to "false".
)";
}

Error Command::Run(const std::vector<std::string>& args) {
  flagset::FlagSet fs("report", flagset::ErrorHandling::ExitOnError);
  fs.SetOutput(Stdout);
  fs.StringVar(&pattern, "pattern", "", "Include only files matching a pattern");
  fs.BoolVar(&detailed, "detailed", false, "Report detailed cardinality estimates");
  fs.BoolVar(&exact, "exact", false, "Report exact counts");
  fs.Usage = [this] { printUsage(); };
  if (Error err = fs.Parse(args)) return err;

  counterFn newCounter = exact ? newExactCounter : newHLLCounter;
  const std::string_view estTitle = exact ? "" : " (est)";
  // Without a positional argument dir stays empty and the walk fails; further arguments are
  // ignored.
  if (!fs.Args().empty()) dir = fs.Args()[0];
  // IsShardDir returns an error, so a true value here means that dir is not a shard directory.
  if (detailed && reporthelper::IsShardDir(dir)) return NewError("-detailed only supported for shard dirs");

  std::unique_ptr<counter> totalSeries = newCounter();
  counterMap dbCardinalities, measCardinalities, fieldCardinalities, tagCardinalities;
  int64_t fileCount = 0;
  // The limits start at opposite extremes so that the first file replaces both. If no file is read
  // they stay that way and are printed as they are.
  int64_t minTime = std::numeric_limits<int64_t>::max();
  int64_t maxTime = std::numeric_limits<int64_t>::min();

  const auto start = std::chrono::steady_clock::now();
  tabwriter::Writer tw(Stdout, 8, 2, 1, ' ', 0);
  tw.Print("DB\tRP\tShard\tFile\tSeries\tNew{}\tMin Time\tMax Time\tLoad Time\n", estTitle);

  Error err = reporthelper::WalkShardDirs(
      dir, [&](const std::string& db, const std::string& rp, const std::string& id, const std::string& path) {
        // The pattern is a plain substring of the whole path, so it can match a directory name as
        // well.
        if (!pattern.empty() && path.find(pattern) == std::string::npos) return Error();
        auto f = tsm1::OSFile::Open(path);
        if (!f) {
          *Stderr << fmt::format("error: {}: {}. Skipping.\n", path, f.error().message());
          return Error();
        }
        const auto loadStart = std::chrono::steady_clock::now();
        // Load time covers building the reader, not opening the file or going through its keys.
        auto r = tsm1::NewTSMReader(std::move(*f));
        const int64_t loadTime = ElapsedNanos(loadStart);
        if (!r) {
          *Stderr << fmt::format("error: {}: {}. Skipping.\n", path, r.error().message());
          return Error();  // the file closes with `f`
        }
        tsm1::TSMReader& reader = **r;
        ++fileCount;
        counter& dbCount = counterFor(dbCardinalities, db, newCounter);
        // Taken before this file's keys go in, so the difference afterwards is what the file
        // added. If db0 holds 3 keys and a file brings 2, one of them known, New is 4 - 3 = 1.
        // Signed values let a lower later estimate show as negative instead of wrapping.
        const int64_t oldCount = static_cast<int64_t>(dbCount.Count());

        const int keyCount = reader.KeyCount();
        for (int i = 0; i < keyCount; ++i) {
          std::string_view key = reader.KeyAt(i).first;
          totalSeries->Add(key);
          dbCount.Add(key);
          if (!detailed) continue;
          size_t sep = key.find(tsm1::keyFieldSeparator);
          std::string_view seriesKey = key.substr(0, sep);
          auto [measurement, tags] = models::ParseKey(seriesKey);
          // Measurements count whole keys, field part included, while the field counters below
          // take only the field name. Two hosts with the field usage make 2 keys but 1 field.
          counterFor(measCardinalities, measurement, newCounter).Add(key);
          // A key without a field part adds no field key.
          counter& fields = counterFor(fieldCardinalities, measurement, newCounter);
          // The counter exists by now, so a measurement without fields is still listed, with 0.
          if (sep != std::string_view::npos) fields.Add(key.substr(sep + tsm1::keyFieldSeparator.size()));
          // Tag counters are shared between measurements: host=a on cpu and host=c on mem count as
          // 2 values of host.
          for (const models::Tag& t : tags) counterFor(tagCardinalities, t.Key, newCounter).Add(t.Value);
        }
        auto [fileMin, fileMax] = reader.TimeRange();
        minTime = std::min(minTime, fileMin);
        maxTime = std::max(maxTime, fileMax);
        (void)reader.Close();

        const std::string_view base = file::Base(path);
        tw.Print("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", db, rp, id, base, keyCount,
                 static_cast<int64_t>(dbCount.Count()) - oldCount, format::AsTime{fileMin}, format::AsTime{fileMax},
                 format::AsDuration{loadTime});
        // Shows each row as soon as its file is done, at the price of column widths that fit that
        // row alone.
        if (detailed) (void)tw.Flush();
        return Error();
      });
  // Returns before the final flush, so rows still buffered are not printed.
  if (err) return err;
  (void)tw.Flush();

  const uint64_t total = totalSeries->Count();
  *Stderr << "\nSummary:\n";
  *Stdout << fmt::format("  Files: {}\n", fileCount);
  *Stdout << fmt::format("  Time Range: {} - {}\n", format::AsTime{minTime}, format::AsTime{maxTime});
  *Stdout << fmt::format("  Duration: {} \n", format::AsDuration{ClampedSpan(minTime, maxTime)});
  *Stderr << "\n";
  *Stdout << "Statistics\n  Series:\n";
  // A key present in two databases counts in both but once in the total, so the percentages can
  // add up to more than 100.
  for (auto& [db, c] : dbCardinalities) {
    uint64_t n = c->Count();
    *Stdout << fmt::format("     - {}{}: {} ({}%)\n", db, estTitle, n, percentOf(n, total));
  }
  *Stdout << fmt::format("  Total{}: {}\n", estTitle, total);

  if (detailed) {
    *Stdout << "\n  Measurements (est):\n";
    for (auto& [name, c] : measCardinalities) {
      uint64_t n = c->Count();
      *Stdout << fmt::format("    - {}: {} ({}%)\n", name, n, percentOf(n, total));
    }
    *Stdout << "\n  Fields (est):\n";
    for (auto& [name, c] : fieldCardinalities) *Stdout << fmt::format("    - {}: {}\n", name, c->Count());
    *Stdout << "\n  Tags (est):\n";
    for (auto& [name, c] : tagCardinalities) *Stdout << fmt::format("    - {}: {}\n", name, c->Count());
  }
  *Stdout << fmt::format("Completed in {}\n", format::AsDuration{ElapsedNanos(start)});
  return Error();
}

}  // namespace vorn::report
