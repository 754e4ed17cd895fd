// The metrics of the TSM package, all in the group "tsm1" of the
// process-wide registry. Each variable holds the identifier the registry
// returned; they are set by the package start-up before any other use and
// only read afterwards.
#pragma once

#include "pkg/metrics/metrics.h"

namespace vorn::tsm1 {

extern metrics::GID tsmGroup;
extern metrics::ID numberOfRefCursorsCounter;
extern metrics::ID numberOfAuxCursorsCounter;
extern metrics::ID numberOfCondCursorsCounter;
extern metrics::ID planningTimer;
extern metrics::ID floatBlocksDecodedCounter;
extern metrics::ID floatBlocksSizeCounter;
extern metrics::ID integerBlocksDecodedCounter;
extern metrics::ID integerBlocksSizeCounter;
extern metrics::ID unsignedBlocksDecodedCounter;
extern metrics::ID unsignedBlocksSizeCounter;
extern metrics::ID stringBlocksDecodedCounter;
extern metrics::ID stringBlocksSizeCounter;
extern metrics::ID booleanBlocksDecodedCounter;
extern metrics::ID booleanBlocksSizeCounter;

// Registers the group and its metrics in the process-wide registry, in the
// order of the variables above. Called once, by the package start-up.
void registerMetrics();

}  // namespace vorn::tsm1
