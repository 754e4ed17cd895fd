// The verify-seriesfile command: verifies the series files of one or more
// databases (see verify.h) and logs every inconsistency on its standard
// error. Only errors fail the command; a series file found not valid is
// reported in the log alone.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::seriesfile {

struct Command {
  std::ostream* Stdout = nullptr;  // the flag parser's messages; must outlive Run
  std::ostream* Stderr = nullptr;  // the log; must outlive Run
  // Where the usage text goes: the process's standard output unless set.
  std::ostream* ProcessStdout = nullptr;

  // Parses the flags (a bad flag or -h ends the process with status 2),
  // then verifies the series file of -series-file, or of -db inside -dir,
  // or of every database directory inside -dir.
  Error Run(const std::vector<std::string>& args);

  // Writes the usage text to ProcessStdout.
  void printUsage() const;

 private:
  std::string dir;
  std::string db;
  std::string seriesFile;
  bool verbose = false;
  int concurrent = 0;
};

}  // namespace vorn::seriesfile
