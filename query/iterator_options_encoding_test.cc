/*
 * Checks the binary form of iterator options from both sides. Records go through MarshalBinary and
 * UnmarshalBinary and are compared field by field, while key, lenField and intField build messages
 * that the encoder would not produce. The record from full is the source of a round trip and also
 * a target, whose old contents must vanish on success and stay on failure. One test hands its
 * bytes to protoc as well, after comparing them itself, and is skipped from there on if protoc
 * cannot run.
 */
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/binaryutil/binaryutil.h"
#include "query/internal/internal.pb.h"
#include "query/iterator_options.h"
#include "vornql/parser.h"
#include "vornql/select.h"

namespace vorn::query {
namespace {

using vornql::DataType;

// The result is taken unchecked, so this is for texts known to parse.
vornql::ExprPtr parse(std::string_view text) { return vornql::ParseExpr(text).value(); }

std::shared_ptr<vornql::Measurement> measurement(std::string db, std::string rp, std::string name) {
  auto m = std::make_shared<vornql::Measurement>();
  m->Database = std::move(db);
  m->RetentionPolicy = std::move(rp);
  m->Name = std::move(name);
  return m;
}

// RoundTrip needs an authorizer that is not null to see that it does not travel.
class AllowNothing final : public FineAuthorizer {
 public:
  bool AuthorizeSeriesRead(std::string_view, std::string_view, const models::Tags&) const override { return false; }
  bool AuthorizeSeriesWrite(std::string_view, std::string_view, const models::Tags&) const override { return false; }
  bool IsOpen() const override { return false; }
};

// Limit, Offset, SLimit, SOffset and MaxSeriesN get the distinct values 3 to 7, so two fields
// swapped in the encoding show up in the comparison.
IteratorOptions full() {
  IteratorOptions opt;
  opt.Expr = parse("mean(value)");
  opt.Aux = {vornql::VarRef("a", DataType::Float), vornql::VarRef("b", DataType::Tag)};
  opt.Sources.push_back(measurement("db", "rp", "cpu"));
  auto re = measurement("", "", "");
  re->Regex = std::make_shared<vornql::RegexLiteral>(vornql::CompileRegex("^m.*").value());
  re->IsTarget = true;
  re->SystemIterator = "_series";
  opt.Sources.push_back(re);
  opt.Interval = {60'000'000'000, 5};
  opt.Dimensions = {"host", "region"};
  opt.GroupBy = {"host", "dc"};
  opt.Location = timeutil::LoadZone("Europe/Berlin").value();
  opt.Fill = vornql::FillOption::NumberFill;
  opt.FillValue = vornql::Value::Float(1.5);
  opt.Condition = parse("host = 'a' AND value > 2");
  opt.StartTime = -10;
  opt.EndTime = 1000;
  opt.Ascending = false;
  opt.Limit = 3;
  opt.Offset = 4;
  opt.SLimit = 5;
  opt.SOffset = 6;
  opt.StripName = true;
  opt.Dedupe = true;
  opt.Ordered = true;
  opt.MaxSeriesN = 7;
  opt.InterruptCh = std::make_shared<pool::Signal>();
  opt.Authorizer = std::make_shared<AllowNothing>();
  return opt;
}

TEST(IteratorOptionsEncodingTest, RoundTrip) {
  const IteratorOptions in = full();
  const std::string bytes = in.MarshalBinary().value();
  IteratorOptions out;
  // Error converts to true when it holds a failure, so ASSERT_FALSE asks for success.
  ASSERT_FALSE(out.UnmarshalBinary(bytes));
  EXPECT_EQ(out.Expr->String(), "mean(value)");
  ASSERT_EQ(out.Aux.size(), 2u);
  EXPECT_EQ(out.Aux[0].Val, "a");
  EXPECT_EQ(out.Aux[0].Type, DataType::Float);
  EXPECT_EQ(out.Aux[1].Type, DataType::Tag);
  ASSERT_EQ(out.Sources.size(), 2u);
  const auto* m0 = vornql::As<vornql::Measurement>(out.Sources[0].get());
  EXPECT_EQ(m0->String(), "db.rp.cpu");
  EXPECT_EQ(m0->Regex, nullptr);
  const auto* m1 = vornql::As<vornql::Measurement>(out.Sources[1].get());
  ASSERT_NE(m1->Regex, nullptr);
  EXPECT_EQ(m1->Regex->Val->pattern(), "^m.*");
  EXPECT_TRUE(m1->IsTarget);
  EXPECT_EQ(m1->SystemIterator, "_series");
  EXPECT_EQ(out.Interval, in.Interval);
  EXPECT_EQ(out.Dimensions, in.Dimensions);
  EXPECT_EQ(out.GroupBy, in.GroupBy);
  ASSERT_TRUE(out.Location);
  EXPECT_EQ(out.Location->name(), "Europe/Berlin");
  EXPECT_EQ(out.Fill, vornql::FillOption::NumberFill);
  EXPECT_EQ(out.FillValue, vornql::Value::Float(1.5));
  EXPECT_EQ(out.Condition->String(), in.Condition->String());
  EXPECT_EQ(out.StartTime, -10);
  EXPECT_EQ(out.EndTime, 1000);
  EXPECT_FALSE(out.Ascending);
  EXPECT_EQ(std::make_tuple(out.Limit, out.Offset, out.SLimit, out.SOffset, out.MaxSeriesN),
            std::make_tuple(3, 4, 5, 6, 7));
  EXPECT_TRUE(out.StripName && out.Dedupe && out.Ordered);
  EXPECT_EQ(out.InterruptCh, nullptr);
  EXPECT_EQ(out.Authorizer, nullptr);

  // Empty lists come back empty, an integer fill value is dropped, UTC and
  // Local zones keep their names.
  IteratorOptions bare;
  bare.FillValue = vornql::Value::Integer(3);
  bare.Location = timeutil::Local();
  // Starts out full, so a field merged instead of replaced would keep its old value and fail
  // below.
  IteratorOptions back = full();
  ASSERT_FALSE(back.UnmarshalBinary(bare.MarshalBinary().value()));
  EXPECT_TRUE(back.Dimensions.empty() && back.Aux.empty() && back.Sources.empty() && back.GroupBy.empty());
  EXPECT_TRUE(back.FillValue.IsNone());
  EXPECT_EQ(back.Expr, nullptr);
  EXPECT_EQ(back.Location->name(), "Local");
}

// The varint bytes of v.
std::string varint(uint64_t v) {
  std::string out;
  binaryutil::AppendUvarint(&out, v);
  return out;
}
// A protobuf key is the field number shifted by three bits with the wire type below it: key(1, 2)
// is the byte 0x0a, while key(17, 2) is 138 and needs the two bytes 0x8a 0x01.
std::string key(int field, int wire) { return varint(uint64_t(field) << 3 | uint64_t(wire)); }
std::string lenField(int field, std::string_view b) { return key(field, 2) + varint(b.size()) + std::string(b); }
// Wire type 0. A negative number is passed as its 64-bit two's complement, so -1 takes ten varint
// bytes.
std::string intField(int field, uint64_t v) { return key(field, 0) + varint(v); }

// Pins the exact bytes, since a round trip alone would miss a change made to both directions at
// once.
TEST(IteratorOptionsEncodingTest, FixedBytes) {
  IteratorOptions opt;
  opt.Expr = parse("v");
  opt.Interval.Duration = 60;
  opt.Dimensions = {"host"};
  opt.StartTime = 5;
  opt.Ascending = false;
  opt.Limit = -1;
  // Fields come in the order of their numbers, not of the setter calls, which is why StripName is
  // last as 22. Scalars that the encoder sets appear even when zero; the unset condition and zone
  // leave no bytes.
  const std::string want = lenField(1, "v") + lenField(4, intField(1, 60) + intField(2, 0)) + lenField(5, "host") +
                           intField(6, 0) + intField(9, 5) + intField(10, 0) + intField(11, 0) +
                           intField(12, uint64_t(-1)) + intField(13, 0) + intField(14, 0) + intField(15, 0) +
                           intField(16, 0) + intField(18, 0) + intField(20, 0) + intField(22, 0);
  const std::string got = opt.MarshalBinary().value();
  EXPECT_EQ(got, want);

  // An independent reader: protoc prints the message from the schema.
  const std::string path = ::testing::TempDir() + "/options.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // protoc opens it.
  std::ofstream(path, std::ios::binary) << got;
  // stderr joins the output so that the skip message below can show why protoc failed.
  const std::string cmd = "protoc --decode=query.IteratorOptions -I " VORN_SOURCE_DIR
                          " " VORN_SOURCE_DIR "/query/internal/internal.proto < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) GTEST_SKIP() << "no protoc";
  std::string text;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // popen starts a shell, so a missing protoc shows up here as a nonzero status and not as a null
  // pipe.
  if (pclose(p) != 0) GTEST_SKIP() << "protoc failed: " << text;
  EXPECT_EQ(text,
            "Expr: \"v\"\nInterval {\n  Duration: 60\n  Offset: 0\n}\nDimensions: \"host\"\nFill: 0\n"
            "StartTime: 5\nEndTime: 0\nAscending: false\nLimit: -1\nOffset: 0\nSLimit: 0\nSOffset: 0\n"
            "Dedupe: false\nMaxSeriesN: 0\nOrdered: false\nStripName: false\n");
}

TEST(IteratorOptionsEncodingTest, HandBuiltMessages) {
  // Only the older Aux names: references of type Unknown.
  IteratorOptions opt;
  ASSERT_FALSE(opt.UnmarshalBinary(lenField(2, "a") + lenField(2, "b")));
  ASSERT_EQ(opt.Aux.size(), 2u);
  EXPECT_EQ(opt.Aux[1].Val, "b");
  EXPECT_EQ(opt.Aux[1].Type, DataType::Unknown);

  // Both: Fields alone count.
  ASSERT_FALSE(opt.UnmarshalBinary(lenField(2, "old") + lenField(17, lenField(1, "new") + intField(2, 2))));
  ASSERT_EQ(opt.Aux.size(), 1u);
  EXPECT_EQ(opt.Aux[0].Val, "new");
  EXPECT_EQ(opt.Aux[0].Type, DataType::Integer);

  // Unknown fields are skipped; absent scalars are zero; no interval gives
  // 0 and 0.
  ASSERT_FALSE(opt.UnmarshalBinary(intField(99, 5) + lenField(98, "x") + intField(12, 7)));
  EXPECT_EQ(opt.Limit, 7);
  EXPECT_EQ(opt.Interval, Interval{});
  // The reference decoded by the previous message is gone, since a success replaces the record.
  EXPECT_TRUE(opt.Aux.empty());

  // A VarRef without its required Val.
  const Error missing = opt.UnmarshalBinary(lenField(17, intField(2, 1)));
  EXPECT_EQ(missing.message(), "binary iterator options: missing required field Fields[0].Val");
  EXPECT_EQ(opt.Limit, 7);  // unchanged
  // The key of field 1, then a length of 5 with one byte left: the input ends too early.
  EXPECT_EQ(opt.UnmarshalBinary("\x0a\x05v").message(), "binary iterator options: malformed message");

  // A subquery has no binary form.
  IteratorOptions sub;
  sub.Sources.push_back(std::make_shared<vornql::SubQuery>(std::make_shared<vornql::SelectStatement>()));
  EXPECT_EQ(sub.MarshalBinary().error().message(), "binary form of iterator options holds measurement sources only");
}

// The broken parts are joined in the reverse of decoding order, so the expected messages show that
// the decoder's order decides and not that of the bytes. The first three checks then drop one part
// at a time.
TEST(IteratorOptionsEncodingTest, FailuresInOrderLeaveTheRecord) {
  const std::string badExpr = lenField(1, "(");
  const std::string badZone = lenField(21, "Nowhere/Land");
  const std::string badRegex = lenField(3, lenField(4, "a("));
  const std::string badCond = lenField(8, "a =");
  const IteratorOptions before = full();
  // Limit is a plain field that the decoder assigns before it parses anything. These messages
  // carry none, so a decoder writing straight into the target would turn the 3 into 0 and be
  // caught.
  auto check = [&](const std::string& bytes, const std::string& want) {
    IteratorOptions opt = full();
    const Error err = opt.UnmarshalBinary(bytes);
    EXPECT_EQ(err.message(), want);
    EXPECT_EQ(opt.Limit, before.Limit);
    ASSERT_NE(opt.Expr, nullptr);
    EXPECT_EQ(opt.Expr->String(), "mean(value)");
  };
  const std::string exprErr = vornql::ParseExpr("(").error().message();
  const std::string condErr = vornql::ParseExpr("a =").error().message();
  check(badCond + badRegex + badZone + badExpr, exprErr);
  check(badCond + badRegex + badZone, "unknown time zone Nowhere/Land");
  check(badCond + badRegex, "invalid binary measurement regex: value=\"a(\", err=missing ): a(");
  check(badCond, condErr);
  check(lenField(21, "../etc/passwd"), "unknown time zone ../etc/passwd");
  // A fixed zone of a name of its own encodes, and does not decode.
  IteratorOptions fixed;
  fixed.Location = timeutil::FixedZone("Mars", 3600);
  IteratorOptions out;
  // LoadZone gets nothing but the name, and knows no zone called Mars; the offset of 3600 did not
  // travel.
  EXPECT_EQ(out.UnmarshalBinary(fixed.MarshalBinary().value()).message(), "unknown time zone Mars");
}

}  // namespace
}  // namespace vorn::query
