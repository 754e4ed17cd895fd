/*
 * Combines iterators by finding the point kind at run time and building the matching typed
 * iterator. Merges first drop null inputs and hand back a lone input unwrapped, which the parallel
 * merge relies on when a group or the whole set has just one member. Iterators::Merge ties the
 * pieces together: it picks the plain or sorted merge, adds the interrupt wrapper and, for a call,
 * aggregates the partial results again.
 */
#include "query/factory.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "query/call_iterator.h"
#include "query/limit_iterator.h"
#include "query/merge_iterator.h"
#include "query/parallel_iterator.h"
#include "query/sorted_merge_iterator.h"

namespace vorn::query {

namespace {

// Builds make<P>(input) for the kind P of input, or stops with the text of
// what.
template <template <typename> typename Make, typename... Args>
IteratorPtr byKind(std::string_view what, IteratorPtr input, Args&&... args) {
  return ByKind(what, std::move(input), [&]<typename P>(TypedIteratorPtr<P> in) -> IteratorPtr {
    // The arguments are passed on as lvalues, so a functor that takes one by value, as
    // makeInterrupt does, works on its own copy.
    return Make<P>()(std::move(in), args...);
  });
}

// These makers are class templates because byKind takes a template template parameter, which a
// function template cannot fill.
template <typename P>
struct makeLimit {
  IteratorPtr operator()(TypedIteratorPtr<P> in, const IteratorOptions& opt) const {
    return std::make_unique<limitIterator<P>>(std::move(in), opt);
  }
};
template <typename P>
struct makeInterrupt {
  IteratorPtr operator()(TypedIteratorPtr<P> in, std::shared_ptr<const pool::Signal> closing) const {
    return std::make_unique<interruptIterator<P>>(std::move(in), std::move(closing));
  }
};
template <typename P>
struct makeParallel {
  IteratorPtr operator()(TypedIteratorPtr<P> in) const { return newTypedParallelIterator(std::move(in)); }
};

// The merge of two or more present inputs, of the first one's kind.
template <bool Sorted>
IteratorPtr merge(Iterators inputs, const IteratorOptions& opt) {
  inputs = std::move(inputs).filterNonNil();
  if (inputs.empty()) return nullptr;
  // A lone input returns before its kind is looked at, so the unsupported-kind stop needs at least
  // two present inputs.
  if (inputs.size() == 1) return std::move(inputs[0]);
  CoercedIterators typed = std::move(inputs).coerce();
  return std::visit(
      [&]<typename L>(L& list) -> IteratorPtr {
        // The untyped list is the alternative for inputs of no known kind. The constexpr branches
        // compile only the merge call that fits each list type.
        if constexpr (std::is_same_v<L, Iterators>) {
          PanicUnsupportedIterator(Sorted ? "sorted merge" : "merge", list.front().get());
        } else if constexpr (Sorted) {
          return newSortedMergeIterator(std::move(list), opt);
        } else {
          return newMergeIterator(std::move(list), opt);
        }
      },
      typed);
}

}  // namespace

IteratorPtr NewMergeIterator(Iterators inputs, const IteratorOptions& opt) {
  return merge<false>(std::move(inputs), opt);
}

IteratorPtr NewSortedMergeIterator(Iterators inputs, const IteratorOptions& opt) {
  return merge<true>(std::move(inputs), opt);
}

IteratorPtr newParallelIterator(IteratorPtr input) {
  if (input == nullptr) return nullptr;
  return byKind<makeParallel>("parallel", std::move(input));
}

IteratorPtr NewParallelMergeIterator(Iterators inputs, const IteratorOptions& opt, int parallelism) {
  inputs = std::move(inputs).filterNonNil();
  const size_t n = inputs.size();
  if (n == 0) return nullptr;
  if (n == 1) return std::move(inputs[0]);
  // The clamp to 1 comes before the cast, since a negative int would turn into a huge size_t and
  // give n groups. With k at most n, size is at least 1 and no group is empty.
  const size_t k = std::min(n, size_t(std::max(parallelism, 1)));
  const size_t size = n / k;
  Iterators groups;
  groups.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    const size_t from = i * size;
    // For 7 inputs and k = 3, size is 2 and the ranges are [0,2), [2,4) and [4,7).
    const size_t to = i + 1 == k ? n : from + size;
    Iterators group;
    for (size_t j = from; j < to; ++j) group.push_back(std::move(inputs[j]));
    groups.push_back(newParallelIterator(NewMergeIterator(std::move(group), opt)));
  }
  return NewMergeIterator(std::move(groups), opt);
}

IteratorPtr NewLimitIterator(IteratorPtr input, const IteratorOptions& opt) {
  return byKind<makeLimit>("limit", std::move(input), opt);
}

IteratorPtr NewInterruptIterator(IteratorPtr input, std::shared_ptr<const pool::Signal> closing) {
  return byKind<makeInterrupt>("interrupt", std::move(input), std::move(closing));
}

Result<IteratorPtr> Iterators::Merge(const IteratorOptions& opt) && {
  const bool isCall = vornql::IsA<vornql::Call>(opt.Expr.get());
  if (!isCall && opt.Ordered) {
    IteratorPtr sorted = NewSortedMergeIterator(std::move(*this), opt);
    // The null check is needed because NewInterruptIterator stops the program on a null input.
    if (sorted != nullptr && opt.InterruptCh != nullptr) {
      sorted = NewInterruptIterator(std::move(sorted), opt.InterruptCh);
    }
    return sorted;
  }
  IteratorPtr merged = NewMergeIterator(std::move(*this), opt);
  if (merged == nullptr) return merged;
  // The interrupt wrapper goes below the call iterator, so the signal is polled while the
  // aggregate reads its input, not just between its results.
  if (opt.InterruptCh != nullptr) merged = NewInterruptIterator(std::move(merged), opt.InterruptCh);
  if (!isCall) return merged;

  IteratorOptions local = opt;
  const auto* call = vornql::As<vornql::Call>(opt.Expr.get());
  // Inputs of a count are already partial counts: 2 and 3 must add up to 5, while counting them
  // again would give 2.
  if (call->Name == "count") local.Expr = std::make_shared<vornql::Call>("sum", call->Args);
  Result<IteratorPtr> r = NewCallIterator(std::move(merged), local);
  // This relies on NewCallIterator leaving merged in place when it fails. The close error is
  // dropped so that the caller sees the reason for the failure.
  if (!r) (void)merged->Close();
  return r;
}

}  // namespace vorn::query
