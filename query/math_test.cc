/*
 * Checks the typing and the evaluation of math calls separately, mostly by tables of a name, its
 * arguments and the wanted result. The typing table compares error texts in full, so rewording a
 * message fails here. Evaluation goes through two helpers, one returning the raw optional and one
 * insisting on a float. The raw form matters because a present null and nullopt mean different
 * things: the call was recognised but not computable, or not recognised at all.
 */
#include "query/math.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vorn::query {
namespace {

using vornql::DataType;
using vornql::Value;
using enum vornql::DataType;

// An empty err means that the call must succeed with want; otherwise only the message is compared
// and want is a filler.
struct TypeCase {
  std::string_view name;
  std::vector<DataType> args;
  DataType want;
  std::string err;
};

TEST(MathTypeMapperTest, Table) {
  // With no argument abs is Unknown, as it repeats its first type, while acos is Float whenever it
  // is accepted. For pow with two bad types the first is reported. log is tested on its first
  // argument alone, so a String second passes, and median is no math call: Unknown without an
  // error.
  const TypeCase cases[] = {
      {"abs", {Unsigned}, Unsigned, ""},
      {"abs", {}, Unknown, ""},
      {"ceil", {Integer}, Integer, ""},
      {"floor", {Float}, Float, ""},
      {"round", {String}, Unknown, "invalid argument type for the first argument in round(): string"},
      {"sqrt", {String}, Unknown, "invalid argument type for the first argument in sqrt(): string"},
      {"sqrt", {Integer}, Float, ""},
      {"sin", {Unsigned}, Float, ""},
      {"cos", {Unknown}, Float, ""},
      {"tan", {Boolean}, Unknown, "invalid argument type for the first argument in tan(): boolean"},
      {"atan", {Float}, Float, ""},
      {"exp", {Time}, Unknown, "invalid argument type for the first argument in exp(): time"},
      {"ln", {Integer}, Float, ""},
      {"log2", {Tag}, Unknown, "invalid argument type for the first argument in log2(): tag"},
      {"log10", {AnyField}, Unknown, "invalid argument type for the first argument in log10(): field"},
      {"log", {Float, String}, Float, ""},
      {"log", {Duration}, Unknown, "invalid argument type for the first argument in log(): duration"},
      {"asin", {Float}, Float, ""},
      {"asin", {Integer}, Unknown, "invalid argument type for the first argument in asin(): integer"},
      {"acos", {Unsigned}, Unknown, "invalid argument type for the first argument in acos(): unsigned"},
      {"acos", {}, Float, ""},
      {"pow", {Float, Boolean}, Unknown, "invalid argument type for the second argument in pow(): boolean"},
      {"pow", {String, Boolean}, Unknown, "invalid argument type for the first argument in pow(): string"},
      {"pow", {Float}, Float, ""},
      {"atan2", {Integer, Unsigned}, Float, ""},
      {"atan2", {Integer, String}, Unknown, "invalid argument type for the second argument in atan2(): string"},
      {"median", {String}, Unknown, ""},
  };
  const MathTypeMapper m;
  for (const TypeCase& c : cases) {
    Result<DataType> got = m.CallType(c.name, c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

std::optional<Value> call(std::string_view name, std::vector<Value> args) {
  return MathValuer().Call(name, args);
}

double callFloat(std::string_view name, std::vector<Value> args) {
  std::optional<Value> v = call(name, std::move(args));
  // A wrong kind is reported without stopping the test, and the 0 returned avoids reading an empty
  // optional.
  EXPECT_TRUE(v && v->kind() == Value::Kind::Float) << name;
  return v && v->kind() == Value::Kind::Float ? v->float64() : 0;
}

TEST(MathValuerTest, AgainstTheMathLibrary) {
  struct Unary {
    std::string_view name;
    double (*fn)(double);
  };
  // Written out again, as kUnary is private to math.cc; a name tied to the wrong function there
  // shows up here.
  const Unary unary[] = {
      {"sin", [](double x) { return std::sin(x); }},     {"cos", [](double x) { return std::cos(x); }},
      {"tan", [](double x) { return std::tan(x); }},     {"asin", [](double x) { return std::asin(x); }},
      {"acos", [](double x) { return std::acos(x); }},   {"atan", [](double x) { return std::atan(x); }},
      {"exp", [](double x) { return std::exp(x); }},     {"ln", [](double x) { return std::log(x); }},
      {"log2", [](double x) { return std::log2(x); }},   {"log10", [](double x) { return std::log10(x); }},
      {"sqrt", [](double x) { return std::sqrt(x); }},
  };
  for (const Unary& u : unary) {
    // Some points lie outside a function's domain, such as 2 for asin and -3 for sqrt, so NaN
    // results are covered too.
    for (double x : {0.0, 0.25, -0.75, 2.0, 100.0, -3.0}) {
      const double want = u.fn(x);
      const double got = callFloat(u.name, {Value::Float(x)});
      // NaN is unequal to itself, so EXPECT_EQ could not accept it.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << u.name << "(" << x << ")";
      } else {
        EXPECT_EQ(got, want) << u.name << "(" << x << ")";
      }
    }
    // Integers and unsigned integers are read as floats.
    EXPECT_EQ(callFloat(u.name, {Value::Integer(1)}), u.fn(1.0)) << u.name;
    // 1 lies in the domain of each function in the table, so no result is NaN and plain equality
    // works.
    EXPECT_EQ(callFloat(u.name, {Value::Unsigned(1)}), u.fn(1.0)) << u.name;
  }
  EXPECT_EQ(callFloat("ln", {Value::Float(0)}), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(callFloat("sqrt", {Value::Float(-1)})));
  EXPECT_TRUE(std::isnan(callFloat("asin", {Value::Float(2)})));
  EXPECT_EQ(callFloat("atan2", {Value::Float(1), Value::Float(-1)}), std::atan2(1.0, -1.0));
  // The value of ln 1000 / ln 10 in doubles; computing it through log10 would give 3 and fail.
  EXPECT_EQ(callFloat("log", {Value::Float(1000), Value::Float(10)}), 2.9999999999999996);
  EXPECT_EQ(callFloat("log", {Value::Integer(8), Value::Integer(2)}), 3.0);
  EXPECT_EQ(callFloat("pow", {Value::Integer(2), Value::Integer(10)}), 1024.0);
  // Base 1 has logarithm 0, so the quotient is plus infinity rather than a null.
  EXPECT_EQ(callFloat("log", {Value::Float(5), Value::Float(1)}), std::log(5.0) / std::log(1.0));
}

TEST(MathValuerTest, IntegralFunctions) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view name;
    Value arg;
    Value want;
  };
  // The extreme integers would not survive a trip through double: INT64_MAX would become 2^63. For
  // 0.49999999999999994, adding 0.5 and taking the floor would give 1, not 0.
  const Case cases[] = {
      {"floor", Value::Integer(7), Value::Integer(7)},
      {"floor", Value::Float(7.5), Value::Float(7.0)},
      {"ceil", Value::Float(7.25), Value::Float(8.0)},
      {"ceil", Value::Unsigned(3), Value::Unsigned(3)},
      {"round", Value::Float(2.5), Value::Float(3.0)},
      {"round", Value::Float(-2.5), Value::Float(-3.0)},
      {"round", Value::Float(-0.5), Value::Float(-1.0)},
      {"round", Value::Float(0.49999999999999994), Value::Float(0.0)},
      {"round", Value::Float(inf), Value::Float(inf)},
      {"round", Value::Float(-inf), Value::Float(-inf)},
      {"round", Value::Integer(-4), Value::Integer(-4)},
      {"abs", Value::Float(-0.0), Value::Float(0.0)},
      {"abs", Value::Integer(-5), Value::Integer(5)},
      {"abs", Value::Integer(INT64_MAX), Value::Integer(INT64_MAX)},
      {"abs", Value::Unsigned(UINT64_MAX), Value::Unsigned(UINT64_MAX)},
      // No 64-bit counterpart: a null.
      {"abs", Value::Integer(INT64_MIN), Value()},
      {"abs", Value::StringView("x"), Value()},
      {"round", Value::Boolean(true), Value()},
  };
  for (const Case& c : cases) {
    std::optional<Value> got = call(c.name, {c.arg});
    // A null is still a present optional, so this holds for the Value() rows as well.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // -0.0 equals 0.0 as a double, so only the sign bit shows that abs cleared it.
  EXPECT_FALSE(std::signbit(call("abs", {Value::Float(-0.0)})->float64()));
  EXPECT_TRUE(std::isnan(call("round", {Value::Float(NAN)})->float64()));
  EXPECT_TRUE(std::isnan(call("abs", {Value::Float(-NAN)})->float64()));
}

TEST(MathValuerTest, NullsAndCallsPassedOn) {
  // A math call it cannot compute: a null, handled.
  EXPECT_EQ(call("sqrt", {Value::StringView("x")}), std::optional<Value>(Value()));
  // One unusable argument is enough for a null, even beside a good one.
  EXPECT_EQ(call("pow", {Value::Float(1), Value::Boolean(true)}), std::optional<Value>(Value()));
  // Wrong argument counts and other names: not handled.
  EXPECT_EQ(call("sqrt", {Value::Float(1), Value::Float(2)}), std::nullopt);
  // log has only a two-argument form, unlike ln, log2 and log10.
  EXPECT_EQ(call("log", {Value::Float(1)}), std::nullopt);
  EXPECT_EQ(call("pow", {}), std::nullopt);
  EXPECT_EQ(call("abs", {Value::Float(1), Value::Float(1), Value::Float(1)}), std::nullopt);
  EXPECT_EQ(call("median", {Value::Float(1)}), std::nullopt);
  EXPECT_EQ(MathValuer().Value("x"), std::nullopt);
}

}  // namespace
}  // namespace vorn::query
