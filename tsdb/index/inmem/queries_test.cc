/*
 * Checks the index's read queries on a small fixed database, on random databases against a plain
 * reference model, and while other threads create series. Results are turned into short strings,
 * so that a table row can hold names, ids, an error or a missing iterator alike. The fixture marks
 * one series deleted but leaves it in the index, which separates queries that look for live series
 * from those that read stored tags. Some tests use the index directly and others go through a
 * shard's view, whose methods wrap the answers in a Result.
 */
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/index/inmem/inmem.h"
#include "tsdb/index/inmem/inmem_test_util.h"
#include "vornql/regex.h"

namespace vorn::inmem {
namespace {

using vornql::Token;

// An empty list gives an empty string, which the tables use as the expected text for no results.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

std::string str(const Result<std::vector<std::string>>& r) { return r ? join(*r) : "error: " + r.error().message(); }

// Everything a series-ID iterator yields, or the error.
std::string drain(tsdb::SeriesIDIterator* itr) {
  // A null iterator reads as "none" and an iterator without elements as an empty string, so the
  // rows can tell a missing measurement from a missing key.
  if (itr == nullptr) return "none";
  std::string out;
  for (;;) {
    Result<tsdb::SeriesIDElem> e = itr->Next();
    if (!e) return out + " error: " + e.error().message();
    // Id 0 marks the end of the iteration and is not a series.
    if (e->SeriesID == 0) return out;
    out += (out.empty() ? "" : " ") + std::to_string(e->SeriesID);
  }
}

std::string drain(const Result<tsdb::SeriesIDIteratorPtr>& r) {
  return r ? drain(r->get()) : "error: " + r.error().message();
}

// Next gives a result around an optional name: the loop condition fails on an error, the inner
// test at the end. Each name is copied before the next call, so the list does not depend on the
// iterator's storage.
template <typename Kind>
std::string drain(tsdb::NameIterator<Kind>* itr) {
  if (itr == nullptr) return "none";
  std::vector<std::string> out;
  while (auto n = itr->Next()) {
    if (!*n) break;
    out.emplace_back(**n);
  }
  return join(out);
}

// The fake authorizers of the tests: absent, open, refusing all, and
// allowing the series with a listed host.
struct authorizers {
  testAuthorizer none{[](const models::Tags&) { return false; }};
  testAuthorizer hostA{[](const models::Tags& t) { return t.Get("host") == std::string_view("a"); }};
  testAuthorizer hostB{[](const models::Tags& t) { return t.Get("host") == std::string_view("b"); }};

  // The pointers refer to members of this struct, so it must outlive the queries that use them. An
  // unknown name records a test failure and then acts as absent.
  const query::FineAuthorizer* get(std::string_view name) const {
    if (name == "absent") return nullptr;
    if (name == "open") return &query::OpenAuthorizer;
    if (name == "none") return &none;
    if (name == "hostA") return &hostA;
    if (name == "hostB") return &hostB;
    ADD_FAILURE() << "no authorizer " << name;
    return nullptr;
  }
};

// cpu: host=a,region=east and host=b,region=west; mem: host=a and host=z;
// disk: region=east; gpu: host=c, its one series marked deleted.
class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShardIndex& s = ti.shard();
    // create returns an error value, so false means success. The assertion stops the setup at
    // once, since every test here relies on these six series.
    ASSERT_FALSE(ti.create(s, {"cpu,host=a,region=east", "cpu,host=b,region=west", "mem,host=a", "mem,host=z",
                               "disk,region=east", "gpu,host=c"}));
    // Marks the series without dropping it, so gpu and its value host=c can still be found in the
    // index.
    ti.idx->Series("gpu,host=c")->Delete();
  }

  uint64_t id(std::string_view key) { return ti.fileID(key); }

  testIndex ti;
  authorizers auths;
};

