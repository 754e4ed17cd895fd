/*
 * Checks how an IndexSet combines its indexes into one answer: merged name streams, series-ID
 * streams, field lookups and series chosen by a condition. Series go into a Shards, whose indexes
 * and series file the IndexSet then reads. Where a series-ID method comes in two spellings, the
 * lower-case one also yields deleted series and the capitalised one leaves them out. Series chosen
 * by a condition come in ID order, each with whatever part its tags cannot settle, written in
 * braces. Other tests make an index fail and check that opened streams are closed, and the last
 * compares random conditions with a model.
 */
#include "tsdb/index_set.h"

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/index_set_shards_test_util.h"
#include "tsdb/series_test_util.h"
#include "vornql/parser.h"

namespace vorn::tsdb {
namespace {

using namespace testutil;

// ---- Simple queries -------------------------------------------------------------

TEST(IndexSet, WithoutIndexesAnswersNothing) {
  testutil::TempDir dir;
  SeriesFile sfile(dir.Join("_series"));
  ASSERT_TRUE(sfile.Open().ok());
  IndexSet s;
  s.SeriesFile = &sfile;
  EXPECT_EQ(s.Database(), "");
  EXPECT_FALSE(s.HasInmemIndex());
  EXPECT_FALSE(s.HasField("cpu", "usage"));
  EXPECT_TRUE(Answers(s.HasTagKey("cpu", "host"), false));
  EXPECT_TRUE(Answers(s.HasTagValue("cpu", "host", "a"), false));
  auto m = s.MeasurementIterator();
  // Having no stream is a null pointer inside a successful result, so a caller has to check the
  // result and then the pointer before reading.
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, nullptr);
  auto k = s.TagKeyIterator("cpu");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, nullptr);
  auto v = s.TagValueIterator("cpu", "host");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, nullptr);
  EXPECT_TRUE(IsNone(s.MeasurementSeriesIDIterator("cpu")));
  EXPECT_TRUE(IsNone(s.TagKeySeriesIDIterator("cpu", "host")));
  EXPECT_TRUE(IsNone(s.TagValueSeriesIDIterator("cpu", "host", "a")));
  EXPECT_TRUE(IsNone(s.measurementSeriesIDIterator("cpu")));
  EXPECT_TRUE(IsNone(s.MeasurementSeriesByExprIterator("cpu", nullptr)));
  EXPECT_TRUE(IsNone(s.MeasurementSeriesByExprIterator("cpu", Parse("host = 'a'"))));
  EXPECT_EQ(s.DedupeInmemIndexes().Indexes.size(), 0u);
}

TEST(IndexSet, MergesNameStreamsAndHandsOutASingleStreamAsItIs) {
  Shards sh(2);
  sh.Add("cpu", "host=a", 1);
  sh.Add("mem", "host=b", 1);
  sh.Add("cpu", "host=c,region=w", 2);
  // disk has no tags and sits in the second index alone. The first index holds cpu and mem, so
  // finding disk between them shows a sorted merge and not one list placed after the other.
  sh.Add("disk", "", 2);
  IndexSet s = sh.Set();
  EXPECT_EQ(s.Database(), "db0");
  EXPECT_EQ(Names(s.MeasurementIterator()), (std::vector<std::string>{"cpu", "disk", "mem"}));
  EXPECT_EQ(Names(s.TagKeyIterator("cpu")), (std::vector<std::string>{"host", "region"}));
  EXPECT_EQ(Names(s.TagValueIterator("cpu", "host")), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Names(s.TagValueIterator("mem", "region")), std::vector<std::string>{});
  EXPECT_TRUE(Answers(s.HasTagKey("cpu", "region"), true));
  EXPECT_TRUE(Answers(s.HasTagKey("mem", "region"), false));
  EXPECT_TRUE(Answers(s.HasTagValue("cpu", "host", "c"), true));
  EXPECT_TRUE(Answers(s.HasTagValue("cpu", "host", "b"), false));

  // One index: its own stream objects.
  IndexSet one;
  one.Indexes = {&sh.Index(1)};
  one.SeriesFile = &sh.File();
  auto m = one.measurementIterator();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(static_cast<const void*>(m->get()), sh.Index(1).lastStream);
  // The lower-case form is asked because TagValueSeriesIDIterator has to leave out deleted series
  // and so need not hand back the index's own object. Equal addresses mean that no merging wrapper
  // was put around the single stream.
  auto ids = one.tagValueSeriesIDIterator("cpu", "host", "c");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(static_cast<const void*>(ids->get()), sh.Index(1).lastStream);
}

