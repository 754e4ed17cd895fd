/*
 * Checks tombstone files by reading each one to its end and printing how many entries it holds.
 * The flags become a path and a verbosity from 0 to 3, the path becomes a list of files, and the
 * files are read one after another on the calling thread. A file that fails leaves its own line
 * and marks the run as failed, but the files after it are still read.
 */
#include "cmd/vorn_inspect/verify/tombstone/tombstone.h"

#include <chrono>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "cmd/vorn_inspect/verify/files.h"
#include "pkg/file/file.h"
#include "pkg/flagset/flagset.h"
#include "pkg/format/format.h"
#include "tsdb/engine/tsm1/tombstone.h"
#include "tsdb/engine/tsm1/value.h"

namespace vorn::tombstone {

namespace {

// At verbosity 1 and above a progress line replaces every such entry.
constexpr int64_t kProgressEvery = 10000000;

const Error errFailed = NewError("failed tombstone verification");

class verifier {
 public:
  verifier(std::string path, int verbosity, std::ostream* w)
      : path_(std::move(path)), verbosity_(verbosity), w_(w) {}

  Error Run();

 private:
  void Print(std::string_view s) { w_->write(s.data(), std::streamsize(s.size())); }
  // Reads one file; false when it could not be read to its end.
  bool Verify(const std::string& f, std::chrono::steady_clock::time_point start);
  // Gives raw nanoseconds below verbosity 3, so 1000 prints as 1000; at 3 the same value prints as
  // a local date and time, which depends on the time zone of the process.
  std::string Time(int64_t ns) const {
    return verbosity_ >= 3 ? tsm1::FormatLocalTime(ns) : std::to_string(ns);
  }

  std::string path_;
  int verbosity_;
  std::ostream* w_;
};

Error verifier::Run() {
  auto files = TombstoneFiles(path_);
  if (!files) return files.error();
  // One start time serves the whole run, so the time printed for a later file includes the files
  // before it.
  auto start = std::chrono::steady_clock::now();
  bool failed = false;
  for (const std::string& f : *files) {
    if (!Verify(f, start)) failed = true;
  }
  return failed ? errFailed : Error();
}

bool verifier::Verify(const std::string& f, std::chrono::steady_clock::time_point start) {
  if (verbosity_ > 0) Print(fmt::format("Verifying: {}\n", format::AsQuoted{f}));
  // Whatever is not a regular file fails as the walk would, before its size
  // could pass for an empty file.
  if (Error err = file::CheckRegular(f)) {
    Print(fmt::format("{} failed to walk tombstone entries: {}. Last okay entry: 0\n", format::AsQuoted{f},
                      err.message()));
    return false;
  }
  tsm1::Tombstoner ts(f);
  if (!ts.HasTombstones()) {
    // The other lines that name the file quote it; this one prints the path bare, and the tests
    // compare it that way.
    Print(fmt::format("{} has no tombstone entries\n", f));
    return true;
  }
  int64_t n = 0;
  Error err = ts.Walk([&](const tsm1::Tombstone& t) {
    // Counted before anything is printed, so after a failed walk n is the number of the last entry
    // that was handed over; 0 means not even the first was.
    ++n;
    if (verbosity_ > 0 && n % kProgressEvery == 0) {
      Print(fmt::format("Verified {} tombstone entries\n", n));
    } else if (verbosity_ > 1) {
      Print(fmt::format("key: {}, min: {}, max: {}\n", format::AsQuoted{t.Key}, Time(t.Min), Time(t.Max)));
    }
    return Error();
  });
  if (err) {
    Print(fmt::format("{} failed to walk tombstone entries: {}. Last okay entry: {}\n", format::AsQuoted{f},
                      err.message(), n));
    return false;
  }
  int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  Print(fmt::format("Completed verification for {} in {}.\nVerified {} entries\n\n", format::AsQuoted{f},
                    format::AsDuration{elapsed}, n));
  return true;
}

}  // namespace

Result<std::vector<std::string>> TombstoneFiles(const std::string& root) {
  return verify::FilesWithExt(root, ".tombstone");
}

Error Command::Run(const std::vector<std::string>& args) {
  const char* home = std::getenv("HOME");
  std::string path;
  bool v = false, vv = false, vvv = false;
  flagset::FlagSet fs("verify-tombstone", flagset::ErrorHandling::ExitOnError);
  fs.SetOutput(Stdout);
  // Without HOME the default is "/.dovive", directly below the file system root.
  fs.StringVar(&path, "path", std::string(home ? home : "") + "/.dovive", "path to find tombstone files");
  fs.BoolVar(&v, "v", false, "verbose: emit periodic progress");
  fs.BoolVar(&vv, "vv", false, "very verbose: emit every tombstone entry key and time range");
  fs.BoolVar(&vvv, "vvv", false, "very very verbose: emit every tombstone entry key and RFC3339Nano time range");
  if (Error err = fs.Parse(args)) return err;
  // The highest flag wins whatever the order: -v together with -vvv gives 3.
  int verbosity = vvv ? 3 : vv ? 2 : v ? 1 : 0;
  verifier vr(path, verbosity, Stdout);
  return vr.Run();
}

}  // namespace vorn::tombstone
