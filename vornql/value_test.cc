/*
 * Exercises the dynamic value together with the valuers and type mappers that are asked in order.
 * The value tests cover payloads, equality, string ownership and the panic on a wrong kind. The
 * combination tests use small stand-alone sources with fixed, distinct answers, so a result shows
 * which source gave it and where the search stopped.
 */
#include "vornql/value.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "vornql/type_mapper.h"
#include "vornql/valuer.h"

namespace vorn::vornql {
namespace {

TEST(Value, KindsPayloadsAndEquality) {
  EXPECT_TRUE(Value().IsNone());
  EXPECT_EQ(Value::Boolean(true).boolean(), true);
  EXPECT_EQ(Value::Float(1.5).float64(), 1.5);
  EXPECT_EQ(Value::Integer(-3).integer(), -3);
  EXPECT_EQ(Value::Unsigned(3).unsigned64(), 3u);
  EXPECT_EQ(Value::Duration(5).duration(), 5);
  EXPECT_EQ(Value::Null(DataType::String).null_type(), DataType::String);

  // Kinds never compare equal across: 1 as integer, unsigned, float and duration differ.
  EXPECT_NE(Value::Integer(1), Value::Unsigned(1));
  EXPECT_NE(Value::Integer(1), Value::Float(1));
  EXPECT_NE(Value::Integer(1), Value::Duration(1));
  EXPECT_NE(Value::Null(DataType::Float), Value());
  EXPECT_NE(Value::Null(DataType::Float), Value::Null(DataType::Integer));
  EXPECT_EQ(Value(), Value());

  // Strings compare by bytes, whether viewed or owned.
  std::string bytes = "host";
  const Value viewed = Value::StringView(bytes);
  EXPECT_EQ(viewed.str().data(), bytes.data()) << "a view does not copy";
  EXPECT_EQ(viewed, Value::String("host"));
  auto shared = std::make_shared<const std::string>("host");
  const Value s = Value::SharedString(shared);
  EXPECT_EQ(s.str().data(), shared->data());
  // One reference is the local pointer and the other is held by s, so the bytes are shared and not
  // copied.
  EXPECT_EQ(shared.use_count(), 2);

  // An owned string outlives the text it was made from, through copies.
  Value copy;
  {
    // The string dies at the closing brace. Value::String has moved its own copy into a shared
    // heap string, and the view points into that one, so copying the value leaves the view valid.
    std::string temp = "temporary";
    copy = Value::String(temp);
  }
  Value again = copy;
  EXPECT_EQ(again.str(), "temporary");

  auto re = *CompileRegex("^a");
  EXPECT_EQ(Value::Regex(re), Value::Regex(re));
  // Compiling the same text twice is expected to give two pattern objects, which compare unequal
  // although they match the same strings.
  EXPECT_NE(Value::Regex(re), Value::Regex(*CompileRegex("^a"))) << "patterns compare by identity";

  const auto t = timeutil::Instant::FromUnixNano(7);
  EXPECT_EQ(Value::Time(t).instant(), t);
  // Both instants are 7 ns after the epoch; the differing zone does not count in equality.
  EXPECT_EQ(Value::Time(t), Value::Time(timeutil::Instant::FromUnixNano(7, timeutil::FixedZone("", 60))));

  class point final : public ValueExt {
   public:
    std::string_view TypeName() const override { return "point"; }
  };
  auto ext = std::make_shared<point>();
  const Value o = Value::Other(ext);
  EXPECT_EQ(o.kind(), Value::Kind::Other);
  EXPECT_EQ(o.ext()->TypeName(), "point");
  EXPECT_EQ(InspectDataType(o), DataType::Unknown);
}

TEST(ValueDeathTest, AskingForAnotherKindStopsTheProgram) {
  // The death test runs the statement in a child process and matches the pattern against what it
  // writes to stderr.
  EXPECT_DEATH(Value::Integer(1).float64(), "panic: vornql: payload of the wrong kind");
  EXPECT_DEATH(Value().str(), "payload of the wrong kind");
}

TEST(MapValuer, FoundAbsentAndBoundToNothing) {
  MapValuer m{{"host", Value::StringView("a")}, {"none", Value()}};
  auto got = m.Value("host");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->str(), "a");
  // Two levels of absence are told apart: a filled optional holding a None value means the name is
  // bound, while nullopt means it is not.
  got = m.Value("none");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->IsNone());
  EXPECT_FALSE(m.Value("region").has_value());
  EXPECT_EQ(m.AsCallValuer(), nullptr);
  EXPECT_EQ(m.AsZoneValuer(), nullptr);
}