TEST(IndexSet, AFailingIndexClosesWhatWasCollectedAndStopsAsking) {
  Shards sh(3, false);
  sh.Add("cpu", "host=a");
  sh.Index(1).failWith = NewError("index 1 failed");
  IndexSet s = sh.Set();
  using Ask = std::function<Error()>;
  // The two "has" questions name a key and a value that index 0 lacks. A yes from index 0 would
  // end the question before index 1 could fail, as the last check of the test shows.
  const std::vector<std::pair<const char*, Ask>> asks = {
      {"measurements", [&] { return s.MeasurementIterator().error(); }},
      {"tag keys", [&] { return s.TagKeyIterator("cpu").error(); }},
      {"tag values", [&] { return s.TagValueIterator("cpu", "host").error(); }},
      {"series", [&] { return s.MeasurementSeriesIDIterator("cpu").error(); }},
      {"key series", [&] { return s.TagKeySeriesIDIterator("cpu", "host").error(); }},
      {"value series", [&] { return s.TagValueSeriesIDIterator("cpu", "host", "a").error(); }},
      {"has tag key", [&] { return s.HasTagKey("cpu", "zone").error(); }},
      {"has tag value", [&] { return s.HasTagValue("cpu", "host", "z").error(); }},
  };
  for (const auto& [what, ask] : asks) {
    EXPECT_EQ(ask().message(), "index 1 failed") << what;
    // Back at zero, the count shows that the stream taken from index 0 before the failure was
    // closed again. Neither counter is reset between rounds, so index 2 must stay unasked through
    // all eight questions.
    EXPECT_EQ(*sh.Index(0).open, 0) << what;
    EXPECT_EQ(sh.Index(2).asked, 0) << what;
  }
  // The first yes ends a question before the failing index is asked.
  EXPECT_TRUE(Answers(s.HasTagKey("cpu", "host"), true));
}

TEST(IndexSet, DedupeKeepsOneIndexPerReference) {
  Shards sh(3);
  auto other = std::make_shared<MeasurementFieldSet>("");
  ASSERT_TRUE(other->CreateFieldsIfNotExists("mem")->CreateFieldIfNotExists("free", vornql::DataType::Integer).ok());
  // Three shard views of one in-memory index share a reference and a field
  // set.
  for (int i = 0; i < 3; ++i) {
    sh.Index(i).type = "inmem";
    sh.Index(i).ref = 42;
    sh.Index(i).SetFieldSet(other);
  }
  IndexSet s = sh.Set();
  EXPECT_TRUE(s.HasInmemIndex());
  IndexSet d = s.DedupeInmemIndexes();
  ASSERT_EQ(d.Indexes.size(), 1u);
  EXPECT_EQ(d.Indexes[0], &sh.Index(2));  // the last of its reference
  EXPECT_EQ(d.SeriesFile, &sh.File());
  // The kept field set is the one the index had when deduplicated.
  sh.Index(2).SetFieldSet(nullptr);
  // d answers from the field set it took when it was deduplicated, whereas a plain IndexSet asks
  // its indexes each time, as HasFieldAsksTheFieldSets shows. Without the kept set the answer
  // would be no, since index 2 has just lost its own.
  EXPECT_TRUE(d.HasField("mem", "free"));
  EXPECT_FALSE(d.HasField("cpu", "usage"));

  Shards tsi(2);
  IndexSet t = tsi.Set();
  EXPECT_FALSE(t.HasInmemIndex());
  EXPECT_EQ(t.DedupeInmemIndexes().Indexes.size(), 2u);
}

