// The export command: writes the data of TSM files and WAL segments below a
// data and a WAL directory as line protocol, optionally gzip-compressed,
// preceded by a header, the statements that recreate each database with its
// retention policy, and comment lines that set the context of the lines that
// follow.
//
// The export file, every line ending with a line feed:
//   "# DOVIVE EXPORT: <start> - <end>"             header
//   "# DDL"                                        DDL section
//   "CREATE DATABASE <db> WITH NAME <rp>"          one per database/rp key
//   "# DML"                                        DML section
//   "# CONTEXT-DATABASE:<db>"                      per key
//   "# CONTEXT-RETENTION-POLICY:<rp>"
//   "# writing tsm data"                           when the key has TSM files
//   <series key> <field key>=<value> <time>        point lines
//   "# writing wal data"                           when it has WAL segments
//   <point lines>
// With -lponly only the point lines are written.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::tsm1 {
class Value;
class TSMReader;
}

namespace vorn::exporter {

// Bytes of the buffer in front of the output.
inline constexpr size_t kOutputBufferSize = 1 << 20;

// The usage text printed for -h and after a bad flag; `program` is the base
// name of the program as invoked.
std::string Usage(std::string_view program);

// Parses an RFC 3339 date-time with a zone ("Z" or a numeric offset) and an
// optional fraction of a second, into nanoseconds since the Unix epoch.
// Fails naming the text when it does not parse or when the instant lies
// outside what 64-bit nanoseconds hold (before 1677-09-21T00:12:43.145224192Z
// or after 2262-04-11T23:47:16.854775807Z).
Result<int64_t> ParseRFC3339(std::string_view s);

// An instant as RFC 3339 in the local time zone, whole seconds (rounded
// down), "Z" for UTC or a numeric offset otherwise.
std::string FormatRFC3339Local(int64_t unix_ns);

// One place that the lines of an export go to: the whole output, or nowhere
// for the comment lines of -lponly.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual Error Write(std::string_view b) = 0;
  // Writes text as the writes that end at each of `ends` (ascending offsets
  // into text, the last at its end), with the effect of one Write each.
  virtual Error WriteLines(std::string_view text, std::span<const size_t> ends) {
    size_t start = 0;
    for (size_t end : ends) {
      VORN_RETURN_IF_ERROR(Write(text.substr(start, end - start)));
      start = end;
    }
    return Error();
  }
};

struct piece;
struct keyScratch;
class pieceSink;

// Appends one point line: prefix (series key, blank, escaped field key and
// "="), the value in the text of its kind, a blank, the decimal timestamp
// and a line feed.
void AppendPointLine(std::string* line, const tsm1::Value& v);

class Command {
 public:
  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::ostream* Stderr = nullptr;  // warnings and diagnostics; must outlive Run
  std::ostream* Stdout = nullptr;  // usage, progress, and the export of -out -
  // Threads that format and compress side by side; 0 means one per
  // processor. The output does not depend on it.
  int Workers = 0;

  // Parses the flags, validates them and exports. A flag error or -h ends
  // the process with status 2. Fails when the output cannot be written in
  // full: a failure to finish the gzip stream, flush or close the output is
  // returned too.
  Error Run(const std::vector<std::string>& args);

 private:
  Error validate() const;
  Error exportData();
  Error walkTSMFiles();
  Error walkWALFiles();
  // Walks `root` and files every TSM file (or, with `wal`, every WAL
  // segment) that passes the filters under its database/rp key.
  Error walkFiles(const std::string& root, bool wal);
  Error write();
  // Fails when `out` exists and is one of the files the export reads.
  Error refuseInputAsOutput() const;
  // The steps below hand their pieces to the sink in output order; a
  // failure reaches it as a piece too.
  void comment(pieceSink& sink, std::string text) const;
  void writeFull(pieceSink& sink);
  void writeDDL(pieceSink& sink);
  void writeDML(pieceSink& sink);
  void writeTsmFiles(pieceSink& sink, const std::string& key);
  void exportTSMFile(pieceSink& sink, const std::string& path);
  void writeWALFiles(pieceSink& sink, const std::string& key);
  // Run by workers: the point lines of keys [from, to) of a file, and of a
  // WAL segment.
  piece exportKeys(piece p, tsm1::TSMReader& r, const std::string& path, int from, int to) const;
  piece exportWALFile(const std::string& path) const;
  // The lines of one key from its blocks decoded into arrays, appended to
  // *p; false (and *p as it was) when a block does not read or decode so.
  bool appendKey(piece* p, tsm1::TSMReader& r, std::string_view key, uint8_t type, keyScratch& k,
                 std::string* prefix) const;
  Error writeValues(piece* p, const std::string& path, std::string_view tsmKey,
                    const std::vector<tsm1::Value>& values) const;
  bool usingStdOut() const { return out == "-"; }
  std::ostream& progress() const { return usingStdOut() ? *Stderr : *Stdout; }

  std::string dataDir;
  std::string walDir;
  std::string out;
  std::string database;
  std::string retentionPolicy;
  int64_t startTime = std::numeric_limits<int64_t>::min();
  int64_t endTime = std::numeric_limits<int64_t>::max();
  bool compress = false;
  bool lponly = false;

  // Every database/retention-policy key met in either walk, in byte order.
  std::set<std::string> manifest;
  std::map<std::string, std::vector<std::string>> tsmFiles;
  std::map<std::string, std::vector<std::string>> walFiles;

  // The once-only warning of each key's WAL deletes: printed yet.
  std::map<std::string, bool> warned_;
};

}  // namespace vorn::exporter
