// The aggregate calls of the query engine: the typing of calls, the
// reducers that compute them and their reduce functions.
#pragma once

#include <memory>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "pkg/errors/error.h"
#include "query/iterator_options.h"
#include "query/point.h"
#include "vornql/type_mapper.h"

namespace vorn::query {

// Types the seven aggregate calls that the engine computes: mean is Float,
// count Integer, min, max, sum, first and last the type of their first
// argument; any other call is Unknown. Stateless.
class CallTypeMapper : public vornql::CallTypeMapper {
 public:
  vornql::DataType MapType(const vornql::Measurement&, std::string_view) const override {
    return vornql::DataType::Unknown;
  }
  Result<vornql::DataType> CallType(std::string_view name, std::span<const vornql::DataType> args) const override;
};

// The aggregate calls, then the further functions of the query language:
// elapsed is Integer, the sixteen transforming and predicting functions are
// Float, and every other call has the type of its first argument. A call
// without arguments where that rule applies is Unknown. Stateless.
class FunctionTypeMapper final : public CallTypeMapper {
 public:
  Result<vornql::DataType> CallType(std::string_view name, std::span<const vornql::DataType> args) const override;
};

// ---- Reducers ---------------------------------------------------------------

// Takes the points of one group in one window, one call per non-null point
// in arrival order.
template <typename P>
class PointAggregator {
 public:
  virtual ~PointAggregator() = default;
  virtual void Aggregate(const P* p) = 0;
};

// Gives the aggregate once the window ends; called once, after at least one
// point was aggregated.
template <typename P>
class PointEmitter {
 public:
  virtual ~PointEmitter() = default;
  virtual std::vector<P> Emit() = 0;
};

using FloatPointAggregator = PointAggregator<FloatPoint>;
using IntegerPointAggregator = PointAggregator<IntegerPoint>;
using UnsignedPointAggregator = PointAggregator<UnsignedPoint>;
using StringPointAggregator = PointAggregator<StringPoint>;
using BooleanPointAggregator = PointAggregator<BooleanPoint>;
using FloatPointEmitter = PointEmitter<FloatPoint>;
using IntegerPointEmitter = PointEmitter<IntegerPoint>;
using UnsignedPointEmitter = PointEmitter<UnsignedPoint>;
using StringPointEmitter = PointEmitter<StringPoint>;
using BooleanPointEmitter = PointEmitter<BooleanPoint>;

// One object that aggregates points of kind In and emits points of kind
// Out: the reducer of one group in one window.
template <typename In, typename Out>
class Reducer : public PointAggregator<In>, public PointEmitter<Out> {};

// The weight of a point: its Aggregated count when 2 or more, else 1.
template <typename P>
uint32_t weight(const P& p) {
  return p.Aggregated >= 2 ? p.Aggregated : 1;
}

// What a reduce function gives: the running result's new time, value and
// auxiliary array.
template <typename Out>
using ReduceResult = std::tuple<int64_t, typename Out::ValueType, AuxPtr>;

// Folds curr into the running result prev (absent for the first point).
template <typename In, typename Out>
using ReduceFunc = ReduceResult<Out> (*)(const Out* prev, const In* curr);

using FloatReduceFunc = ReduceFunc<FloatPoint, FloatPoint>;
using FloatReduceIntegerFunc = ReduceFunc<FloatPoint, IntegerPoint>;
using IntegerReduceFunc = ReduceFunc<IntegerPoint, IntegerPoint>;
using UnsignedReduceFunc = ReduceFunc<UnsignedPoint, UnsignedPoint>;
using UnsignedReduceIntegerFunc = ReduceFunc<UnsignedPoint, IntegerPoint>;
using StringReduceFunc = ReduceFunc<StringPoint, StringPoint>;
using StringReduceIntegerFunc = ReduceFunc<StringPoint, IntegerPoint>;
using BooleanReduceFunc = ReduceFunc<BooleanPoint, BooleanPoint>;
using BooleanReduceIntegerFunc = ReduceFunc<BooleanPoint, IntegerPoint>;

// Holds the running result as a point of the output kind and folds each
// point into it with fn; Aggregated sums the weights. With Fixed, the
// reducer calls that function, known where it is compiled (the call
// iterators' case, so that the call can be inlined), and fn is not used.
template <typename In, typename Out, auto Fixed = nullptr>
class FuncReducer final : public Reducer<In, Out> {
 public:
  // With a preset, the running result starts as that point.
  explicit FuncReducer(ReduceFunc<In, Out> fn = Fixed, std::optional<Out> preset = std::nullopt)
      : prev_(std::move(preset)), fn_(fn) {}

