/*
 * Copies TSM files block by block, leaving out blocks whose key has the given measurement name or,
 * with -sanitize, fails the key check. Run parses the flags into the command's fields, which
 * process then reads for each path in turn. process moves the blocks to keep from a reader to a
 * writer on a temporary file beside the input, and renames that over the input only once index and
 * close have succeeded. An earlier error returns before the rename and leaves the input as it was.
 */
#include "cmd/vorn_inspect/deletetsm/deletetsm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>

#include <fmt/format.h>

#include "models/points.h"
#include "pkg/file/file.h"
#include "pkg/flagset/flagset.h"
#include "pkg/format/format.h"
#include "pkg/plainlog/plainlog.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/engine/tsm1/reader.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::deletetsm {

namespace {

// Removes path; a missing file is no error.
Error RemoveIfExists(const std::string& path) {
  // errno is looked at only after unlink has failed, so a stale value cannot count.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Error();
  return Errorf("remove {}: {}", path, std::strerror(errno));
}

}  // namespace

void Command::printUsage() {
  *Stdout << "Deletes a measurement from a raw tsm file.\n"
             "\n"
             "Usage: vorn_inspect deletetsm [flags] path...\n"
             "\n"
             "    -measurement NAME\n"
             "            The name of the measurement to remove.\n"
             "    -sanitize\n"
             "            Remove all keys with non-printable unicode characters.\n"
             "    -v\n"
             "            Enable verbose logging.";
}

Error Command::Run(const std::vector<std::string>& args) {
  flagset::FlagSet fs("deletetsm", flagset::ErrorHandling::ExitOnError);
  fs.SetOutput(Stdout);
  fs.StringVar(&measurement, "measurement", "", "");
  fs.BoolVar(&sanitize, "sanitize", false, "");
  fs.BoolVar(&verbose, "v", false, "");
  fs.Usage = [this] { printUsage(); };
  if (Error err = fs.Parse(args)) return err;

  // Without a path the usage is printed, yet the command returns success.
  if (fs.Args().empty()) {
    *Stdout << "path required\n\n";
    printUsage();
    return Error();
  }
  if (!verbose) plainlog::SetOutput(nullptr);
  if (measurement.empty() && !sanitize) return NewError("-measurement or -sanitize flag required");

  for (const std::string& path : fs.Args()) {
    plainlog::Printf("processing: {}", path);
    // Files before the failing one stay rewritten; those after it are not touched.
    if (Error err = process(path)) return err;
  }
  return Error();
}

Error Command::process(const std::string& path) {
  auto f = tsm1::OSFile::Open(path);
  if (!f) return f.error();
  auto opened = tsm1::NewTSMReader(std::move(*f));
  if (!opened) return Errorf("unable to read {}: {}", path, opened.error().message());
  std::unique_ptr<tsm1::TSMReader> r = std::move(*opened);

  const std::string outPath = path + ".rewriting.tmp";
  if (Error err = RemoveIfExists(outPath)) return err;
  if (Error err = RemoveIfExists(outPath + ".idx.tmp")) return err;

  auto out = tsm1::FileSink::Open(outPath, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!out) return out.error();
  auto w = tsm1::NewTSMWriter(out->get());
  if (!w) return w.error();
  // Declared after the output, so destroyed first: writer, output, reader.
  std::unique_ptr<tsm1::TSMWriter> writer = std::move(*w);

  auto it = r->BlockIterator();
  while (it->Next()) {
    auto b = it->Read();
    if (!b) return b.error();
    // From cpu,host=a#!~#idle this takes the series key cpu,host=a, whose name cpu is compared
    // whole, so cpu2 is kept.
    auto seriesKey = tsm1::SeriesAndFieldFromCompositeKey(b->key).first;
    auto [name, tags] = models::ParseKey(seriesKey);
    // With -sanitize alone measurement is empty, so a key without a name, such as ,host=a, already
    // matches the first test.
    if (name == measurement || (sanitize && !models::ValidKeyTokens(name, tags))) {
      plainlog::Printf("deleting block: {} ({}-{}) sz={}", b->key, format::AsTime{b->minTime},
                       format::AsTime{b->maxTime}, b->block.size());
      continue;
    }
    if (Error err = writer->WriteBlock(b->key, b->minTime, b->maxTime, b->block)) return err;
  }
  // A walk that stopped early must not replace the file with a part of it.
  if (Error err = it->Err()) return err;

  // When every block was dropped, finishing the writer fails with "no values written", so the
  // rename below is not reached.
  if (Error err = writer->WriteIndex()) return err;
  if (Error err = writer->Close()) return err;
  return file::RenameFile(outPath, path);
}

}  // namespace vorn::deletetsm
