/*
 * Decides the result type of a math call and computes its value, in two independent steps that
 * each choose by name. Typing answers a refused argument type with an error, while evaluation
 * reports none: it gives a null for values it cannot use and nullopt for calls it does not know.
 * The table of one-argument float functions serves both steps, so a name added there is typed and
 * evaluated alike. Nothing is kept between calls.
 */
#include "query/math.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace vorn::query {

using vornql::DataType;
using vornql::Value;

namespace {

// Unknown passes, so a missing or untyped argument is not refused: pow with one Float still types
// as Float.
bool isNumber(DataType d) {
  return d == DataType::Unknown || d == DataType::Float || d == DataType::Integer || d == DataType::Unsigned;
}

Error argError(std::string_view which, std::string_view name, DataType d) {
  return Errorf("invalid argument type for the {} argument in {}(): {}", which, name, vornql::DataTypeString(d));
}

// The value as a float, or nullopt when it is not a number.
std::optional<double> asFloat(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Float: return v.float64();
    // Integers beyond 2^53 may be rounded here: 2^53 + 1 becomes 2^53.
    case Value::Kind::Integer: return double(v.integer());
    case Value::Kind::Unsigned: return double(v.unsigned64());
    default: return std::nullopt;
  }
}

// Half away from zero; NaN and the infinities unchanged.
double roundHalfAway(double x) {
  // For NaN and the infinities x - t is NaN, the test below is false and t comes back as it is.
  // Testing the fraction rather than adding 0.5 to x keeps 0.49999999999999994 at 0, as that sum
  // would round up to 1.
  const double t = std::trunc(x);
  if (std::abs(x - t) >= 0.5) return t + std::copysign(1.0, x);
  return t;
}

// abs, ceil, floor and round: floats through f, signed integers through
// onInt, unsigned integers unchanged, anything else a null.
template <typename IntFn>
Value integral(const Value& v, double (*f)(double), IntFn onInt) {
  switch (v.kind()) {
    case Value::Kind::Float: return Value::Float(f(v.float64()));
    case Value::Kind::Integer: return onInt(v.integer());
    case Value::Kind::Unsigned: return v;
    default: return Value();
  }
}

// Integers are whole already; keeping them out of the float path preserves values above 2^53.
Value keepInt(int64_t i) { return Value::Integer(i); }

Value absInt(int64_t i) {
  // The smallest integer has no positive counterpart: a null.
  if (i == std::numeric_limits<int64_t>::min()) return Value();
  return Value::Integer(i < 0 ? -i : i);
}

double absFloat(double x) { return std::fabs(x); }
double ceilFloat(double x) { return std::ceil(x); }
double floorFloat(double x) { return std::floor(x); }

struct Unary {
  std::string_view name;
  double (*fn)(double);
};

constexpr Unary kUnary[] = {
    {"sin", [](double x) { return std::sin(x); }},   {"cos", [](double x) { return std::cos(x); }},
    {"tan", [](double x) { return std::tan(x); }},   {"asin", [](double x) { return std::asin(x); }},
    {"acos", [](double x) { return std::acos(x); }}, {"atan", [](double x) { return std::atan(x); }},
    {"exp", [](double x) { return std::exp(x); }},   {"ln", [](double x) { return std::log(x); }},
    {"log2", [](double x) { return std::log2(x); }}, {"log10", [](double x) { return std::log10(x); }},
    {"sqrt", [](double x) { return std::sqrt(x); }},
};

}  // namespace

Result<DataType> MathTypeMapper::CallType(std::string_view name, std::span<const DataType> args) const {
  const DataType first = args.size() > 0 ? args[0] : DataType::Unknown;
  const DataType second = args.size() > 1 ? args[1] : DataType::Unknown;
  if (name == "abs" || name == "ceil" || name == "floor" || name == "round") {
    if (!isNumber(first)) return Fail(argError("first", name, first));
    return first;
  }
  // Both names are also in kUnary, whose looser test takes integers, so this branch must come
  // before the loop.
  if (name == "asin" || name == "acos") {
    if (first != DataType::Unknown && first != DataType::Float) return Fail(argError("first", name, first));
    return DataType::Float;
  }
  if (name == "pow" || name == "atan2") {
    if (!isNumber(first)) return Fail(argError("first", name, first));
    if (!isNumber(second)) return Fail(argError("second", name, second));
    return DataType::Float;
  }
  for (const Unary& u : kUnary) {
    if (u.name == name) {
      if (!isNumber(first)) return Fail(argError("first", name, first));
      return DataType::Float;
    }
  }
  if (name == "log") {
    if (!isNumber(first)) return Fail(argError("first", name, first));
    return DataType::Float;
  }
  // Success, not an error: a name that is no math call is not refused here.
  return DataType::Unknown;
}

std::optional<vornql::Value> MathValuer::Call(std::string_view name, std::span<const vornql::Value> args) const {
  using vornql::Value;
  if (args.size() == 1) {
    const vornql::Value& v = args[0];
    if (name == "abs") return integral(v, absFloat, absInt);
    if (name == "ceil") return integral(v, ceilFloat, keepInt);
    if (name == "floor") return integral(v, floorFloat, keepInt);
    if (name == "round") return integral(v, roundHalfAway, keepInt);
    for (const Unary& u : kUnary) {
      if (u.name != name) continue;
      std::optional<double> x = asFloat(v);
      if (!x) return Value();
      return Value::Float(u.fn(*x));
    }
    return std::nullopt;
  }
  if (args.size() == 2) {
    double (*fn)(double, double) = nullptr;
    if (name == "log") {
      // A quotient of natural logarithms, with b as the base: log(8, 2) gives 3, but log(1000, 10)
      // gives 2.9999999999999996.
      fn = [](double a, double b) { return std::log(a) / std::log(b); };
    } else if (name == "pow") {
      fn = [](double a, double b) { return std::pow(a, b); };
    } else if (name == "atan2") {
      fn = [](double a, double b) { return std::atan2(a, b); };
    } else {
      // Leaves before the arguments are looked at, so an unknown name gives nullopt even with
      // strings.
      return std::nullopt;
    }
    std::optional<double> a = asFloat(args[0]);
    std::optional<double> b = asFloat(args[1]);
    if (!a || !b) return Value();
    return Value::Float(fn(*a, *b));
  }
  return std::nullopt;
}

}  // namespace vorn::query
