/*
 * Pins the exact text produced for quoted names and escaped strings, and the shapes accepted as
 * date and date-time strings. The expected values are C++ literals, so a backslash in the printed
 * text appears doubled here.
 */
#include "vornql/quote.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vornql/date.h"

namespace vorn::vornql {
namespace {

TEST(IdentNeedsQuotes, Table) {
  struct Case {
    std::string_view ident;
    bool want;
  };
  // The word name is listed because it is a keyword, and the byte FF because invalid UTF-8 must
  // call for quotes too.
  const Case cases[] = {
      {"cpu", false},     {"_x", false},          {"Cpu_1", false},     {"", false},
      {"select", true},   {"SELECT", true},       {"and", true},        {"true", true},
      {"name", true},     {"1cpu", true},         {"cpu-load", true},   {"cpu load", true},
      {"caf\xC3\xA9", true}, {"_1", false},       {"a\"b", true},       {"\xFF", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IdentNeedsQuotes(c.ident), c.want) << c.ident;
}

TEST(QuoteIdent, Segments) {
  EXPECT_EQ(QuoteIdent({"cpu"}), "cpu");
  EXPECT_EQ(QuoteIdent({"select"}), "\"select\"");
  // One empty segment prints as a pair of quotes, while no segments at all print nothing.
  EXPECT_EQ(QuoteIdent({""}), "\"\"");
  EXPECT_EQ(QuoteIdent({}), "");
  EXPECT_EQ(QuoteIdent({"db", "rp", "cpu"}), "\"db\".\"rp\".cpu");
  // The empty middle segment leaves two dots in a row, which parseSegmentedIdents reads back as an
  // empty segment.
  EXPECT_EQ(QuoteIdent({"db", "", "cpu"}), "\"db\"..cpu");
  EXPECT_EQ(QuoteIdent({"", "cpu"}), "\"\".cpu");
  EXPECT_EQ(QuoteIdent({"db", ""}), "\"db\".\"\"");
  EXPECT_EQ(QuoteIdent({"a\"b"}), "\"a\\\"b\"");
  EXPECT_EQ(QuoteIdent({"a\nb"}), "\"a\\nb\"");
  EXPECT_EQ(QuoteIdent({"my db"}), "\"my db\"");
  EXPECT_EQ(QuoteIdent({"a\\b"}), "\"a\\\\b\"");
  const std::vector<std::string_view> segs = {"db", "autogen"};
  EXPECT_EQ(QuoteIdent(segs), "\"db\".autogen");
}

TEST(Replacer, OnePassWithoutRescan) {
  // The single quote passes unchanged, since this replacer escapes only its own quote character.
  EXPECT_EQ(qiReplacer.Replace("a\\\"b\n'c"), "a\\\\\\\"b\\n'c");
  EXPECT_EQ(qsReplacer.Replace("a\\\"b\n'c"), "a\\\\\"b\\n\\'c");
  EXPECT_EQ(qsReplacer.Replace("\\n"), "\\\\n");  // a backslash then n: not a line feed
  EXPECT_EQ(qiReplacer.Replace("\r\t"), "\r\t");
}

TEST(DateStrings, Patterns) {
  struct Case {
    std::string_view s;
    bool date, dateTime;
  };
  // No case counts as both kinds, and a trailing line feed spoils an otherwise good date.
  const Case cases[] = {
      {"2020-01-02", true, false},
      {"2020-01-02T00:00:00Z", false, true},
      {"2020-01-02 10:00:00", false, true},
      {"2020-1-02", false, false},
      {"2020-01-02\n", false, false},
      {"2020-01-02\nx", false, false},
      {"2020-01-0a", false, false},
      {"20200-01-02", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDateString(c.s), c.date) << c.s;
    EXPECT_EQ(isDateTimeString(c.s), c.dateTime) << c.s;
  }
  EXPECT_EQ(ErrInvalidTime.message(), "invalid timestamp string");
}

}  // namespace
}  // namespace vorn::vornql
