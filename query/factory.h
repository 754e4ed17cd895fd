// The factories that combine iterators into one: merging (plain, sorted or
// in parallel tasks), limiting and making interruptible.
//
// Every iterator of the engine is of one of the five kinds; an input of
// another kind is a programming error that stops the program.
#pragma once

#include <memory>

#include "pkg/pool/signal.h"
#include "query/iterator.h"

namespace vorn::query {

// One merge iterator over the present inputs of the first input's kind
// (inputs of other kinds are closed and dropped); the input itself when
// only one is present, null when none is.
IteratorPtr NewMergeIterator(Iterators inputs, const IteratorOptions& opt);

// The same with the sorted merge iterator.
IteratorPtr NewSortedMergeIterator(Iterators inputs, const IteratorOptions& opt);

// The present inputs cut into k = min(count, parallelism) groups in order
// (size count / k each, the last taking the rest), each group merged and
// read ahead by a parallel iterator, then merged on the caller's thread. A
// parallelism below 1 counts as 1. The input itself when only one is
// present, null when none is.
IteratorPtr NewParallelMergeIterator(Iterators inputs, const IteratorOptions& opt, int parallelism);

// The parallel iterator of the input's kind; null for a null input.
IteratorPtr newParallelIterator(IteratorPtr input);

// The limit iterator of the input's kind, applying opt's Limit and Offset.
// The input must be present.
IteratorPtr NewLimitIterator(IteratorPtr input, const IteratorOptions& opt);

// The interrupt iterator of the input's kind, polling closing. The input
// must be present.
IteratorPtr NewInterruptIterator(IteratorPtr input, std::shared_ptr<const pool::Signal> closing);

}  // namespace vorn::query