  void Aggregate(const In* p) override {
    auto [t, v, aux] = fold(prev_ ? &*prev_ : nullptr, p);
    if (!prev_) prev_.emplace();
    prev_->Time = t;
    prev_->Value = std::move(v);
    prev_->Aux = std::move(aux);
    prev_->Aggregated += weight(*p);
  }

  // Appends a copy of the running result, sharing its auxiliary array.
  void EmitTo(std::vector<Out>& out) const {
    if (prev_) out.push_back(*prev_);
  }
  std::vector<Out> Emit() override {
    std::vector<Out> out;
    EmitTo(out);
    return out;
  }

 private:
  ReduceResult<Out> fold(const Out* prev, const In* curr) const {
    if constexpr (!std::is_same_v<decltype(Fixed), std::nullptr_t>) {
      return Fixed(prev, curr);
    } else {
      return fn_(prev, curr);
    }
  }

  std::optional<Out> prev_;
  ReduceFunc<In, Out> fn_;
};

using FloatFuncReducer = FuncReducer<FloatPoint, FloatPoint>;
using FloatFuncIntegerReducer = FuncReducer<FloatPoint, IntegerPoint>;
using IntegerFuncReducer = FuncReducer<IntegerPoint, IntegerPoint>;
using UnsignedFuncReducer = FuncReducer<UnsignedPoint, UnsignedPoint>;
using UnsignedFuncIntegerReducer = FuncReducer<UnsignedPoint, IntegerPoint>;
using StringFuncReducer = FuncReducer<StringPoint, StringPoint>;
using StringFuncIntegerReducer = FuncReducer<StringPoint, IntegerPoint>;
using BooleanFuncReducer = FuncReducer<BooleanPoint, BooleanPoint>;
using BooleanFuncIntegerReducer = FuncReducer<BooleanPoint, IntegerPoint>;

// Keeps a weighted sum and count and emits their quotient as a float at
// ZeroTime. Integer sums are kept in 128 bits and the count in 64, so that a
// mean does not wrap where its points do not.
template <typename In>
class MeanReducer final : public Reducer<In, FloatPoint> {
 public:
  void Aggregate(const In* p) override {
    const uint32_t w = weight(*p);
    if constexpr (std::is_same_v<In, FloatPoint>) {
      // A single raw point adds its value as it is.
      if (w == 1) {
        sum_ += p->Value;
        ++count_;
        return;
      }
      sum_ += double(w) * p->Value;
    } else {
      // Two's complement in 128 bits: a negative value adds its wrapped
      // form, and the sum is read back as signed for integers.
      using Wide = unsigned __int128;
      const Wide v = std::is_signed_v<typename In::ValueType> ? Wide(static_cast<__int128>(p->Value))
                                                              : Wide(p->Value);
      sum_ += v * Wide(w);
    }
    count_ += w;
  }

  // Appends the one point of the mean.
  void EmitTo(std::vector<FloatPoint>& out) const {
    FloatPoint& p = out.emplace_back();
    p.Time = ZeroTime;
    p.Value = mean();
    p.Aggregated = uint32_t(count_);
  }
  std::vector<FloatPoint> Emit() override {
    std::vector<FloatPoint> out;
    EmitTo(out);
    return out;
  }

