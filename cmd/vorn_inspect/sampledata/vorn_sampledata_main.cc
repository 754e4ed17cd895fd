// vorn_sampledata [flags] DIR: writes a sample storage directory below DIR
// (DIR/data/<database>/<retention policy>/<shard>/*.tsm with tombstones, and
// with -series DIR/data/<database>/_series, with -wal the shards' WAL
// segments below DIR/wal).
#include <iostream>
#include <string>
#include <vector>

#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "pkg/flagset/flagset.h"

// Fills an Options value from the flags, then writes the TSM files, the WAL if asked for and the
// series files if asked for, each step running only if those before it succeeded. The seed and the
// block size have no flag and keep their defaults. The exit status is 1 when a generator fails and
// 2 when the number of directories given is not one.
int main(int argc, char** argv) {
  vorn::sampledata::Options opts;
  vorn::flagset::FlagSet fs("vorn_sampledata", vorn::flagset::ErrorHandling::ExitOnError);
  // The field's own value is passed as the default, so the numbers are kept in Options alone.
  fs.IntVar(&opts.hosts, "hosts", opts.hosts, "hosts (series per field) per shard");
  fs.IntVar(&opts.points, "points", opts.points, "points per series and file");
  fs.IntVar(&opts.files_per_shard, "files", opts.files_per_shard, "TSM files per shard");
  fs.BoolVar(&opts.noisy, "noisy", false, "random float values, which compress poorly");
  bool series = false;
  bool wal = false;
  fs.BoolVar(&wal, "wal", false, "also write each shard's WAL segments (DIR/wal)");
  fs.BoolVar(&series, "series", false, "also write each database's series file (_series)");
  fs.Usage = [&fs] {
    fs.Output() << "Usage: vorn_sampledata [flags] DIR\n";
    fs.PrintDefaults();
  };
  // With ExitOnError a bad flag ends the process inside Parse, so its result is dropped.
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)fs.Parse(args);
  if (fs.Args().size() != 1) {
    fs.Usage();
    return 2;
  }
  vorn::Error err = vorn::sampledata::Generate(fs.Args()[0], opts);
  if (!err && wal) err = vorn::sampledata::GenerateWAL(fs.Args()[0], opts);
  if (!err && series) err = vorn::sampledata::GenerateSeriesFiles(fs.Args()[0], opts);
  if (err) {
    std::cerr << "vorn_sampledata: " << err.message() << '\n';
    return 1;
  }
  return 0;
}