TEST_F(QueriesTest, MeasurementNamesByExpr) {
  struct Case {
    std::string expr, auth, want;
  };
  // Each row gives the condition, the reader and the names expected, in sorted order. In host =
  // 'b' OR region = 'east', the left side gives cpu and the right side cpu and disk, so the union
  // is cpu and disk. For _name !~ /u/ the names disk and mem pass, but hostA can read no series of
  // disk.
  const std::vector<Case> cases = {
      // Without an expression: measurements with a series the reader sees.
      {"", "absent", "cpu disk mem"},
      {"", "none", ""},
      {"", "hostA", "cpu mem"},
      {"host = 'a' OR host = 'b'", "absent", "cpu mem"},
      {"host = 'a' AND region = 'east'", "absent", "cpu"},
      {"host = 'b' OR region = 'east'", "absent", "cpu disk"},
      {"(host = 'z')", "absent", "mem"},
      {"host = 'a'", "open", "cpu mem"},
      {"host = 'a'", "none", ""},
      {"host = 'a'", "hostA", "cpu mem"},
      // The value matches but its series is refused; = stops there.
      {"host = 'a'", "hostB", ""},
      // =~ walks on to another matching value.
      {"host =~ /./", "hostB", "cpu"},
      {"host =~ /a|z/", "absent", "cpu mem"},
      // != and !~ leave out measurements without the key (disk); with an
      // absent authorizer gpu's deleted series do not matter, with a present
      // one gpu has no readable series.
      {"host != 'a'", "absent", "gpu"},
      {"host != 'a'", "open", ""},
      {"host != 'c'", "absent", "cpu mem"},
      {"host !~ /^[abz]$/", "absent", "gpu"},
      {"region != 'west'", "absent", "disk"},
      {"_name = 'cpu'", "absent", "cpu"},
      {"_name != 'cpu'", "absent", "disk mem"},
      {"_name =~ /^(cpu|gpu)$/", "absent", "cpu"},
      {"_name !~ /u/", "hostA", "mem"},
      {"_tagKey = 'host'", "absent", ""},
      {"_series = 'x' OR host = 'z'", "absent", "mem"},
      {"host = 'nope'", "absent", ""},
      {"nokey = 'a'", "absent", ""},
      // Errors name the operator's text.
      {"host < 'a'", "absent", "error: invalid tag comparison operator"},
      {"'a' = host", "absent", "error: left side of '=' must be a tag key"},
      {"host = 'a' AND 'a' != host", "absent", "error: left side of '!=' must be a tag key"},
      {"host != 1", "absent", "error: right side of '!=' must be a tag value string"},
  };
  for (const Case& c : cases) {
    // The empty text stands for a null expression, which takes the path that lists names without
    // any condition.
    const vornql::ExprPtr expr = c.expr.empty() ? nullptr : parse(c.expr);
    EXPECT_EQ(str(ti.idx->MeasurementNamesByExpr(auths.get(c.auth), expr)), c.want) << c.expr << " / " << c.auth;
  }

  // Right sides that the parser never gives.
  auto host = std::make_shared<vornql::VarRef>("host");
  // Built by hand, because these nodes pair an operator with the wrong kind of right side. The
  // same regex node serves twice below: = refuses it and !~ accepts it.
  auto re = std::make_shared<vornql::RegexLiteral>(*vornql::CompileRegex("a"));
  EXPECT_EQ(str(ti.idx->MeasurementNamesByExpr(
                nullptr, std::make_shared<vornql::BinaryExpr>(Token::EQREGEX, host,
                                                              std::make_shared<vornql::StringLiteral>("a")))),
            "error: right side of '=~' must be a regular expression");
  EXPECT_EQ(str(ti.idx->MeasurementNamesByExpr(nullptr, std::make_shared<vornql::BinaryExpr>(Token::EQ, host, re))),
            "error: right side of '=' must be a tag value string");
  // cpu and mem both hold host=a, which /a/ matches, and disk has no host key. That leaves gpu,
  // whose value c does not match; without an authorizer its deleted series is no obstacle.
  EXPECT_EQ(str(ti.idx->MeasurementNamesByExpr(nullptr, std::make_shared<vornql::BinaryExpr>(Token::NEQREGEX, host, re))),
            "gpu");

  // Any other node kind fails with a rendering that names it.
  Result<std::vector<std::string>> err = ti.idx->MeasurementNamesByExpr(nullptr, parse("host"));
  // Must stop the test here, as the next line reads the error of a failed result.
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message().find("VarRef"), std::string::npos) << err.error().message();
  // The authorizer learns the database and the measurement.
  ti.idx->MeasurementNamesByExpr(auths.get("hostB"), parse("host = 'b'"));
  // cpu is the one measurement with host=b, so the authorizer is consulted for it alone and the
  // last call is known whatever order the measurements are visited in.
  EXPECT_EQ(auths.hostB.lastDatabase(), "db0");
  EXPECT_EQ(auths.hostB.lastMeasurement(), "cpu");
}