TEST(IndexSet, HasFieldAsksTheFieldSets) {
  Shards sh(2);  // index 0 has cpu's usage, index 1 no field set
  IndexSet s = sh.Set();
  // One index that knows the field is enough, and an index without a field set is passed over
  // instead of counting as a failure.
  EXPECT_TRUE(s.HasField("cpu", "usage"));
  EXPECT_FALSE(s.HasField("cpu", "idle"));
  EXPECT_FALSE(s.HasField("mem", "usage"));
  // The current field set of each index, asked anew.
  auto fs = std::make_shared<MeasurementFieldSet>("");
  ASSERT_TRUE(fs->CreateFieldsIfNotExists("mem")->CreateFieldIfNotExists("usage", vornql::DataType::Float).ok());
  sh.Index(1).SetFieldSet(fs);
  EXPECT_TRUE(s.HasField("mem", "usage"));
}

// ---- Series-ID streams ------------------------------------------------------------

TEST(IndexSet, SeriesStreamsMergeShardsAndSkipDeletedSeries) {
  for (bool setBacked : {true, false}) {
    Shards sh(2, setBacked);
    const uint64_t a = sh.Add("cpu", "host=a", 1);
    const uint64_t b = sh.Add("cpu", "host=b", 3);  // in both
    const uint64_t c = sh.Add("cpu", "host=c", 2);
    sh.Delete(c);
    IndexSet s = sh.Set();
    // InIDOrder arranges the expected keys by series ID, which is the order the streams yield and
    // need not be the order of the Add calls.
    const std::vector<std::string> all = sh.InIDOrder({"cpu,host=a", "cpu,host=b", "cpu,host=c"});
    const std::vector<std::string> live = sh.InIDOrder({"cpu,host=a", "cpu,host=b"});
    EXPECT_EQ(sh.Read(s.measurementSeriesIDIterator("cpu")), all) << setBacked;
    EXPECT_EQ(sh.Read(s.MeasurementSeriesIDIterator("cpu")), live) << setBacked;
    EXPECT_EQ(sh.Read(s.tagKeySeriesIDIterator("cpu", "host")), all) << setBacked;
    EXPECT_EQ(sh.Read(s.TagKeySeriesIDIterator("cpu", "host")), live) << setBacked;
    EXPECT_EQ(sh.Read(s.tagValueSeriesIDIterator("cpu", "host", "c")), std::vector<std::string>{"cpu,host=c"});
    EXPECT_EQ(sh.Read(s.TagValueSeriesIDIterator("cpu", "host", "c")), std::vector<std::string>{});
    EXPECT_EQ(sh.Read(s.TagValueSeriesIDIterator("cpu", "host", "b")), std::vector<std::string>{"cpu,host=b"});
    // No index knows the measurement: none, no error.
    EXPECT_TRUE(IsNone(s.MeasurementSeriesIDIterator("gpu")));
    EXPECT_TRUE(IsNone(s.TagKeySeriesIDIterator("cpu", "zone")));
    EXPECT_TRUE(IsNone(s.TagValueSeriesIDIterator("cpu", "host", "z")));
    (void)a;
    (void)b;
  }
}

// ---- Series by condition ----------------------------------------------------------

// cpu series with tag keys host and region, and the field usage (index 0's
// field set); one deleted series and a series of another measurement.
void AddConditionFixture(Shards& sh, bool split) {
  // With split, the series are spread over two indexes, s3 in both.
  sh.Add("cpu", "host=a,region=west", split ? 1 : 0);
  sh.Add("cpu", "host=b,region=east", split ? 1 : 0);
  sh.Add("cpu", "host=a", split ? 3 : 0);
  sh.Add("cpu", "region=west", split ? 2 : 0);
  // The series without tags stands for a missing tag in every condition: it is selected by host =
  // '' and by host != 'a' alike.
  sh.Add("cpu", "", split ? 2 : 0);
  sh.Delete(sh.Add("cpu", "host=c", split ? 2 : 0));
  // mem has host=a as well, so a lookup on host that ignored the measurement would bring in a
  // series that no case expects.
  sh.Add("mem", "host=a");
}

