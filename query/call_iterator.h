// Call iterators: one aggregate call (count, min, max, sum, first, last,
// mean) over a typed input, per window and group.
#pragma once

#include "query/iterator.h"

namespace vorn::query {

// The reduce iterator and reducer of the call named by opt.Expr for the
// kind of input, or an error: "unsupported function call: NAME" for a call
// outside the seven, "unsupported NAME iterator type: TYPE" for a kind the
// call does not take (or a null input). On success the result owns the
// input; on failure input is left as it was, neither read nor closed.
// opt.Expr must be a call.
Result<IteratorPtr> NewCallIterator(IteratorPtr&& input, const IteratorOptions& opt);

}  // namespace vorn::query