// Binds the name x and knows one function, whose result is the fixed number plus the argument
// count, so a test sees both who answered and that the arguments arrived. Valuer is a virtual base
// of both parents, so a single Value override serves the two.
class fnValuer final : public CallValuer, public ZoneValuer {
 public:
  fnValuer(std::string fn, int64_t result, std::optional<timeutil::Zone> zone)
      : fn_(std::move(fn)), result_(result), zone_(zone) {}
  std::optional<vornql::Value> Value(std::string_view name) const override {
    if (name == "x") return Value::Integer(result_);
    return std::nullopt;
  }
  std::optional<vornql::Value> Call(std::string_view name, std::span<const vornql::Value> args) const override {
    if (name != fn_) return std::nullopt;
    return Value::Integer(result_ + int64_t(args.size()));
  }
  std::optional<timeutil::Zone> Zone() const override { return zone_; }

 private:
  std::string fn_;
  int64_t result_;
  std::optional<timeutil::Zone> zone_;
};

// The sources overlap on purpose. With one argument, f gives 10 + 1 = 11 from noZone before other
// could give 31, and g gives 20 + 1 = 21. For the zone, noZone answers nullopt and is passed over,
// then withZone answers z, so UTC from other is not reached.
TEST(MultiValuer, FirstAnswerInOrder) {
  MapValuer m{{"x", Value::Integer(1)}, {"y", Value::Integer(2)}};
  const timeutil::Zone z = timeutil::FixedZone("z", 60);
  fnValuer noZone("f", 10, std::nullopt), withZone("g", 20, z), other("f", 30, timeutil::UTC());
  auto mv = MultiValuer({&m, &noZone, &withZone, &other});
  EXPECT_EQ(mv.Value("x")->integer(), 1) << "the map comes first";
  EXPECT_EQ(mv.Value("y")->integer(), 2);
  EXPECT_FALSE(mv.Value("nope").has_value());
  const vornql::Value args[] = {Value::Integer(0)};
  EXPECT_EQ(mv.Call("f", args)->integer(), 11) << "the map is no call valuer and is skipped";
  EXPECT_EQ(mv.Call("g", args)->integer(), 21);
  EXPECT_FALSE(mv.Call("h", args).has_value());
  EXPECT_EQ(mv.Zone(), z) << "the first zone that is not none";
  EXPECT_FALSE(MultiValuer({&m}).Zone().has_value());
  EXPECT_NE(mv.AsCallValuer(), nullptr);
  EXPECT_NE(mv.AsZoneValuer(), nullptr);
}

// Gives the same field type and call result for any input and counts the CallType requests; the
// counter is mutable because CallType is const.
class typeMapper final : public CallTypeMapper {
 public:
  typeMapper(DataType field, Result<DataType> call) : field_(field), call_(std::move(call)) {}
  DataType MapType(const Measurement&, std::string_view) const override { return field_; }
  Result<DataType> CallType(std::string_view, std::span<const DataType>) const override {
    ++calls;
    return call_;
  }
  mutable int calls = 0;

 private:
  DataType field_;
  Result<DataType> call_;
};

TEST(MultiTypeMapper, FirstKnownTypeOrFirstError) {
  const Measurement cpu;
  nilTypeMapper none;
  typeMapper unknown(DataType::Unknown, DataType::Unknown), floats(DataType::Float, DataType::Float);
  auto mt = MultiTypeMapper({&none, &unknown, &floats});
  EXPECT_EQ(mt.MapType(cpu, "v"), DataType::Float);
  EXPECT_EQ(*mt.CallType("mean", {}), DataType::Float);
  EXPECT_EQ(MultiTypeMapper({&none}).MapType(cpu, "v"), DataType::Unknown);
  // Having no mapper that knows calls yields Unknown, not an error.
  EXPECT_EQ(*MultiTypeMapper({&none}).CallType("mean", {}), DataType::Unknown);

  const Error bad = NewError("bad call");
  typeMapper failing(DataType::Unknown, Fail(bad));
  // The earlier mean lookup was answered by floats and counted there, so the counter starts again
  // before the next search.
  floats.calls = 0;
  auto got = MultiTypeMapper({&failing, &floats}).CallType("mean", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), bad);
  EXPECT_EQ(floats.calls, 0) << "the search ends at the first error";
  EXPECT_EQ(none.AsCallTypeMapper(), nullptr);
}

}  // namespace
}  // namespace vorn::vornql