TEST(IndexSet, SeriesByCondition) {
  const std::vector<std::string> all = {"cpu,host=a,region=west", "cpu,host=b,region=east", "cpu,host=a",
                                        "cpu,region=west", "cpu"};
  auto carrying = [&](const std::string& e) {
    std::vector<std::string> out;
    for (const std::string& k : all) out.push_back(k + " {" + e + "}");
    return out;
  };
  struct Case {
    std::string cond;
    std::vector<std::string> want;  // "key" or "key {carried condition}"
  };
  // A missing tag counts as the empty string, so host != 'a' takes in cpu and cpu,region=west.
  // Between two tags presence is compared, not value: host = region selects host=a,region=west,
  // which has both, and host != region selects cpu,host=a, which has the first alone. A comparison
  // with a field, or of a tag with a number, is carried with the series. For host = 'a' OR usage >
  // 5, series with host=a are selected outright and the others carry usage > 5. A bare name or
  // string selects nothing.
  const std::vector<Case> cases = {
      {"", all},
      {"host = ''", {"cpu,region=west", "cpu"}},
      {"host != ''", {"cpu,host=a,region=west", "cpu,host=b,region=east", "cpu,host=a"}},
      {"host = 'a'", {"cpu,host=a,region=west", "cpu,host=a"}},
      {"'a' = host", {"cpu,host=a,region=west", "cpu,host=a"}},
      {"host != 'a'", {"cpu,host=b,region=east", "cpu,region=west", "cpu"}},
      {"host < 'b'", {"cpu,host=a,region=west", "cpu,host=a", "cpu,region=west", "cpu"}},
      {"host = 'z'", {}},
      {"_name = 'cpu'", all},
      {"_name != 'mem'", all},
      {"_name = 'mem'", {}},
      {"_name < 'x'", {}},
      {"_name =~ /c/", carrying("true")},
      {"_name !~ /c/", {}},
      {"_name =~ /^m/", {}},
      {"host = region", {"cpu,host=a,region=west", "cpu,host=b,region=east"}},
      {"host != region", {"cpu,host=a"}},
      {"usage > 5", carrying("usage > 5")},
      {"5 < usage", carrying("5 < usage")},
      {"usage::integer = 1", carrying("usage::integer = 1")},
      {"host = usage", carrying("host = usage")},
      {"host::tag = 'a'", {"cpu,host=a,region=west", "cpu,host=a"}},
      {"host = 'a' AND usage > 5", {"cpu,host=a,region=west {usage > 5}", "cpu,host=a {usage > 5}"}},
      {"host = 'a' OR usage > 5",
       {"cpu,host=a,region=west", "cpu,host=b,region=east {usage > 5}", "cpu,host=a", "cpu,region=west {usage > 5}",
        "cpu {usage > 5}"}},
      {"host =~ /.*/", all},
      {"host !~ /.*/", {}},
      {"host =~ /^$/", {"cpu,region=west", "cpu"}},
      {"host !~ /^$/", {"cpu,host=a,region=west", "cpu,host=b,region=east", "cpu,host=a"}},
      {"host =~ /a|c/", {"cpu,host=a,region=west", "cpu,host=a"}},
      {"host !~ /a/", {"cpu,host=b,region=east", "cpu,region=west", "cpu"}},
      {"host =~ /b|^$/", {"cpu,host=b,region=east", "cpu,region=west", "cpu"}},
      {"host !~ /b|^$/", {"cpu,host=a,region=west", "cpu,host=a"}},
      {"host = 5", carrying("host = 5")},
      {"host = 5 + 1", carrying("host = 5 + 1")},
      {"false", {}},
      {"true", all},
      {"host", {}},
      {"'host'", {}},
      {"(host = 'a')", {"cpu,host=a,region=west", "cpu,host=a"}},
      {"region = 'west' AND (host = 'a' OR host = '')", {"cpu,host=a,region=west", "cpu,region=west"}},
      {"_name =~ /c/ AND usage > 5", carrying("usage > 5")},
      {"_name =~ /c/ OR host = 'a'",
       {"cpu,host=a,region=west", "cpu,host=b,region=east {true}", "cpu,host=a", "cpu,region=west {true}",
        "cpu {true}"}},
      {"(usage > 5 OR usage < 1) AND host = 'b'", {"cpu,host=b,region=east {usage > 5 OR usage < 1}"}},
      {"usage > 5 AND usage < 9", carrying("usage > 5 AND usage < 9")},
  };
  // The four layouts, set-backed or plain streams over one index or two, must all give the same
  // table. Each gets a new Shards, and the expected keys are reordered by the IDs of that Shards.
  for (bool setBacked : {true, false}) {
    for (bool split : {false, true}) {
      Shards sh(split ? 2 : 1, setBacked);
      AddConditionFixture(sh, split);
      IndexSet s = sh.Set();
      for (const Case& c : cases) {
        EXPECT_EQ(sh.Read(s.MeasurementSeriesByExprIterator("cpu", Parse(c.cond))), sh.InIDOrder(c.want))
            << c.cond << " (set-backed " << setBacked << ", split " << split << ")";
      }
    }
  }
}

