/*
 * Prints a fixed help text to the caller's stream, trimmed so that the output starts at its first
 * word and ends in exactly one line feed.
 */
#include "cmd/vorn_inspect/help/help.h"

#include <ostream>

namespace vorn::help {

// The header's extern declaration gives this const external linkage; without it the name would be
// local to this file.
const std::string_view kUsage = R"(
Usage: vorn_inspect [[command] [arguments]]

The commands are:

    deletetsm            bulk measurement deletion of raw tsm file
    dumptsi              dumps low-level details about tsi1 files
    dumptsm              dumps low-level details about tsm1 files
    export               exports raw data from a shard to line protocol
    buildtsi             generates tsi1 indexes from tsm1 data
    help                 display this help message
    report               displays a shard level cardinality report
    report-disk          displays a shard level disk usage report
    verify               verifies integrity of TSM files
    verify-seriesfile    verifies integrity of the Series file

"help" is the default command.

Use "vorn_inspect [command] -help" for more information about a command.
)";

namespace {
// Unlike std::isspace, this ignores the locale and accepts negative char values.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

// Stdout is null by default, so set it before the call.
Error Command::Run(const std::vector<std::string>&) {
  // Trimming narrows only this local view, so kUsage stays intact for later runs.
  std::string_view text = kUsage;
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  *Stdout << text << '\n';
  return Error();
}

}  // namespace vorn::help
