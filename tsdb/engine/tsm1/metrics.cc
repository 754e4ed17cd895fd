/*
 * Holds the metric identifiers of the package and fills them in by registering one group, its
 * counters and a timer. The decoders and cursors can then name a metric by variable. Loading the
 * program triggers this through the initializer of a constant at the end, which calls
 * packageStartup.
 */
#include "tsdb/engine/tsm1/metrics.h"

#include "tsdb/engine/tsm1/encoding.h"

namespace vorn::tsm1 {

// Zero is just the value before registerMetrics assigns the identifiers; it does not mark a metric
// as unregistered, since indexes within a group also start at 0.
metrics::GID tsmGroup = 0;
metrics::ID numberOfRefCursorsCounter = 0;
metrics::ID numberOfAuxCursorsCounter = 0;
metrics::ID numberOfCondCursorsCounter = 0;
metrics::ID planningTimer = 0;
metrics::ID floatBlocksDecodedCounter = 0;
metrics::ID floatBlocksSizeCounter = 0;
metrics::ID integerBlocksDecodedCounter = 0;
metrics::ID integerBlocksSizeCounter = 0;
metrics::ID unsignedBlocksDecodedCounter = 0;
metrics::ID unsignedBlocksSizeCounter = 0;
metrics::ID stringBlocksDecodedCounter = 0;
metrics::ID stringBlocksSizeCounter = 0;
metrics::ID booleanBlocksDecodedCounter = 0;
metrics::ID booleanBlocksSizeCounter = 0;

void registerMetrics() {
  // The group comes first because the options below carry its identifier into each registration.
  tsmGroup = metrics::MustRegisterGroup("tsm1");
  const std::vector<metrics::Option> in = {metrics::WithGroup(tsmGroup)};
  // The order of the counter registrations fixes their indexes: cursors_ref gets 0 and
  // boolean_blocks_size_bytes gets 12. Moving one changes the identifiers and the order in which a
  // group lists them.
  numberOfRefCursorsCounter = metrics::MustRegisterCounter("cursors_ref", in);
  numberOfAuxCursorsCounter = metrics::MustRegisterCounter("cursors_aux", in);
  numberOfCondCursorsCounter = metrics::MustRegisterCounter("cursors_cond", in);
  // Timers are numbered apart from counters, so this one gets index 0 and the next counter still
  // gets index 3.
  planningTimer = metrics::MustRegisterTimer("planning_time", in);
  floatBlocksDecodedCounter = metrics::MustRegisterCounter("float_blocks_decoded", in);
  floatBlocksSizeCounter = metrics::MustRegisterCounter("float_blocks_size_bytes", in);
  integerBlocksDecodedCounter = metrics::MustRegisterCounter("integer_blocks_decoded", in);
  integerBlocksSizeCounter = metrics::MustRegisterCounter("integer_blocks_size_bytes", in);
  unsignedBlocksDecodedCounter = metrics::MustRegisterCounter("unsigned_blocks_decoded", in);
  unsignedBlocksSizeCounter = metrics::MustRegisterCounter("unsigned_blocks_size_bytes", in);
  stringBlocksDecodedCounter = metrics::MustRegisterCounter("string_blocks_decoded", in);
  stringBlocksSizeCounter = metrics::MustRegisterCounter("string_blocks_size_bytes", in);
  booleanBlocksDecodedCounter = metrics::MustRegisterCounter("boolean_blocks_decoded", in);
  booleanBlocksSizeCounter = metrics::MustRegisterCounter("boolean_blocks_size_bytes", in);
}

namespace {
// A program that links these variables runs the package start-up, which
// sets them, even when it decodes no block.
[[maybe_unused]] const bool started = (packageStartup(), true);
}  // namespace

}  // namespace vorn::tsm1
