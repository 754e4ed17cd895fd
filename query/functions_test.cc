/*
 * Checks which result type the type mappers give a call from its name and argument types. One
 * table runs each case through CallTypeMapper and FunctionTypeMapper together, so that calls on
 * which the two disagree stand beside those on which they agree. The last test puts such calls to
 * DefaultTypeMapper and so fixes which answer wins there.
 */
#include "query/functions.h"

#include <gtest/gtest.h>

#include "query/executor.h"

namespace vorn::query {
namespace {

using vornql::DataType;
using enum vornql::DataType;

// One call and the type each mapper must return for it. Unknown is an expected answer like the
// others, not an error: the tests unwrap the result with value() before they compare it.
struct CallCase {
  std::string_view name;
  std::vector<DataType> args;
  DataType call;      // CallTypeMapper
  DataType function;  // FunctionTypeMapper
};

TEST(CallTypeMapperTest, Table) {
  const CallCase cases[] = {
      {"mean", {String}, Float, Float},
      {"count", {}, Integer, Integer},
      {"count", {String}, Integer, Integer},
      {"min", {Float}, Float, Float},
      {"max", {Unsigned}, Unsigned, Unsigned},
      {"sum", {Integer}, Integer, Integer},
      {"first", {Boolean}, Boolean, Boolean},
      {"last", {String}, String, String},
      {"min", {Unknown}, Unknown, Unknown},
      {"min", {}, Unknown, Unknown},
      {"median", {Integer}, Unknown, Float},
      {"elapsed", {Float}, Unknown, Integer},
      {"holt_winters_with_fit", {Integer}, Unknown, Float},
      {"stddev", {}, Unknown, Float},
      {"difference", {Integer}, Unknown, Integer},
      {"Mean", {String}, Unknown, String},
      {"top", {}, Unknown, Unknown},
  };
  const CallTypeMapper call;
  const FunctionTypeMapper function;
  for (const CallCase& c : cases) {
    EXPECT_EQ(call.CallType(c.name, c.args).value(), c.call) << c.name;
    EXPECT_EQ(function.CallType(c.name, c.args).value(), c.function) << c.name;
  }
  // All sixteen Float names.
  for (std::string_view n :
       {"median", "stddev", "integral", "derivative", "non_negative_derivative", "moving_average",
        "exponential_moving_average", "double_exponential_moving_average", "triple_exponential_moving_average",
        "triple_exponential_derivative", "relative_strength_index", "kaufmans_efficiency_ratio",
        "kaufmans_adaptive_moving_average", "chande_momentum_oscillator", "holt_winters", "holt_winters_with_fit"}) {
    // A String argument shows that Float comes from the name alone, since a mapper that passed the
    // argument's type through would give String.
    const std::vector<DataType> args = {String};
    EXPECT_EQ(function.CallType(n, args).value(), Float) << n;
  }
  const vornql::Measurement m;
  EXPECT_EQ(call.MapType(m, "x"), Unknown);
  EXPECT_EQ(function.MapType(m, "x"), Unknown);
}

TEST(DefaultTypeMapperTest, FunctionMapperFirst) {
  const std::vector<DataType> unknown = {Unknown};
  const std::vector<DataType> str = {String};
  const std::vector<DataType> integer = {Integer};
  EXPECT_EQ(DefaultTypeMapper.CallType("median", integer).value(), Float);
  // The math mapper decides only where the first argument is Unknown.
  EXPECT_EQ(DefaultTypeMapper.CallType("sqrt", unknown).value(), Float);
  // For a known argument type the answer is that type, not the Float that the same call gets for
  // Unknown.
  EXPECT_EQ(DefaultTypeMapper.CallType("sqrt", integer).value(), Integer);
  EXPECT_EQ(DefaultTypeMapper.CallType("sqrt", str).value(), String);
  EXPECT_EQ(DefaultTypeMapper.CallType("nothing", unknown).value(), Unknown);
}

}  // namespace
}  // namespace vorn::query