TEST(IndexSet, MatchTagValueSeriesIDIterator) {
  Shards sh(1, false);
  AddConditionFixture(sh, false);
  IndexSet s = sh.Set();
  auto re = vornql::CompileRegex("^a$|^c$");
  ASSERT_TRUE(re.has_value());
  // The deleted cpu,host=c is left out.
  EXPECT_EQ(sh.Read(s.MatchTagValueSeriesIDIterator("cpu", "host", **re, true)),
            sh.InIDOrder({"cpu,host=a,region=west", "cpu,host=a"}));
  EXPECT_EQ(sh.Read(s.matchTagValueSeriesIDIterator("cpu", "host", **re, true)),
            sh.InIDOrder({"cpu,host=a,region=west", "cpu,host=a", "cpu,host=c"}));
  EXPECT_EQ(sh.Read(s.MatchTagValueSeriesIDIterator("cpu", "host", **re, false)),
            sh.InIDOrder({"cpu,host=b,region=east", "cpu,region=west", "cpu"}));
  // A pattern under any operator but "=~" acts as "!~" (the parser writes
  // no such condition; other callers may build one).
  for (vornql::Token op : {vornql::Token::EQ, vornql::Token::LT, vornql::Token::NEQREGEX}) {
    auto cond = std::make_shared<vornql::BinaryExpr>(op, std::make_shared<vornql::VarRef>("host"),
                                                     std::make_shared<vornql::RegexLiteral>(*re));
    EXPECT_EQ(sh.Read(s.MeasurementSeriesByExprIterator("cpu", cond)),
              sh.InIDOrder({"cpu,host=b,region=east", "cpu,region=west", "cpu"}))
        << vornql::String(op);
  }
  // A key without values: "!~" keeps all series, "=~" none.
  EXPECT_EQ(sh.Read(s.MatchTagValueSeriesIDIterator("cpu", "zone", **re, false)).size(), 5u);
  auto none = s.MatchTagValueSeriesIDIterator("cpu", "zone", **re, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
}

TEST(IndexSet, ConditionPlanningFailuresCloseWhatWasBuilt) {
  // Two indexes are needed here: index 0 hands out streams before index 1 fails, so there is
  // something that must be closed.
  Shards sh(2, false);
  AddConditionFixture(sh, true);
  IndexSet s = sh.Set();
  sh.Index(1).failWith = NewError("index 1 failed");
  for (const char* cond : {"host = 'a'", "host = ''", "host != 'a'", "host = region", "host =~ /a/", "host !~ /a/",
                           "usage > 5", "host = 'a' AND region = 'west'", "host = 'a' OR region = 'west'"}) {
    auto itr = s.MeasurementSeriesByExprIterator("cpu", Parse(cond));
    ASSERT_FALSE(itr.has_value()) << cond;
    EXPECT_EQ(itr.error().message(), "index 1 failed") << cond;
    EXPECT_EQ(*sh.Index(0).open, 0) << cond;
  }
}

TEST(IndexSet, SeriesByConditionAgreesWithAModel) {
  const std::vector<std::string> atoms = {
      "host = 'a'",    "host = ''",       "host != 'b'",  "host != ''",   "host < 'b'",    "'c' = host",
      "host =~ /a|b/", "host !~ /a/",     "host =~ /^$/", "host !~ /^$/", "host =~ /.*/",  "region = 'west'",
      "region =~ /^e/", "host = region",  "host != region", "zone = 'z1'", "_name = 'cpu'", "_name != 'cpu'",
      "_name = 'mem'", "_name =~ /c/",    "_name !~ /c/", "usage > 5",    "host = 5",      "usage::integer = 1",
      "true",          "false",           "host",         "'x'"};
  // The seed is fixed and numbers are taken with % straight from mt19937, whose output the
  // standard defines, so a condition that fails once comes up again on the next run.
  std::mt19937 rng(62);
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // Of ten draws, four give an atom, three an AND, two a bare OR and one an OR in parentheses.
    // Depth 0 forces an atom, which ends the recursion, so gen(3) holds at most eight atoms.
    const unsigned r = rng() % 10;
    if (depth == 0 || r < 4) return atoms[rng() % atoms.size()];
    // Separate declarators are evaluated in order, so the left side takes its random numbers
    // first. Written as two calls inside one + expression, the order would be unspecified and the
    // sequence could differ between compilers.
    const std::string l = gen(depth - 1), rr = gen(depth - 1);
    if (r < 7) return l + " AND " + rr;
    // Left bare, this OR can be split by an AND around it: l AND a OR b groups as (l AND a) OR b.
    // The model judges the parsed expression, so it sees the same grouping as the IndexSet.
    if (r < 9) return l + " OR " + rr;
    return "(" + l + " OR " + rr + ")";
  };
  const std::vector<std::string> hosts = {"", "a", "b", "c"}, regions = {"", "east", "west"}, zones = {"", "z1"};
  // rng runs on across the two passes, so the second gets other series and other conditions and
  // does not repeat the first.
  for (bool setBacked : {true, false}) {
    Shards sh(2, setBacked);
    // The map is ordered by series ID, the order the stream yields, so want can be built by
    // walking it and needs no InIDOrder.
    std::map<uint64_t, Tags> live;
    for (int i = 0; i < 40; ++i) {
      std::string tags;
      auto add = [&](const char* k, const std::string& v) {
        if (v.empty()) return;
        tags += (tags.empty() ? "" : ",") + std::string(k) + "=" + v;
      };
      add("host", hosts[rng() % hosts.size()]);
      add("region", regions[rng() % regions.size()]);
      add("zone", zones[rng() % zones.size()]);
      // The number keeps the tag sets distinct. Without it two equal draws would name one series,
      // and deleting it on the second draw would leave it in live from the first.
      tags += (tags.empty() ? "" : ",") + std::string("n=") + std::to_string(i);
      // The mask comes out as 1 for the first index, 2 for the second or 3 for both, so the merge
      // also meets duplicates.
      const uint64_t id = sh.Add("cpu", tags, 1 + rng() % 3);
      if (rng() % 8 == 0) {
        sh.Delete(id);
      } else {
        live[id] = TagsOf(tags);
      }
    }
    IndexSet s = sh.Set();
    for (int round = 0; round < 300; ++round) {
      const std::string cond = gen(3);
      auto expr = Parse(cond);
      std::vector<std::string> want;
      for (const auto& [id, tags] : live) {
        // No value means the series is not selected. An empty string inside the optional means it
        // is selected with nothing left to check, so the braces are left off.
        if (auto sel = ModelSelect(expr.get(), "cpu", tags, {"usage"})) {
          want.push_back(sh.Key(id) + (sel->empty() ? "" : " {" + *sel + "}"));
        }
      }
      EXPECT_EQ(sh.Read(s.MeasurementSeriesByExprIterator("cpu", expr)), want) << cond;
    }
  }
}

}  // namespace
}  // namespace vorn::tsdb
