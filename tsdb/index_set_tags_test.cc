/*
 * Checks what an IndexSet over several test indexes reports about one measurement: its tag keys,
 * tag values, series keys, and the grouped tag sets a query reads from. Each test fills a Shards,
 * takes the IndexSet from it and compares the answers with results written out by hand; the last
 * one compares them with a model computed from a plain map of live series. The IndexSet refers to
 * the same indexes as its Shards, so a failure set on an index later reaches the next call.
 */
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/points.h"
#include "pkg/pool/signal.h"
#include "tsdb/index_set.h"
#include "tsdb/index_set_shards_test_util.h"
#include "tsdb/meta.h"

namespace vorn::tsdb {
namespace {

using namespace testutil;
using List = std::vector<std::string>;
using Lists = std::vector<List>;

// cpu series over two indexes: host=c's series is deleted and host=d's is
// one the restricted reader may not see; usage is a field of cpu.
void AddValuesFixture(Shards& sh) {
  // The last argument is a bit mask of the indexes that get the series: 1 is the first, 2 the
  // second, 3 both. The host=a,region=x series sits in both, so merged answers have a real
  // duplicate to drop.
  sh.Add("cpu", "host=a,region=west", 1);
  sh.Add("cpu", "host=b,region=east", 2);
  sh.Add("cpu", "host=a,region=x", 3);
  sh.Delete(sh.Add("cpu", "host=c,region=west", 2));
  sh.Add("cpu", "host=d,region=north", 1);
  sh.Add("cpu", "zone=z", 2);
  sh.Add("mem", "host=a,zone=m", 1);
}

// keys is taken by value because the call sorts its key list in place, and the copy keeps a case's
// own list as written. The lists that come back follow the sorted keys, not the order the case
// gave.
Result<Lists> Values(IndexSet& s, const query::FineAuthorizer* auth, List keys, const std::string& cond,
                     bool sorted = false) {
  return s.MeasurementTagKeyValuesByExpr(auth, "cpu", keys, Parse(cond), sorted);
}

TEST(IndexSetTags, TagKeysOfAMeasurement) {
  Shards sh(2);
  AddValuesFixture(sh);
  IndexSet s = sh.Set();
  List keys;
  ASSERT_TRUE(s.ForEachMeasurementTagKey("cpu", [&](std::string_view k) {
                 keys.emplace_back(k);
                 return Error();
               }).ok());
  EXPECT_EQ(keys, (List{"host", "region", "zone"}));  // each once, though both indexes hold host
  keys.clear();
  EXPECT_EQ(s.ForEachMeasurementTagKey("cpu",
                                       [&](std::string_view k) {
                                         keys.emplace_back(k);
                                         // The key is recorded before the error is returned, so
                                         // region is in the list, while zone, which sorts after
                                         // it, is not reached.
                                         return k == "region" ? NewError("stop") : Error();
                                       })
                .message(),
            "stop");
  EXPECT_EQ(keys, (List{"host", "region"}));
  EXPECT_TRUE(s.ForEachMeasurementTagKey("gpu", [](std::string_view) { return NewError("never"); }).ok());

  auto got = s.MeasurementTagKeysByExpr("mem", nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::set<std::string>{"host", "zone"}));
  IndexSet none;
  got = none.MeasurementTagKeysByExpr("cpu", nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  // Index 0 could still answer, but its keys alone are not returned: one failing index fails the
  // whole call.
  sh.Index(1).failWith = NewError("index failed");
  EXPECT_EQ(s.MeasurementTagKeysByExpr("cpu", nullptr).error().message(), "index failed");
}

TEST(IndexSetTags, TagValuesByKeysAndCondition) {
  Shards sh(2);
  AddValuesFixture(sh);
  IndexSet s = sh.Set();
  DenyHosts restricted({"d"});

  // Keys given out of order are sorted in place; the lists follow them.
  List keys{"region", "host"};
  auto got = s.MeasurementTagKeyValuesByExpr(nullptr, "cpu", keys, nullptr, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(keys, (List{"host", "region"}));
  EXPECT_EQ(*got, (Lists{{"a", "b", "c", "d"}, {"east", "north", "west", "x"}}));

  // keysSorted with keys that are not: the condition's walk refuses them.
  keys = {"b", "a"};
  got = s.MeasurementTagKeyValuesByExpr(nullptr, "cpu", keys, Parse("host = 'a'"), true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "keys [b a] are not in ascending order");

  struct Case {
    List keys;
    std::string cond;
    const query::FineAuthorizer* auth;
    Lists want;
  };
  // Here value means the tag value being listed, not a tag of that name. For "value = 'x' OR host
  // = 'a'" the host part selects the series with regions west and x, and the value part then
  // leaves x alone. A key without values keeps its place as an empty list, so the lists line up
  // with the sorted keys.
  const std::vector<Case> cases = {
      // Without a condition: an open reader lists every stored value; a
      // restricted one the values with a live series it may see.
      {{"host"}, "", nullptr, {{"a", "b", "c", "d"}}},
      {{"host"}, "", &restricted, {{"a", "b"}}},
      {{"host", "nokey", "region"}, "", nullptr, {{"a", "b", "c", "d"}, {}, {"east", "north", "west", "x"}}},
      {{}, "", nullptr, {}},
      // With one: the values of the live selected series, sorted, each once.
      {{"host", "region"}, "region =~ /./", nullptr, {{"a", "b", "d"}, {"east", "north", "west", "x"}}},
      {{"host", "region"}, "region =~ /./", &restricted, {{"a", "b"}, {"east", "west", "x"}}},
      {{"region"}, "host = 'a'", nullptr, {{"west", "x"}}},
      {{"region"}, "value = 'x' OR host = 'a'", nullptr, {{"x"}}},
      {{"region"}, "host = 'a' AND value != 'x'", nullptr, {{"west"}}},
      {{"host", "region"}, "value =~ /^[ax]$/ OR region =~ /./", nullptr, {{"a"}, {"x"}}},
      // value = 'x' selects no series: ANDed, nothing is left.
      {{"region"}, "value = 'x' AND host = 'a'", nullptr, {{}}},
      {{"region", "zone"}, "host = ''", nullptr, {{}, {"z"}}},
      {{"host"}, "host = 'nobody'", nullptr, {{}}},
      {{"region", "nokey", "zone"}, "_name = 'cpu'", nullptr, {{}, {"east", "north", "west", "x"}, {"z"}}},  // sorted
  };
  for (const Case& c : cases) {
    auto got = Values(s, c.auth, c.keys, c.cond);
    ASSERT_TRUE(got.has_value()) << c.cond << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.cond;
  }

  // The inner form: no sets at all for no series, empty sets for no keys.
  auto sets = s.tagValuesByKeyAndExpr(nullptr, "cpu", {}, Parse("host = 'a'"));
  ASSERT_TRUE(sets.has_value());
  EXPECT_TRUE(sets->empty());
  sets = s.TagValuesByKeyAndExpr(nullptr, "cpu", {"host"}, Parse("host = 'nobody'"));
  ASSERT_TRUE(sets.has_value());
  EXPECT_TRUE(sets->empty());
  sets = s.TagValuesByKeyAndExpr(nullptr, "cpu", {"host", "host"}, Parse("host = 'b'"));
  ASSERT_TRUE(sets.has_value());
  EXPECT_EQ(*sets, (std::vector<std::set<std::string>>{{}, {"b"}}));  // the later position wins
}

TEST(IndexSetTags, SeriesKeysByCondition) {
  Shards sh(2);
  AddValuesFixture(sh);
  IndexSet s = sh.Set();
  auto got = s.MeasurementSeriesKeysByExpr("cpu", Parse("region = 'west' OR host = 'd'"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (List{"cpu,host=a,region=west", "cpu,host=d,region=north"}));
  // A null condition selects each live series of cpu. host=a,region=x is stored in both indexes
  // but listed once, and the order is by key, so it comes before host=b though it was added later.
  got = s.MeasurementSeriesKeysByExpr("cpu", nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (List{"cpu,host=a,region=west", "cpu,host=a,region=x", "cpu,host=b,region=east",
                        "cpu,host=d,region=north", "cpu,zone=z"}));
  // The elements of a _name pattern carry true, which is no field condition.
  got = s.MeasurementSeriesKeysByExpr("cpu", Parse("_name =~ /c/ AND host = 'b'"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (List{"cpu,host=b,region=east"}));
  // usage is a field, so tags cannot settle the condition and it would have to be carried along
  // with each series. A plain list of keys has no place for it, so the call fails instead of
  // returning series that may not match.
  got = s.MeasurementSeriesKeysByExpr("cpu", Parse("usage > 5"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "fields not supported in WHERE clause during deletion");
  got = s.MeasurementSeriesKeysByExpr("gpu", Parse("host = 'a'"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

// ---- Tag sets ----------------------------------------------------------------------

// The groups as "key: series {filter}, series, ...".
List Groups(const Result<std::vector<query::TagSet>>& sets) {
  List out;
  EXPECT_TRUE(sets.has_value()) << (sets ? "" : sets.error().message());
  if (!sets) return out;
  for (const auto& ts : *sets) {
    EXPECT_TRUE(ts.Tags.empty());
    std::string g = ts.Key + ":";
    for (size_t i = 0; i < ts.SeriesKeys.size(); ++i) {
      g += (i ? ", " : " ") + ts.SeriesKeys[i] + (ts.Filters[i] ? " {" + ts.Filters[i]->String() + "}" : "");
    }
    out.push_back(g);
  }
  return out;
}

query::IteratorOptions Options(const std::string& cond, List dims = {}) {
  query::IteratorOptions opt;
  opt.Condition = Parse(cond);
  opt.Dimensions = std::move(dims);
  return opt;
}

TEST(IndexSetTags, TagSetsGroupSortAndFilter) {
  Shards sh(2);
  AddValuesFixture(sh);
  sh.Add("cpu", "host=a,region=b,zone=c", 2);
  sh.Add("cpu", "host=q", 1);
  IndexSet s = sh.Set();
  struct Case {
    std::string cond;
    List dims;
    List want;
  };
  // A group's key is the sorted names of the dimensions a series has, then their values: region=b
  // and host=a give host|region|a|b. A dimension the series lacks is left out, so host=q gives
  // host|q, and a series with none of them falls in the group with the empty key, which sorts
  // first. In the OR with usage, host=b is settled by its tag and has no filter; the other series
  // carry usage > 5.
  const std::vector<Case> cases = {
      {"host = 'a'", {}, {": cpu,host=a,region=b,zone=c, cpu,host=a,region=west, cpu,host=a,region=x"}},
      {"host = 'a' AND region = 'b'", {"region", "host"}, {"host|region|a|b: cpu,host=a,region=b,zone=c"}},
      {"host = 'a' OR zone = 'z'",
       {"host", "region"},
       {": cpu,zone=z", "host|region|a|b: cpu,host=a,region=b,zone=c", "host|region|a|west: cpu,host=a,region=west",
        "host|region|a|x: cpu,host=a,region=x"}},
      {"host = 'q'", {"host", "region"}, {"host|q: cpu,host=q"}},
      {"", {"zone"}, {": cpu,host=a,region=west, cpu,host=a,region=x, cpu,host=b,region=east, cpu,host=d,region=north, "
                      "cpu,host=q",
                      "zone|c: cpu,host=a,region=b,zone=c", "zone|z: cpu,zone=z"}},
      {"host = 'b' OR usage > 5",
       {"host"},
       {": cpu,zone=z {usage > 5}", "host|a: cpu,host=a,region=b,zone=c {usage > 5}, cpu,host=a,region=west {usage > 5}, "
                                    "cpu,host=a,region=x {usage > 5}",
        "host|b: cpu,host=b,region=east", "host|d: cpu,host=d,region=north {usage > 5}",
        "host|q: cpu,host=q {usage > 5}"}},
      {"host = 'nobody'", {"host"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Groups(s.TagSets(&sh.File(), "cpu", Options(c.cond, c.dims))), c.want) << c.cond;
  }
  EXPECT_EQ(Groups(s.TagSets(&sh.File(), "gpu", Options(""))), List{});

  // Forbidden series are left out; the options are not changed.
  DenyHosts restricted({"a", "d"});
  query::IteratorOptions opt = Options("", {"region", "host"});
  // The deleter that does nothing lets a shared_ptr refer to an object on the stack, which must
  // not be freed. restricted is declared before opt and so outlives it.
  opt.Authorizer = std::shared_ptr<const query::FineAuthorizer>(&restricted, [](const query::FineAuthorizer*) {});
  EXPECT_EQ(Groups(s.TagSets(&sh.File(), "cpu", opt)),
            (List{": cpu,zone=z", "host|q: cpu,host=q", "host|region|b|east: cpu,host=b,region=east"}));
  // The group keys above are built from sorted dimensions, so the sorting has to happen on a copy
  // for the caller's order to survive.
  EXPECT_EQ(opt.Dimensions, (List{"region", "host"}));

  // Keys are looked up in the series file given: one that does not know the
  // series yields none of them.
  TempDir other;
  SeriesFile empty(other.Join("_series"));
  ASSERT_TRUE(empty.Open().ok());
  EXPECT_EQ(Groups(s.TagSets(&empty, "cpu", Options(""))), List{});

  sh.Index(0).failWith = NewError("index failed");
  EXPECT_EQ(s.TagSets(&sh.File(), "cpu", Options("host = 'a'")).error().message(), "index failed");
}

TEST(IndexSetTags, TagSetsSeriesLimit) {
  Shards sh(1);
  // Four live series, with a deleted and a forbidden one between them.
  sh.Add("cpu", "host=a");
  sh.Delete(sh.Add("cpu", "host=b"));
  sh.Add("cpu", "host=c");
  sh.Add("cpu", "host=forbidden");
  sh.Add("cpu", "host=e");
  IndexSet s = sh.Set();
  DenyHosts restricted({"forbidden"});
  auto run = [&](int64_t max, const query::FineAuthorizer* auth) {
    query::IteratorOptions opt = Options("");
    opt.MaxSeriesN = max;
    if (auth) opt.Authorizer = std::shared_ptr<const query::FineAuthorizer>(auth, [](const query::FineAuthorizer*) {});
    return s.TagSets(&sh.File(), "cpu", opt);
  };
  // A result may hold MaxSeriesN + 1 series; the next live one fails, its
  // permission not yet asked.
  auto got = run(2, nullptr);
  // Three series fill the result for a limit of 2, and the fourth live one fails the call. The
  // message gives the number already held and the limit, hence 3/2.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "max-select-series limit exceeded: (3/2)");
  got = run(3, nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].SeriesKeys.size(), 4u);
  got = run(2, &restricted);  // three permitted
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].SeriesKeys, (List{"cpu,host=a", "cpu,host=c", "cpu,host=e"}));
  // Two permitted series fill the result for a limit of 1, and the next live one fails the call.
  // At limit 2 the forbidden series was passed over while there was still room, so it took no
  // place.
  got = run(1, &restricted);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "max-select-series limit exceeded: (2/1)");
  for (int64_t none : {0, -1}) EXPECT_TRUE(run(none, nullptr).has_value());
}

TEST(IndexSetTags, TagSetsLookAtTheInterruptEvery16384Series) {
  // The signal is first looked at on the 16384th series. With one series fewer the query ends
  // before that and succeeds although its signal has fired, so the two sizes pin the point from
  // both sides.
  for (int n : {16383, 16384}) {
    Shards sh(1);
    std::vector<std::string> names(size_t(n), "cpu"), tags;
    for (int i = 0; i < n; ++i) tags.push_back("host=h" + std::to_string(i));
    sh.AddBatch(names, tags);
    IndexSet s = sh.Set();
    query::IteratorOptions opt = Options("");
    auto interrupt = std::make_shared<pool::Signal>();
    // Fired before the call, so the outcome depends on the number of series and not on timing.
    interrupt->Fire();
    opt.InterruptCh = interrupt;
    auto got = s.TagSets(&sh.File(), "cpu", opt);
    if (n == 16383) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ((*got)[0].SeriesKeys.size(), 16383u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), query::ErrQueryInterrupted);
    }
  }
}

// ---- Against a model ------------------------------------------------------------

TEST(IndexSetTags, AgreeWithAModelOnSeededSeries) {
  // usage > 5 is the one atom on a field. The checks below search a condition's text for usage to
  // tell whether it may carry a filter, so another field atom would need those checks extended.
  const List atoms = {"host = 'a'", "host != 'b'", "host =~ /a|c/", "host !~ /^$/", "region = 'west'",
                      "region != ''", "zone = 'z1'", "host = region", "_name = 'cpu'", "_name =~ /c/",
                      "usage > 5", "true"};
  // Conditions on values that select every series, so that ANDed to a
  // condition they keep its series.
  const List valueConds = {"", "value != 'a'", "value !~ /^[d-z]/", "value !~ /2/"};
  const List hosts = {"", "a", "b", "c", "d"}, regions = {"", "east", "west"}, zones = {"", "z1", "z2"};
  std::mt19937 rng(63);
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const unsigned r = rng() % 10;
    if (depth == 0 || r < 4) return atoms[rng() % atoms.size()];
    const std::string l = gen(depth - 1), rr = gen(depth - 1);
    if (r < 7) return l + " AND " + rr;
    return "(" + l + " OR " + rr + ")";
  };

  Shards sh(2);
  std::map<uint64_t, Tags> live;
  for (int i = 0; i < 60; ++i) {
    std::string tags;
    auto add = [&](const char* k, const std::string& v) {
      if (!v.empty()) tags += (tags.empty() ? "" : ",") + std::string(k) + "=" + v;
    };
    add("host", hosts[rng() % hosts.size()]);
    add("region", regions[rng() % regions.size()]);
    add("zone", zones[rng() % zones.size()]);
    // The running number makes each tag set unique, so each Add creates its own series and a
    // deletion cannot take away one already recorded in live.
    add("n", std::to_string(i));
    const uint64_t id = sh.Add("cpu", tags, 1 + rng() % 3);
    if (rng() % 7 == 0) {
      sh.Delete(id);
    } else {
      live[id] = TagsOf(tags);
    }
  }
  IndexSet s = sh.Set();
  DenyHosts restricted({"d"});
  // Readers alternate by round and the four value conditions repeat every four rounds, so each
  // condition meets one reader: the first and third the open one, the second and fourth the
  // restricted one. An odd number of conditions would mix them.
  for (int round = 0; round < 150; ++round) {
    const std::string cond = gen(2);
    const query::FineAuthorizer* auth = round % 2 ? &restricted : nullptr;
    const auto expr = Parse(cond);
    auto permitted = [&](const Tags& t) { return auth == nullptr || t.GetString("host") != "d"; };

    // Tag sets grouped by region then zone.
    std::map<std::string, std::map<std::string, std::string>> groups;  // key -> series -> filter
    for (const auto& [id, tags] : live) {
      // ModelSelect gives no value for a series that is not selected, an empty string for one
      // selected outright, and otherwise the text of the filter it carries.
      auto sel = ModelSelect(expr.get(), "cpu", tags, {"usage"});
      if (!sel || !permitted(tags)) continue;
      std::string key, vals;
      for (const char* k : {"region", "zone"}) {
        const std::string v = tags.GetString(k);
        if (v.empty()) continue;
        // key ends in a bar, so names and values join directly: region=west and zone=z1 give
        // "region|zone|" and "west|z1", together region|zone|west|z1. Region is taken before zone
        // because TagSets sorts its dimensions, which are passed the other way round.
        key += std::string(k) + "|";
        vals += (vals.empty() ? "" : "|") + v;
      }
      groups[key.empty() ? "" : key + vals][models::AppendMakeKey("", "cpu", tags)] = *sel;
    }
    List want;
    for (const auto& [key, series] : groups) {
      std::string g = key + ":";
      bool first = true;
      for (const auto& [k, f] : series) {
        g += (first ? " " : ", ") + k + (f.empty() ? "" : " {" + f + "}");
        first = false;
      }
      want.push_back(g);
    }
    query::IteratorOptions opt = Options(cond, {"zone", "region"});
    if (auth) opt.Authorizer = std::shared_ptr<const query::FineAuthorizer>(auth, [](const query::FineAuthorizer*) {});
    EXPECT_EQ(Groups(s.TagSets(&sh.File(), "cpu", opt)), want) << cond;

    // Tag values of the series the condition selects, with a condition on
    // the values beside it.
    const std::string valueCond = valueConds[size_t(round) % valueConds.size()];
    const std::string full = valueCond.empty() ? cond : "(" + cond + ") AND " + valueCond;
    std::vector<std::set<std::string>> values(2);
    bool any = false;
    for (const auto& [id, tags] : live) {
      if (!ModelSelect(expr.get(), "cpu", tags, {"usage"}) || !permitted(tags)) continue;
      any = true;
      int i = 0;
      for (const char* k : {"host", "zone"}) {
        const std::string v = tags.GetString(k);
        // v may be empty here; v[0] then reads the terminating null character, which is allowed,
        // and the next test drops the empty value. Among the zones, /^[d-z]/ rejects both z1 and
        // z2, while /2/ rejects z2 alone.
        const bool pass = valueCond == "" || (valueCond == "value != 'a'" && v != "a") ||
                          (valueCond == "value !~ /^[d-z]/" && !(v[0] >= 'd' && v[0] <= 'z')) ||
                          (valueCond == "value !~ /2/" && v.find('2') == std::string::npos);
        if (!v.empty() && pass) values[size_t(i)].insert(v);
        ++i;
      }
    }
    // The call sorts these to host, zone, which is the order in which values was filled, so list 0
    // is host in both.
    List keys{"zone", "host"};
    auto got = s.MeasurementTagKeyValuesByExpr(auth, "cpu", keys, Parse(full), false);
    ASSERT_TRUE(got.has_value()) << full;
    Lists wantValues{List(values[0].begin(), values[0].end()), List(values[1].begin(), values[1].end())};
    // A field comparison stays in the condition on values, where it is never
    // true: no values.
    if (cond.find("usage") != std::string::npos && any) wantValues = {{}, {}};
    EXPECT_EQ(*got, wantValues) << full;

    // Series keys (no carried field conditions among these).
    if (cond.find("usage") == std::string::npos && auth == nullptr) {
      // Conditions with usage are kept out because a carried field condition makes this call fail,
      // and restricted rounds because the method takes no authorizer. live is walked by series ID
      // while the answer is ordered by key, so the expected keys are sorted before comparing.
      auto keysGot = s.MeasurementSeriesKeysByExpr("cpu", expr);
      ASSERT_TRUE(keysGot.has_value()) << cond;
      List wantKeys;
      for (const auto& [id, tags] : live) {
        if (ModelSelect(expr.get(), "cpu", tags, {"usage"})) wantKeys.push_back(models::AppendMakeKey("", "cpu", tags));
      }
      std::sort(wantKeys.begin(), wantKeys.end());
      EXPECT_EQ(*keysGot, wantKeys) << cond;
    }
  }
}

}  // namespace
}  // namespace vorn::tsdb
