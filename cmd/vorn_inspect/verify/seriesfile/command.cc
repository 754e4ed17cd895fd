/*
 * Turns the flags into a choice of series files and runs one Verify over them. Run parses into the
 * private members, builds a logger on Stderr and then takes the first case that applies: the path
 * of -series-file, the database of -db, or each directory inside -dir. The usage text goes its own
 * way, to ProcessStdout, while the flag parser's messages go to Stdout.
 */
#include "cmd/vorn_inspect/verify/seriesfile/command.h"

#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "cmd/vorn_inspect/verify/seriesfile/verify.h"
#include "logger/logger.h"
#include "pkg/file/file.h"
#include "pkg/file/walk.h"
#include "pkg/flagset/flagset.h"
#include "pkg/pool/task.h"

namespace vorn::seriesfile {

namespace {

// An unset HOME counts as empty, because a std::string must not be built from a null pointer.
std::string Home() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? "" : home;
}

}  // namespace

void Command::printUsage() const {
  std::ostream& out = ProcessStdout != nullptr ? *ProcessStdout : std::cout;
  out << fmt::format(R"(Verifies the integrity of Series files.

Usage: vorn_inspect verify-seriesfile [flags]

    -dir <path>
            Root data path.
            Defaults to "{0}/.dovive/data".
    -db <name>
            Only verify this database inside of the data directory.
    -series-file <path>
            Path to a series file. This overrides -db and -dir.
    -v
            Enable verbose logging.
    -c
            How many concurrent workers to run.
            Defaults to "{1}" on this machine.
)",
                     Home(), pool::Processors());
}

Error Command::Run(const std::vector<std::string>& args) {
  flagset::FlagSet fs("verify-seriesfile", flagset::ErrorHandling::ExitOnError);
  fs.SetOutput(Stdout);
  fs.Usage = [this] { printUsage(); };
  fs.StringVar(&dir, "dir", file::Join(file::Join(Home(), ".dovive"), "data"), "data directory");
  fs.StringVar(&db, "db", "", "only this database");
  fs.StringVar(&seriesFile, "series-file", "", "path to a series file");
  fs.BoolVar(&verbose, "v", false, "verbose");
  fs.IntVar(&concurrent, "c", int(pool::Processors()), "concurrent workers");
  VORN_RETURN_IF_ERROR(fs.Parse(args));

  // Descriptor 2 is named only when the log really goes to std::cerr; an injected stream has none
  // to name and gets -1.
  logger::StreamOutput out(Stderr, Stderr == &std::cerr ? 2 : -1);
  logger::Config config;
  config.Format = "auto";
  config.Level = verbose ? logger::Level::kInfo : logger::Level::kWarn;
  auto log = config.New(out);
  if (!log) return log.error();

  Verify v = NewVerify();
  v.Concurrent = concurrent;
  v.Logger = *log;

  if (!seriesFile.empty()) return v.VerifySeriesFile(seriesFile).err;
  if (!db.empty()) return v.VerifySeriesFile(file::Join(file::Join(dir, db), "_series")).err;

  auto names = file::ReadDirNames(dir);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    const std::string path = file::Join(dir, name);
    auto info = file::Lstat(path);
    if (!info) return info.error();
    // Passes over plain files beside the databases. Lstat does not follow symbolic links, so a
    // link to a directory is passed over too.
    if (!info->IsDir()) continue;
    // The first error ends the loop, and the names after it are not verified.
    if (Error err = v.VerifySeriesFile(file::Join(path, "_series")).err) return err;
  }
  return Error();
}

}  // namespace vorn::seriesfile