 private:
  double mean() const {
    if constexpr (std::is_same_v<In, FloatPoint>) {
      return sum_ / double(count_);
    } else if constexpr (std::is_signed_v<typename In::ValueType>) {
      return double(static_cast<__int128>(sum_)) / double(count_);
    } else {
      return double(sum_) / double(count_);
    }
  }

  std::conditional_t<std::is_same_v<In, FloatPoint>, double, unsigned __int128> sum_ = 0;
  uint64_t count_ = 0;
};

using FloatMeanReducer = MeanReducer<FloatPoint>;
using IntegerMeanReducer = MeanReducer<IntegerPoint>;
using UnsignedMeanReducer = MeanReducer<UnsignedPoint>;

// ---- Reduce functions ---------------------------------------------------------

// count: one more, whatever the point's weight.
template <typename In>
ReduceResult<IntegerPoint> CountReduce(const IntegerPoint* prev, const In*) {
  // Wrapping addition, as for every integer sum of the engine.
  return {ZeroTime, prev ? int64_t(uint64_t(prev->Value) + 1) : 1, nullptr};
}

// sum: IEEE addition for floats, 64-bit wrapping addition for integers.
template <typename P>
ReduceResult<P> SumReduce(const P* prev, const P* curr) {
  if (prev == nullptr) return {ZeroTime, curr->Value, nullptr};
  using V = typename P::ValueType;
  if constexpr (std::is_same_v<V, double>) {
    return {prev->Time, prev->Value + curr->Value, nullptr};
  } else {
    return {prev->Time, V(std::make_unsigned_t<V>(prev->Value) + std::make_unsigned_t<V>(curr->Value)), nullptr};
  }
}

// The selected point as the running result: its time, value and a copy of
// its auxiliary array.
template <typename P>
ReduceResult<P> selectPoint(const P* p) {
  return {p->Time, p->Value, p->Aux ? std::make_shared<AuxValues>(*p->Aux) : nullptr};
}

template <typename P>
ReduceResult<P> keepPoint(const P* p) {
  return {p->Time, p->Value, p->Aux};
}

// min: the smaller value, the earlier time on a tie (false before true).
template <typename P>
ReduceResult<P> MinReduce(const P* prev, const P* curr) {
  if (prev == nullptr || curr->Value < prev->Value || (curr->Value == prev->Value && curr->Time < prev->Time)) {
    return selectPoint(curr);
  }
  return keepPoint(prev);
}

// max: the greater value, the earlier time on a tie (true before false).
template <typename P>
ReduceResult<P> MaxReduce(const P* prev, const P* curr) {
  if (prev == nullptr || curr->Value > prev->Value || (curr->Value == prev->Value && curr->Time < prev->Time)) {
    return selectPoint(curr);
  }
  return keepPoint(prev);
}

// first: the earlier time, the greater value on a tie; for booleans false
// wins the tie.
template <typename P>
ReduceResult<P> FirstReduce(const P* prev, const P* curr) {
  bool tieWins;
  if constexpr (std::is_same_v<typename P::ValueType, bool>) {
    tieWins = !curr->Value && prev != nullptr && prev->Value;
  } else {
    tieWins = prev != nullptr && curr->Value > prev->Value;
  }
  if (prev == nullptr || curr->Time < prev->Time || (curr->Time == prev->Time && tieWins)) return selectPoint(curr);
  return keepPoint(prev);
}

// last: the later time, the greater value on a tie (true before false).
template <typename P>
ReduceResult<P> LastReduce(const P* prev, const P* curr) {
  if (prev == nullptr || curr->Time > prev->Time || (curr->Time == prev->Time && curr->Value > prev->Value)) {
    return selectPoint(curr);
  }
  return keepPoint(prev);
}

}  // namespace vorn::query