TEST_F(QueriesTest, NamesByRegexAndTheMeasurementIterator) {
  // The pattern finds a match anywhere and sees measurements without live
  // series; the order is not fixed.
  auto names = ti.idx->MeasurementNamesByRegex(**vornql::CompileRegex("u"));
  // Sorted here because the query promises no order. gpu is in the list although its series is
  // deleted, unlike in the iterator check below.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(join(names), "cpu gpu");
  ShardIndex& view = *ti.shards[0];
  auto viewNames = *view.MeasurementNamesByRegex(**vornql::CompileRegex("^[dm]"));
  std::sort(viewNames.begin(), viewNames.end());
  // The anchored pattern keeps disk and mem, and the view gives the same kind of unordered answer
  // as the index.
  EXPECT_EQ(join(viewNames), "disk mem");

  // A view lists the whole database, also measurements it holds none of.
  ShardIndex& other = ti.shard();
  // This second shard has created no series, yet its iterator lists the database's names. They
  // come sorted and without gpu, because the iterator is built on the query by expression, not on
  // the one by pattern.
  auto itr = *other.MeasurementIterator();
  EXPECT_EQ(drain(itr.get()), "cpu disk mem");
}

TEST_F(QueriesTest, TagKeysValuesAndIterators) {
  ShardIndex& view = *ti.shards[0];
  // Done before the table is built, so that conditions on value concern a field of cpu. The rows
  // that use them expect the error for fields in a deletion.
  ti.idx->SetFieldName("cpu", "value");

  struct Case {
    std::string what, got, want;
  };
  // Prints the set of keys in its own sorted order, with a failed condition shown as its error
  // text. Empty text for the expression passes a null one.
  auto keysByExpr = [&](std::string_view name, const std::string& expr) {
    Result<std::set<std::string>> r = view.MeasurementTagKeysByExpr(name, expr.empty() ? nullptr : parse(expr));
    return r ? join(std::vector<std::string>(r->begin(), r->end())) : "error: " + r.error().message();
  };
  // The got strings are computed while the table is built, before the series added further down
  // exists. Rows for an unknown measurement expect "none", while an unknown key of a known
  // measurement expects an empty iterator. In the row with AND true, both east and west end in st,
  // and the true operand leaves no filter behind.
  const std::vector<Case> cases = {
      {"TagKeyIterator", drain(view.TagKeyIterator("cpu")->get()), "host region"},
      {"TagKeyIterator missing", drain(view.TagKeyIterator("nope")->get()), "none"},
      {"TagValueIterator", drain(view.TagValueIterator("mem", "host")->get()), "a z"},
      {"TagValueIterator missing key", drain(view.TagValueIterator("mem", "zone")->get()), ""},
      {"TagValueIterator missing", drain(view.TagValueIterator("nope", "host")->get()), "none"},
      {"TagKeySeriesIDIterator", drain(view.TagKeySeriesIDIterator("cpu", "region")->get()),
       std::to_string(id("cpu,host=a,region=east")) + " " + std::to_string(id("cpu,host=b,region=west"))},
      {"TagKeySeriesIDIterator missing", drain(view.TagKeySeriesIDIterator("nope", "host")->get()), "none"},
      {"TagValueSeriesIDIterator", drain(view.TagValueSeriesIDIterator("mem", "host", "z")->get()),
       std::to_string(id("mem,host=z"))},
      {"TagValueSeriesIDIterator missing key", drain(view.TagValueSeriesIDIterator("mem", "zone", "z")->get()), ""},
      {"TagValueSeriesIDIterator missing", drain(view.TagValueSeriesIDIterator("nope", "h", "z")->get()), "none"},
      {"MeasurementSeriesIDIterator", drain(view.MeasurementSeriesIDIterator("mem")->get()),
       std::to_string(id("mem,host=a")) + " " + std::to_string(id("mem,host=z"))},
      {"MeasurementSeriesIDIterator missing", drain(view.MeasurementSeriesIDIterator("nope")->get()), "none"},
      {"by tag condition", drain(ti.idx->MeasurementSeriesKeysByExprIterator("cpu", parse("host = 'b'"))),
       std::to_string(id("cpu,host=b,region=west"))},
      {"field condition",
       drain(ti.idx->MeasurementSeriesKeysByExprIterator("cpu", parse("value > 1 AND host = 'a'"))),
       "error: fields not supported in WHERE clause during deletion"},
      {"keys", str(ti.idx->MeasurementSeriesKeysByExpr("cpu", nullptr)),
       "cpu,host=a,region=east cpu,host=b,region=west"},
      {"keys by condition", str(ti.idx->MeasurementSeriesKeysByExpr("cpu", parse("region =~ /st$/ AND true"))),
       "cpu,host=a,region=east cpu,host=b,region=west"},
      {"keys by field", str(ti.idx->MeasurementSeriesKeysByExpr("cpu", parse("value = 1"))),
       "error: fields not supported in WHERE clause during deletion"},
      {"keys missing", str(ti.idx->MeasurementSeriesKeysByExpr("nope", nullptr)), ""},
      {"tag keys", keysByExpr("cpu", ""), "host region"},
      {"tag keys by _tagKey", keysByExpr("cpu", "_tagKey =~ /^r/"), "region"},
      {"tag keys missing", keysByExpr("nope", ""), ""},
      {"tag keys error", keysByExpr("cpu", "'a' = _tagKey"), "error: left side of '=' must be a tag key"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // Iterators serve their own copies.
  auto values = *view.TagValueIterator("mem", "host");
  // Both iterators are created before the new series and read after it. Were they to look at the
  // index while being read, host=b would appear between a and z.
  auto ids = *view.MeasurementSeriesIDIterator("mem");
  ASSERT_FALSE(ti.create(view, {"mem,host=b"}));
  EXPECT_EQ(drain(values.get()), "a z");
  EXPECT_EQ(drain(ids.get()), std::to_string(id("mem,host=a")) + " " + std::to_string(id("mem,host=z")));
  // False means that closing reported no error.
  EXPECT_FALSE(values->Close());
}

TEST_F(QueriesTest, TagKeyHasAuthorizedSeries) {
  struct Case {
    std::string auth, name, key;
    bool want;
  };
  // The hostA row asks for region, not host: the one cpu series it may read carries region=east,
  // so the answer is true. hostB fails on mem because its hosts are a and z. disk exists but has
  // no host key, which gives false just like an unknown measurement.
  const std::vector<Case> cases = {
      {"absent", "cpu", "host", true},   {"open", "mem", "host", true},     {"none", "cpu", "host", false},
      {"hostA", "cpu", "region", true},  {"hostB", "mem", "host", false},   {"absent", "cpu", "zone", false},
      {"absent", "nope", "host", false}, {"absent", "disk", "host", false},
      // Deleted series are not skipped.
      {"absent", "gpu", "host", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ti.idx->TagKeyHasAuthorizedSeries(auths.get(c.auth), c.name, c.key), c.want)
        << c.auth << " " << c.name << " " << c.key;
  }
}

TEST_F(QueriesTest, MeasurementTagKeyValuesByExpr) {
  // Takes the keys by value because the query may reorder them. The text begins with the keys as
  // they stand after the call, so a row checks both their order and the match between keys and
  // lists.
  auto values = [&](const std::string& auth, std::vector<std::string> keys, const std::string& expr,
                    bool sorted = false) {
    auto r = ti.idx->MeasurementTagKeyValuesByExpr(auths.get(auth), "cpu", keys, expr.empty() ? nullptr : parse(expr),
                                                   sorted);
    std::string out = join(keys) + ":";
    for (const auto& v : r) out += " [" + join(v) + "]";
    return out;
  };
  // The caller's keys b, a come back sorted, and the lists follow.
  EXPECT_EQ(values("absent", {"region", "host"}, ""), "host region: [a b] [east west]");
  // Only the series host=a,region=east is readable, so b and west disappear from both lists.
  EXPECT_EQ(values("hostA", {"region", "host"}, ""), "host region: [a] [east]");
  EXPECT_EQ(values("absent", {"region", "host"}, "host = 'b'"), "host region: [b] [west]");
  // The condition selects a series but the authorizer refuses it, which leaves an empty list for
  // the key, not a missing one.
  EXPECT_EQ(values("none", {"host"}, "host = 'b'"), "host: []");
  EXPECT_EQ(values("open", {"host"}, "region =~ /./"), "host: [a b]");
  // A condition that selects nothing gives empty lists.
  EXPECT_EQ(values("absent", {"host"}, "host = 'q'"), "host: []");
  // Keys said to be sorted are taken as they are: the walk of a series'
  // tags stops after the last key, "host".
  EXPECT_EQ(values("absent", {"region", "host"}, "region =~ /./", true), "region host: [] [a b]");
  // Without keys there are no lists at all, not even an empty one.
  EXPECT_EQ(values("absent", {}, ""), ":");
  std::vector<std::string> keys = {"host"};
  // An unknown measurement gives no lists, although one key was asked for. A known one would give
  // a list for that key, if need be an empty one.
  EXPECT_TRUE(ti.idx->MeasurementTagKeyValuesByExpr(nullptr, "nope", keys, nullptr, false).empty());
}

// ---- A reference model ----------------------------------------------------

// Random small databases without drops: the names a condition selects are
// those the model computes from the series' tags, and the tag answers agree
// with a check of every series.
TEST(QueriesModelTest, AgreesWithAReferenceModel) {
  // The fixed seed makes each run build the same databases and ask the same questions, so a
  // failure can be repeated.
  std::mt19937 rng(7);
  authorizers auths;
  for (int round = 0; round < 12; ++round) {
    testIndex ti;
    ShardIndex& s = ti.shard();
    // name -> tag lists of its series.
    std::map<std::string, std::vector<std::map<std::string, std::string>>> model;
    std::vector<std::string> keys;
    for (int i = 0; i < 25; ++i) {
      std::string name = "m" + std::to_string(rng() % 4);
      std::map<std::string, std::string> tags;
      for (int k = 0; k < 3; ++k) {
        // Each of k0 to k2 is present about half the time, so many series lack a key that a
        // condition asks for.
        if (rng() % 2) tags["k" + std::to_string(k)] = "v" + std::to_string(rng() % 4);
      }
      // Every series gets a host from a to c, so hostA and hostB both have series to allow and to
      // refuse.
      tags["host"] = std::string(1, char('a' + rng() % 3));
      std::string key = name;
      // The map yields tags in key order, host first, so equal tag sets give the same text. That
      // lets the duplicate test below work on strings, and the model holds each series once.
      for (const auto& [k, v] : tags) key += "," + k + "=" + v;
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      keys.push_back(key);
      model[name].push_back(tags);
    }
    ASSERT_FALSE(ti.create(s, testBatch(keys)));

    // One comparison: = and =~ select measurements where a series matches,
    // != and !~ those with the key and no matching series.
    auto select = [&](Token op, const std::string& key, const std::string& value) {
      std::vector<std::string> out;
      const bool regex = op == Token::EQREGEX || op == Token::NEQREGEX;
      for (const auto& [name, series] : model) {
        bool hasKey = false, match = false;
        for (const auto& tags : series) {
          auto it = tags.find(key);
          if (it == tags.end()) continue;
          hasKey = true;
          // A substring search can stand in for the regex because the patterns used are plain text
          // such as v1, without special characters.
          if (regex ? it->second.find(value) != std::string::npos : it->second == value) match = true;
        }
        const bool negated = op == Token::NEQ || op == Token::NEQREGEX;
        // The outer map is walked in name order, so the selected names come out sorted, as the set
        // operations below require.
        if (hasKey && match != negated) out.push_back(name);
      }
      return out;
    };
    const Token ops[] = {Token::EQ, Token::NEQ, Token::EQREGEX, Token::NEQREGEX};
    auto comparison = [&](std::string* text) {
      const Token op = ops[rng() % 4];
      const std::string key = "k" + std::to_string(rng() % 4);  // k3 never exists
      // Values are stored as v0 to v3, so v4 matches nothing. It tests = with an empty answer and
      // != with every measurement that has the key.
      const std::string value = "v" + std::to_string(rng() % 5);
      const bool regex = op == Token::EQREGEX || op == Token::NEQREGEX;
      *text = key + " " + std::string(vornql::String(op)) + " " + (regex ? "/" + value + "/" : "'" + value + "'");
      return select(op, key, value);
    };
    for (int q = 0; q < 30; ++q) {
      std::string l, r;
      // The two calls run in this order, so the random numbers are drawn the same way each time.
      // Each call writes its condition as text and returns the names the model expects.
      std::vector<std::string> lw = comparison(&l), rw = comparison(&r), want;
      // Odd rounds test OR against a union and even rounds AND against an intersection. Both work
      // on names, as the index does, so the two sides may be met by different series of a
      // measurement.
      if (q % 2) {
        std::set_union(lw.begin(), lw.end(), rw.begin(), rw.end(), std::back_inserter(want));
        l += " OR " + r;
      } else {
        std::set_intersection(lw.begin(), lw.end(), rw.begin(), rw.end(), std::back_inserter(want));
        l += " AND " + r;
      }
      EXPECT_EQ(str(ti.idx->MeasurementNamesByExpr(nullptr, parse(l))), join(want)) << l;
    }

    // Tag answers against a check of each series under each authorizer.
    for (const char* authName : {"absent", "open", "none", "hostA", "hostB"}) {
      const query::FineAuthorizer* auth = auths.get(authName);
      for (const auto& entry : model) {
        // Plain references: the lambda below captures name.
        const auto& name = entry.first;
        const auto& series = entry.second;
        // Asks the same authorizer object that the index is given, with the tags in key order, so
        // both sides judge by one rule. An absent authorizer allows everything and cannot be
        // called.
        auto allowed = [&](const std::map<std::string, std::string>& tags) {
          if (auth == nullptr) return true;
          models::Tags t;
          for (const auto& [k, v] : tags) t.push_back(models::NewTag(k, v));
          return auth->AuthorizeSeriesRead("db0", name, t);
        };
        for (const char* key : {"k0", "k1", "host"}) {
          bool want = false;
          // No check for deletion is needed in the model, since this test deletes no series.
          for (const auto& tags : series) want = want || (tags.count(key) && allowed(tags));
          EXPECT_EQ(ti.idx->TagKeyHasAuthorizedSeries(auth, name, key), want) << authName << " " << name << key;
        }
        // About half the queries run without a condition, so both ways of collecting the values
        // are compared with the model.
        const std::string cond = rng() % 2 ? "k0 = 'v1'" : "";
        std::vector<std::string> ks = {"k1", "host", "k0"};
        auto got = ti.idx->MeasurementTagKeyValuesByExpr(auth, name, ks, cond.empty() ? nullptr : parse(cond), false);
        // The keys were passed out of order. The loop below pairs got[i] with ks[i], which holds
        // only once the call has sorted them to host, k0, k1.
        ASSERT_EQ(ks, (std::vector<std::string>{"host", "k0", "k1"}));
        ASSERT_EQ(got.size(), 3u);
        for (size_t i = 0; i < ks.size(); ++i) {
          std::set<std::string> want;
          for (const auto& tags : series) {
            // A series without k0 does not meet the condition. The count comes first because at
            // would throw for a missing key.
            if (!cond.empty() && (!tags.count("k0") || tags.at("k0") != "v1")) continue;
            if (!allowed(tags) || !tags.count(ks[i])) continue;
            want.insert(tags.at(ks[i]));
          }
          // The set has removed repeated values and sorted the rest, which is the form the query
          // must return.
          EXPECT_EQ(got[i], std::vector<std::string>(want.begin(), want.end()))
              << authName << " " << name << " " << ks[i] << " " << cond;
        }
      }
    }
  }
}

// ---- Concurrency ------------------------------------------------------------

TEST(QueriesConcurrencyTest, QueriesAlongsideSeriesCreation) {
  testIndex ti;
  for (int v = 0; v < 2; ++v) ti.shard();
  // Allows hosts whose last digit is even, such as h12 but not h15. The emptiness test comes first
  // because back on an empty string is undefined.
  testAuthorizer hostEven([](const models::Tags& t) {
    const std::string h = t.Get("host").str();
    return !h.empty() && (h.back() - '0') % 2 == 0;
  });
  // Parsed once and shared by the querying workers, so the threads also evaluate the same
  // expression tree at the same time.
  const vornql::ExprPtr cond = parse("host =~ /[02468]$/ OR region = 'r1'");
  runWithDeadlockTimeout(6, [&](int t) {
    // Workers 0 and 1 create series, each through its own shard's view, and the others query the
    // index they share.
    if (t < 2) {
      ShardIndex& view = *ti.shards[size_t(t)];
      for (int i = 0; i < 150; ++i) {
        // Worker 0 makes the even hosts and worker 1 the odd ones, so no key repeats. With i = 7
        // and t = 1 the key is m1,host=h15,region=r3.
        const std::string key = "m" + std::to_string(i % 3) + ",host=h" + std::to_string(i * 2 + t) +
                                ",region=r" + std::to_string(i % 4);
        EXPECT_FALSE(ti.create(view, testBatch({key})));
      }
      return;
    }
    for (int i = 0; i < 60; ++i) {
      const std::string name = "m" + std::to_string(i % 3);
      // The names found depend on how far the creators have come, so the loop checks success and
      // not content. Its main purpose is to run the different lock paths against writers.
      EXPECT_TRUE(ti.idx->MeasurementNamesByExpr(&hostEven, cond));
      EXPECT_TRUE(ti.idx->MeasurementNamesByExpr(&hostEven, parse("host != 'h1'")));
      ti.idx->TagKeyHasAuthorizedSeries(&hostEven, name, "host");
      std::vector<std::string> keys = {"region", "host"};
      ti.idx->MeasurementTagKeyValuesByExpr(&hostEven, name, keys, cond, false);
      // The measurement may not exist yet, in which case the iterator is null and drain accepts
      // it. The temporary lives until the end of the statement, so it outlasts the reading.
      drain(ti.idx->TagValueIterator(name, "host").get());
      drain(ti.idx->MeasurementSeriesIDIterator(name).get());
      EXPECT_TRUE(ti.idx->MeasurementSeriesKeysByExpr(name, cond));
      EXPECT_TRUE(ti.idx->TagSets(*ti.shards[0]->SeriesIDSet(), name, query::IteratorOptions{}));
    }
  });
  // Two creators with 150 distinct keys each give 300, so no creation was lost or counted twice
  // while queries ran.
  EXPECT_EQ(ti.idx->SeriesKeys().size(), 300u);
}

}  // namespace
}  // namespace vorn::inmem
