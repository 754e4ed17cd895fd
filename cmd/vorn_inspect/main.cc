/*
 * Maps the first word of the command line to a row of a table and runs that row's function.
 * Main::Run picks the row, prints its warning, runs it and flushes Stdout; Execute turns the
 * outcome into text on Stderr and an exit status. Rows reach the streams through the Main passed
 * to them, so a caller that swaps those pointers before Run redirects the commands' output.
 */
#include "cmd/vorn_inspect/main.h"

#include <iostream>

#include "cmd/command_name.h"
#include "cmd/output.h"
#include "cmd/vorn_inspect/buildtsi/buildtsi.h"
#include "cmd/vorn_inspect/deletetsm/deletetsm.h"
#include "cmd/vorn_inspect/dumptsi/dumptsi.h"
#include "cmd/vorn_inspect/dumptsm/dumptsm.h"
#include "cmd/vorn_inspect/dumptsmwal/dumptsmwal.h"
#include "cmd/vorn_inspect/export/export.h"
#include "cmd/vorn_inspect/help/help.h"
#include "cmd/vorn_inspect/report/report.h"
#include "cmd/vorn_inspect/reportdisk/reportdisk.h"
#include "cmd/vorn_inspect/reporttsi/report.h"
#include "cmd/vorn_inspect/verify/seriesfile/command.h"
#include "cmd/vorn_inspect/verify/tombstone/tombstone.h"
#include "cmd/vorn_inspect/verify/tsm/verify.h"

namespace vorn::inspect {

namespace {

// Sets Stdout alone, where RunWithStreams would assign Stderr too.
Error RunHelp(Main& m, const std::vector<std::string>& args) {
  help::Command c;
  c.Stdout = m.Stdout;
  return c.Run(args);
}

// Needs its own function because the command is built by NewCommand and also takes Stdin.
Error RunBuildTSI(Main& m, const std::vector<std::string>& args) {
  buildtsi::Command c = buildtsi::NewCommand();
  c.Stdout = m.Stdout;
  c.Stderr = m.Stderr;
  c.Stdin = m.Stdin;
  return c.Run(args);
}

}  // namespace

// Rows are searched from the front, so of two rows with one name the earlier runs.
std::vector<CommandEntry> DefaultCommands() {
  // One line per command, for example
  //   {"verify", RunWithStreams<tsm::Command>},
  //   {"dumptsmdev", RunWithStreams<dumptsm::Command>, "dumptsm",
  //    "warning: dumptsmdev is deprecated, use dumptsm instead."},
  //   {"buildtsi", [](Main&, const auto& args) { return buildtsi::NewCommand().Run(args); }},
  return {
      {"help", RunHelp},
      {"verify", RunWithStreams<tsm::Command>},
      {"verify-tombstone", RunWithStreams<tombstone::Command>},
      {"verify-seriesfile", RunWithStreams<seriesfile::Command>},
      {"dumptsm", RunWithStreams<dumptsm::Command>},
      {"dumptsmdev", RunWithStreams<dumptsm::Command>, "dumptsm",
       "warning: dumptsmdev is deprecated, use dumptsm instead."},
      {"dumptsmwal", RunWithStreams<dumptsmwal::Command>},
      {"dumptsi", RunWithStreams<dumptsi::Command>},
      {"export", RunWithStreams<exporter::Command>},
      {"deletetsm", RunWithStreams<deletetsm::Command>},
      {"report", RunWithStreams<report::Command>},
      {"report-disk", RunWithStreams<reportdisk::Command>},
      {"buildtsi", RunBuildTSI},
      {"reporttsi", RunWithStreams<reporttsi::Command>},
  };
}

// The Logger is bound to std::cerr itself, so replacing Stderr later does not redirect it.
Main::Main()
    : Logger(&std::cerr, "[vorn_inspect] "),
      Stdin(&std::cin),
      Stdout(&std::cout),
      Stderr(&std::cerr),
      Commands(DefaultCommands()) {}

Error Main::Run(const std::vector<std::string>& args) {
  cmd::CommandLine cl = cmd::ParseCommandName(args);
  const std::string& name = cl.name.empty() ? std::string("help") : cl.name;
  for (const CommandEntry& c : Commands) {
    if (c.name != name) continue;
    if (!c.warning.empty()) *Stderr << c.warning << '\n';
    Error err = c.run(*this, cl.args);
    // Output that never arrived fails the run even when the command itself
    // did not notice.
    Error flushed = cmd::FlushOutput(*Stdout);
    // The command's own error wins over a failed flush.
    if (!err) err = flushed;
    if (!err) return Error();
    // A dumptsmdev run that fails with "x" reports "dumptsm: x".
    return Wrap(err, (c.error_name.empty() ? c.name : c.error_name) + ": " + err.message());
  }
  return Errorf("unknown command \"{}\"\nRun 'vorn_inspect help' for usage", name);
}

int Execute(Main& m, const std::vector<std::string>& args) {
  Error err = m.Run(args);
  if (!err) return 0;
  // An unknown name returns from Run before its flush. Flushing here puts earlier output ahead of
  // the message when both streams share a terminal.
  m.Stdout->flush();
  *m.Stderr << err.message() << '\n';
  m.Stderr->flush();
  return 1;
}

}  // namespace vorn::inspect
