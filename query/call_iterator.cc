/*
 * Binds an aggregate call and the kind of its input to the code that reduces it. A constexpr table
 * pairs call names and input kinds with build functions, which are template instances over one
 * reduce function or the mean reducer. NewCallIterator checks the expression, then the name, then
 * looks for the pair in the table, and the matching row's build function makes the reduce
 * iterator. The input travels by reference through all of this and is moved from only inside the
 * chosen build function, so a refusal leaves it with the caller.
 */
#include "query/call_iterator.h"

#include <array>

#include "pkg/errors/panic.h"
#include "pkg/format/type_name.h"
#include "query/functions.h"
#include "query/reduce_iterator.h"

namespace vorn::query {

namespace {

using vornql::DataType;

// A create function that makes a function reducer over fn; with preset, the
// running result starts as a zero point at ZeroTime (count from 0, sum from
// 0).
template <typename In, typename Out, ReduceFunc<In, Out> Fn, bool Preset>
FuncReducer<In, Out, Fn> funcReducer() {
  // Without Preset the optional stays empty, so min, max, first and last start with no running
  // point instead of a zero that could pass for an input value.
  std::optional<Out> preset;
  if constexpr (Preset) {
    preset.emplace();
    preset->Time = ZeroTime;
  }
  return FuncReducer<In, Out, Fn>(Fn, std::move(preset));
}

// Mean is not made over a reduce function as the other calls are; this gives its reducer the same
// create form without arguments that build takes.
template <typename In>
MeanReducer<In> meanReducer() {
  return MeanReducer<In>();
}

using Build = IteratorPtr (*)(IteratorPtr& input, const IteratorOptions& opt);

// Builds the reduce iterator from In to Out with the create function.
template <typename In, typename Out, auto Create>
IteratorPtr build(IteratorPtr& input, const IteratorOptions& opt) {
  // This is where the caller loses the input. In must be the point type of the row's input kind,
  // as the kind found at run time is what picked this instance.
  return newReduceIterator<In, Out>(AsTyped<In>(std::move(input)), opt, Create);
}

// For count, whose result is an integer whatever it counts.
template <typename In, ReduceFunc<In, IntegerPoint> Fn, bool Preset>
constexpr Build toInteger = build<In, IntegerPoint, funcReducer<In, IntegerPoint, Fn, Preset>>;
// For calls whose result has the input's kind. Count over integers fits here too, its input and
// output both being IntegerPoint.
template <typename P, ReduceFunc<P, P> Fn, bool Preset>
constexpr Build same = build<P, P, funcReducer<P, P, Fn, Preset>>;
// The mean is a float for integer and unsigned inputs as well.
template <typename In>
constexpr Build mean = build<In, FloatPoint, meanReducer<In>>;

// A pair without a row is a refusal: strings have none for min, max, sum and mean, booleans none
// for sum and mean.
struct Row {
  std::string_view call;
  DataType input;
  Build build;
};

// The binding of call and input kind.
constexpr Row kRows[] = {
    {"count", DataType::Float, toInteger<FloatPoint, CountReduce<FloatPoint>, true>},
    {"count", DataType::Integer, same<IntegerPoint, CountReduce<IntegerPoint>, true>},
    {"count", DataType::Unsigned, toInteger<UnsignedPoint, CountReduce<UnsignedPoint>, true>},
    {"count", DataType::String, toInteger<StringPoint, CountReduce<StringPoint>, true>},
    {"count", DataType::Boolean, toInteger<BooleanPoint, CountReduce<BooleanPoint>, true>},
    {"min", DataType::Float, same<FloatPoint, MinReduce<FloatPoint>, false>},
    {"min", DataType::Integer, same<IntegerPoint, MinReduce<IntegerPoint>, false>},
    {"min", DataType::Unsigned, same<UnsignedPoint, MinReduce<UnsignedPoint>, false>},
    {"min", DataType::Boolean, same<BooleanPoint, MinReduce<BooleanPoint>, false>},
    {"max", DataType::Float, same<FloatPoint, MaxReduce<FloatPoint>, false>},
    {"max", DataType::Integer, same<IntegerPoint, MaxReduce<IntegerPoint>, false>},
    {"max", DataType::Unsigned, same<UnsignedPoint, MaxReduce<UnsignedPoint>, false>},
    {"max", DataType::Boolean, same<BooleanPoint, MaxReduce<BooleanPoint>, false>},
    {"sum", DataType::Float, same<FloatPoint, SumReduce<FloatPoint>, true>},
    {"sum", DataType::Integer, same<IntegerPoint, SumReduce<IntegerPoint>, true>},
    {"sum", DataType::Unsigned, same<UnsignedPoint, SumReduce<UnsignedPoint>, true>},
    {"first", DataType::Float, same<FloatPoint, FirstReduce<FloatPoint>, false>},
    {"first", DataType::Integer, same<IntegerPoint, FirstReduce<IntegerPoint>, false>},
    {"first", DataType::Unsigned, same<UnsignedPoint, FirstReduce<UnsignedPoint>, false>},
    {"first", DataType::String, same<StringPoint, FirstReduce<StringPoint>, false>},
    {"first", DataType::Boolean, same<BooleanPoint, FirstReduce<BooleanPoint>, false>},
    {"last", DataType::Float, same<FloatPoint, LastReduce<FloatPoint>, false>},
    {"last", DataType::Integer, same<IntegerPoint, LastReduce<IntegerPoint>, false>},
    {"last", DataType::Unsigned, same<UnsignedPoint, LastReduce<UnsignedPoint>, false>},
    {"last", DataType::String, same<StringPoint, LastReduce<StringPoint>, false>},
    {"last", DataType::Boolean, same<BooleanPoint, LastReduce<BooleanPoint>, false>},
    {"mean", DataType::Float, mean<FloatPoint>},
    {"mean", DataType::Integer, mean<IntegerPoint>},
    {"mean", DataType::Unsigned, mean<UnsignedPoint>},
};

// Kept apart from the rows so that an unknown name and a known call over the wrong kind get
// different errors. A call added to the rows must be added here too, or it is refused as
// unsupported.
constexpr std::array<std::string_view, 7> kCalls = {"count", "min", "max", "sum", "first", "last", "mean"};

}  // namespace

Result<IteratorPtr> NewCallIterator(IteratorPtr&& input, const IteratorOptions& opt) {
  const auto* call = vornql::As<vornql::Call>(opt.Expr.get());
  if (call == nullptr) Panic("query: a call iterator needs a call expression");
  const std::string_view name = call->Name;
  bool known = false;
  // The match is exact, case included: "max" is known, "MAX" is not.
  for (std::string_view c : kCalls) known = known || c == name;
  if (!known) return Failf("unsupported function call: {}", name);

  const DataType kind = IteratorDataType(input.get());
  for (const Row& row : kRows) {
    // Each pair has one row, so the first match is the only one. Here input is a named reference
    // and no move has happened yet.
    if (row.call == name && row.input == kind) return row.build(input, opt);
  }
  return Failf("unsupported {} iterator type: {}", name, format::TypeNameOf(input.get()));
}

}  // namespace vorn::query
