/*
 * Checks which measurement names an IndexSet gives for a condition and a reader, and how it
 * answers whether a tag key has a series the reader may see. Each test builds its own Shards,
 * fills it, takes an IndexSet from it and compares the answers with fixed lists or messages.
 * MeasurementNamesByExpr stands for the filter rules and MeasurementNamesByPredicate for the
 * predicate rules. Set() hands out plain pointers into the Shards object, so that object must
 * outlive the set, and a change made to a fake index later is seen through a set taken earlier.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/index_set.h"
#include "tsdb/index_set_shards_test_util.h"

namespace vorn::tsdb {
namespace {

using namespace testutil;

// cpu, disk, gpu, mem and net: gpu's only series has host=secret, which the
// restricted reader may not see, and net's only series is deleted (its index
// still holds it).
void AddNamesFixture(Shards& sh) {
  // The last argument is a bit mask of indexes: 1 is index 0 and 2 is index 1. cpu and mem end up
  // in both, the other names in one. With a single shard the entries of mask 2 reach the series
  // file but no index, so disk and net are unknown to the index there.
  sh.Add("cpu", "host=a,region=west", 1);
  sh.Add("cpu", "host=b,region=east", 2);
  sh.Add("cpu", "region=west", 1);
  sh.Add("disk", "region=east", 2);
  sh.Add("gpu", "host=secret", 1);
  sh.Add("mem", "host=a", 1);
  sh.Add("mem", "host=c", 2);
  sh.Delete(sh.Add("net", "host=a", 2));
}

// Copies the slices into strings so that a whole result can be compared with a List, order
// included.
std::vector<std::string> Strings(const slices::ChunkedByteSlices& names) {
  return std::vector<std::string>(names.slices.begin(), names.slices.end());
}

using List = std::vector<std::string>;

TEST(IndexSetNames, ByConditionUnderBothRuleSets) {
  struct Case {
    std::string cond;
    // Lists starting with filter are for MeasurementNamesByExpr, those with pred for
    // MeasurementNamesByPredicate; the restricted reader is denied host=secret.
    List filterOpen, filterRestricted, predOpen, predRestricted;
  };
  const List all = {"cpu", "disk", "gpu", "mem", "net"};
  // The last case shows both rule sets at work. Its left side gives cpu (region west) and mem
  // (host c). Under the filter rules host != 'b' then drops cpu, because cpu stores the value b;
  // under the predicate rules cpu's series host=a,region=west satisfies both sides, so cpu stays.
  const std::vector<Case> cases = {
      {"", all, {"cpu", "disk", "mem"}, all, {"cpu", "disk", "mem"}},
      {"_name = 'cpu'", {"cpu"}, {"cpu"}, {"cpu"}, {"cpu"}},
      {"_name = 'net'", {"net"}, {}, {"net"}, {}},
      {"_name != 'cpu'", {"disk", "gpu", "mem", "net"}, {"disk", "mem"}, {"disk", "gpu", "mem", "net"}, {"disk", "mem"}},
      {"_name =~ /^m|^d/", {"disk", "mem"}, {"disk", "mem"}, {"disk", "mem"}, {"disk", "mem"}},
      {"_name !~ /^[cdm]/", {"gpu", "net"}, {}, {"gpu", "net"}, {}},
      // The system names select nothing.
      {"_tagKey = 'host'", {}, {}, {}, {}},
      {"_fieldKeys =~ /x/", {}, {}, {}, {}},
      {"_tagKey = 'host' OR _name = 'cpu'", {"cpu"}, {"cpu"}, {"cpu"}, {"cpu"}},
      {"_tagKey = 'host' AND _name = 'cpu'", {}, {}, {}, {}},
      // Filter rules need the key and look at stored values; predicate rules
      // look at series, an absent value being empty.
      {"host != 'a'", {"gpu"}, {}, {"cpu", "disk", "gpu", "mem"}, {"cpu", "disk", "mem"}},
      {"host = ''", {}, {}, {"cpu", "disk"}, {"cpu", "disk"}},
      {"host =~ /^$/", {}, {}, {"cpu", "disk"}, {"cpu", "disk"}},
      {"host !~ /^$/", {"cpu", "gpu", "mem", "net"}, {"cpu", "mem"}, {"cpu", "gpu", "mem"}, {"cpu", "mem"}},
      {"host = 'a'", {"cpu", "mem", "net"}, {"cpu", "mem"}, {"cpu", "mem", "net"}, {"cpu", "mem"}},
      {"host = 'secret'", {"gpu"}, {}, {"gpu"}, {}},
      {"host =~ /a|secret/", {"cpu", "gpu", "mem", "net"}, {"cpu", "mem"}, {"cpu", "gpu", "mem", "net"}, {"cpu", "mem"}},
      {"host != 'secret'", {"cpu", "mem", "net"}, {"cpu", "mem"}, {"cpu", "disk", "mem"}, {"cpu", "disk", "mem"}},
      {"host !~ /a/", {"gpu"}, {}, {"cpu", "disk", "gpu", "mem"}, {"cpu", "disk", "mem"}},
      {"host != 'x'", {"cpu", "gpu", "mem", "net"}, {"cpu", "mem"}, {"cpu", "disk", "gpu", "mem"}, {"cpu", "disk", "mem"}},
      {"region = 'east' OR _name = 'mem'", {"cpu", "disk", "mem"}, {"cpu", "disk", "mem"}, {"cpu", "disk", "mem"},
       {"cpu", "disk", "mem"}},
      {"region = 'east' AND _name = 'cpu'", {"cpu"}, {"cpu"}, {"cpu"}, {"cpu"}},
      {"(region = 'west' OR host = 'c') AND host != 'b'", {"mem"}, {"mem"}, {"cpu", "mem"}, {"cpu", "mem"}},
  };
  // Both indexes hold cpu and mem, so the exact comparison also shows that a name found twice is
  // given once and that the names ascend.
  Shards sh(2);
  AddNamesFixture(sh);
  IndexSet s = sh.Set();
  // A series without a host tag is asked about with an empty host, which is not among the denied
  // values, so disk stays visible to this reader.
  DenyHosts restricted({"secret"});
  for (const Case& c : cases) {
    const vornql::ExprPtr cond = Parse(c.cond);
    // A failing ASSERT_TRUE leaves only this lambda, so the remaining calls and cases are still
    // checked.
    auto check = [&](Result<slices::ChunkedByteSlices> got, const List& want, const char* what) {
      ASSERT_TRUE(got.has_value()) << c.cond << " " << what << ": " << got.error().message();
      EXPECT_EQ(Strings(*got), want) << c.cond << " " << what;
    };
    check(s.MeasurementNamesByExpr(nullptr, cond), c.filterOpen, "filter, open");
    check(s.MeasurementNamesByExpr(&restricted, cond), c.filterRestricted, "filter, restricted");
    check(s.MeasurementNamesByPredicate(nullptr, cond), c.predOpen, "predicate, open");
    check(s.MeasurementNamesByPredicate(&query::OpenAuthorizer, cond), c.predOpen, "predicate, open authorizer");
    check(s.MeasurementNamesByPredicate(&restricted, cond), c.predRestricted, "predicate, restricted");
  }
}

TEST(IndexSetNames, TheResultOwnsItsBytes) {
  Shards sh(1);
  std::vector<std::string> measurements, tags(1500, "host=a");
  // Counting from 10000 keeps the numbers five digits long, so byte order equals numeric order and
  // the name at 1499 is m11499. Counting from 0 would sort m2 after m1499.
  for (int i = 0; i < 1500; ++i) measurements.push_back("m" + std::to_string(10000 + i));
  sh.AddBatch(measurements, tags);
  IndexSet s = sh.Set();
  auto names = s.MeasurementNamesByExpr(nullptr, Parse("host = 'a'"));
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->slices.size(), 1500u);
  EXPECT_EQ(names->buffers.size(), 2u);  // 1000 names a buffer
  EXPECT_EQ(names->slices[1499], "m11499");
}

TEST(IndexSetNames, ConditionsTheIndexCannotPlanFail) {
  Shards sh(1);
  AddNamesFixture(sh);
  IndexSet s = sh.Set();
  // Pairs of a condition and its full error message. In the last pair the left side can be
  // planned, but the error of the right side still fails the whole condition.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1 = 1", "left side of '=' must be a tag key"},
      {"host = 1", "right side of '=' must be a tag value string"},
      {"host != region", "right side of '!=' must be a tag value string"},
      {"host > 'a'", "invalid tag comparison operator"},
      {"host + 1", "invalid tag comparison operator"},
      // A left side that fails stops before the right side is planned.
      {"1 = 1 AND host = 'a'", "left side of '=' must be a tag key"},
      {"host = 'a' OR 'a' = host", "left side of '=' must be a tag key"},
  };
  for (const auto& [cond, want] : cases) {
    for (bool predicate : {false, true}) {
      // Set back before each call, because earlier cases may have asked the index and the check
      // below is about this call alone.
      sh.Index(0).asked = 0;
      auto got = predicate ? s.MeasurementNamesByPredicate(nullptr, Parse(cond))
                           : s.MeasurementNamesByExpr(nullptr, Parse(cond));
      ASSERT_FALSE(got.has_value()) << cond;
      EXPECT_EQ(got.error().message(), want) << cond;
      if (cond.starts_with("1 = 1 AND")) {
        EXPECT_EQ(sh.Index(0).asked, 0) << cond;
      }
    }
  }
  // A pattern operator without a pattern (the parser writes none; other
  // callers may build one).
  for (vornql::Token op : {vornql::Token::EQREGEX, vornql::Token::NEQREGEX}) {
    auto cond = std::make_shared<vornql::BinaryExpr>(op, std::make_shared<vornql::VarRef>("host"),
                                                     std::make_shared<vornql::StringLiteral>("a"));
    for (bool predicate : {false, true}) {
      auto got = predicate ? s.MeasurementNamesByPredicate(nullptr, cond) : s.MeasurementNamesByExpr(nullptr, cond);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(),
                "right side of '" + std::string(vornql::String(op)) + "' must be a regular expression");
    }
  }
  // Other nodes where a comparison is expected: the message names the node.
  for (const char* cond : {"host", "true", "'a'", "(host)"}) {
    auto got = s.MeasurementNamesByExpr(nullptr, Parse(cond));
    ASSERT_FALSE(got.has_value()) << cond;
    // Parentheses are looked through, so (host) is reported as a VarRef just like host.
    const char* kind = std::string(cond) == "true" ? "BooleanLiteral" : cond[0] == '\'' ? "StringLiteral" : "VarRef";
    EXPECT_TRUE(got.error().message().starts_with(kind)) << got.error().message();
  }

  // A failing index is returned; names are not partly given.
  sh.Index(0).failWith = NewError("index failed");
  // The set points at the same index, so the error put in above reaches it. The conditions cover
  // no condition at all, a tag value, a name and a negated pattern.
  for (const char* cond : {"", "host = 'a'", "_name = 'cpu'", "host !~ /x/"}) {
    auto got = s.MeasurementNamesByExpr(nullptr, Parse(cond));
    ASSERT_FALSE(got.has_value()) << cond;
    EXPECT_EQ(got.error().message(), "index failed");
    EXPECT_FALSE(s.MeasurementNamesByPredicate(nullptr, Parse(cond)).has_value()) << cond;
  }
}

TEST(IndexSetNames, TagKeyHasAuthorizedSeries) {
  Shards sh(2);
  AddNamesFixture(sh);
  IndexSet tsi = sh.Set();
  DenyHosts restricted({"secret"});
  // Disk indexes and an open reader: yes at once, nothing read.
  sh.Index(0).asked = sh.Index(1).asked = 0;
  // disk has no host tag, yet the answer is true, because nothing is looked up here. The same
  // question gets false further down, once an in-memory index is in the set.
  EXPECT_TRUE(Answers(tsi.TagKeyHasAuthorizedSeries(nullptr, "disk", "host"), true));
  EXPECT_EQ(sh.Index(0).asked + sh.Index(1).asked, 0);
  EXPECT_TRUE(Answers(tsi.TagKeyHasAuthorizedSeries(&restricted, "cpu", "host"), true));
  // Three reasons for a false answer follow: gpu's only host is denied, disk has no host, and
  // net's series is deleted.
  EXPECT_TRUE(Answers(tsi.TagKeyHasAuthorizedSeries(&restricted, "gpu", "host"), false));
  EXPECT_TRUE(Answers(tsi.TagKeyHasAuthorizedSeries(&restricted, "disk", "host"), false));
  EXPECT_TRUE(Answers(tsi.TagKeyHasAuthorizedSeries(&restricted, "net", "host"), false));

  // With an in-memory index, a live series with the key must exist.
  sh.Index(1).type = "inmem";
  // Only index 1 changed its type, so the set is mixed; gpu, held by index 0 alone, must still be
  // found.
  IndexSet inmem = sh.Set();
  EXPECT_TRUE(Answers(inmem.TagKeyHasAuthorizedSeries(nullptr, "cpu", "host"), true));
  EXPECT_TRUE(Answers(inmem.TagKeyHasAuthorizedSeries(nullptr, "gpu", "host"), true));
  EXPECT_TRUE(Answers(inmem.TagKeyHasAuthorizedSeries(nullptr, "disk", "host"), false));
  EXPECT_TRUE(Answers(inmem.TagKeyHasAuthorizedSeries(nullptr, "net", "host"), false));
  EXPECT_TRUE(Answers(inmem.TagKeyHasAuthorizedSeries(&restricted, "gpu", "host"), false));
}

}  // namespace
}  // namespace vorn::tsdb
