/*
 * Checks the cursors that read no storage and the choice of tag values by a condition. The literal
 * cursor is asked repeatedly and must not change, while the string cursor is used up as it is
 * read, both directly and behind a buffered cursor. The matchTagValues tests parse real condition
 * texts and compare the selected values in tag order.
 */
#include "tsdb/engine/tsm1/literal_cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tsdb/engine/tsm1/value_cursor.h"
#include "vornql/parser.h"

namespace vorn::tsm1 {
namespace {

using vornql::DataType;

TEST(LiteralValueCursor, GivesItsValueAtEveryTimeAndNoTimeOfItsOwn) {
  literalValueCursor c(vornql::Value::Integer(7));
  for (int64_t seek : {int64_t(0), int64_t(-5), tsdb::EOF_}) EXPECT_EQ(c.nextAt(seek), vornql::Value::Integer(7));
  EXPECT_EQ(c.peek(), (std::pair{tsdb::EOF_, vornql::Value::Integer(7)}));
  EXPECT_EQ(c.next(), (std::pair{tsdb::EOF_, vornql::Value::Integer(7)}));
  EXPECT_TRUE(c.close().ok());
  // Closing twice is allowed, and the cursor still answers afterwards, which the shared null
  // cursors rely on.
  EXPECT_TRUE(c.close().ok());
  EXPECT_EQ(c.nextAt(1), vornql::Value::Integer(7));
}

TEST(LiteralValueCursor, TheSharedNullCursorsKeepTheirKinds) {
  const std::pair<literalValueCursor*, DataType> cases[] = {
      {nilFloatLiteralValueCursor.get(), DataType::Float},
      {nilIntegerLiteralValueCursor.get(), DataType::Integer},
      {nilUnsignedLiteralValueCursor.get(), DataType::Unsigned},
      {nilStringLiteralValueCursor.get(), DataType::String},
      {nilBooleanLiteralValueCursor.get(), DataType::Boolean},
  };
  for (const auto& [c, type] : cases) EXPECT_EQ(c->nextAt(3), vornql::Value::Null(type)) << int(type);
}

TEST(StringSliceCursor, ReadsTheTextsAtTimeZeroThenTheEmptyText) {
  stringSliceCursor c({"cpu", "mem"});
  // nextString and next advance the same position, so the second call gives "mem" and not "cpu"
  // again.
  EXPECT_EQ(c.nextString(), (std::pair<int64_t, std::string>{0, "cpu"}));
  EXPECT_EQ(c.next(), (std::pair{int64_t(0), vornql::Value::String("mem")}));
  // The end carries the empty text, not a null.
  EXPECT_EQ(c.next(), (std::pair{tsdb::EOF_, vornql::Value::String("")}));
  EXPECT_EQ(c.nextString(), (std::pair<int64_t, std::string>{tsdb::EOF_, ""}));
  EXPECT_TRUE(c.close().ok());

  stringSliceCursor empty({});
  EXPECT_EQ(empty.nextString().first, tsdb::EOF_);

  // Read by timestamps, it answers at 0 only.
  auto buf = newBufCursor(std::make_unique<stringSliceCursor>(std::vector<std::string>{"cpu"}), true);
  // The only text stands at 0, so nothing is found at 5 and the answer is a null of the string
  // type, unlike the empty text that the cursor itself gives at its end.
  EXPECT_EQ(buf->nextAt(5), vornql::Value::Null(DataType::String));
  // A text is handed out once, so asking for time 0 takes a new cursor over a new list.
  buf = newBufCursor(std::make_unique<stringSliceCursor>(std::vector<std::string>{"cpu"}), true);
  EXPECT_EQ(buf->nextAt(0), vornql::Value::String("cpu"));
}

TEST(MatchTagValues, KeepsTheValuesOfTheTagsTheConditionSelects) {
  const models::Tags tags = models::NewTags({{"host", "a"}, {"region", "b"}});
  struct Case {
    std::string condition;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {"a", "b"}},
      {"_tagKey = 'host'", {"a"}},
      {"_tagKey != 'host'", {"b"}},
      {"_tagKey =~ /^(host|region)$/", {"a", "b"}},
      // Conditions on the other tags hold or fail for every tag alike.
      {"region = 'b'", {"a", "b"}},
      {"_tagKey = 'host' AND region = 'x'", {}},
      // A result that is not a boolean rejects.
      {"host", {}},
  };
  for (const Case& c : cases) {
    // Stays null for the empty text, which matchTagValues takes as no condition and answers with
    // every value.
    vornql::ExprPtr cond;
    if (!c.condition.empty()) {
      auto e = vornql::ParseExpr(c.condition);
      ASSERT_TRUE(e.has_value()) << c.condition;
      cond = *e;
    }
    EXPECT_EQ(matchTagValues(tags, cond.get()), c.want) << c.condition;
  }
}

// The entry is bound to "_tagKey" and then to "host", never to the tag's value "x", so the first
// condition selects nothing. The second holds in the first round only and yields that tag's value.
TEST(MatchTagValues, ATagNamedTagKeyIsHiddenByThePerTagEntry) {
  const models::Tags tags = models::NewTags({{"_tagKey", "x"}, {"host", "a"}});
  auto cond = vornql::ParseExpr("_tagKey = 'x'");
  ASSERT_TRUE(cond.has_value());
  EXPECT_EQ(matchTagValues(tags, cond->get()), std::vector<std::string>{});
  auto byKey = vornql::ParseExpr("_tagKey = '_tagKey'");
  ASSERT_TRUE(byKey.has_value());
  EXPECT_EQ(matchTagValues(tags, byKey->get()), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace vorn::tsm1
