#include "tsdb/index_set.h"

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/index_set_test_util.h"
#include "tsdb/series_test_util.h"
#include "vornql/parser.h"

namespace vorn::tsdb {
namespace {

using models::Tag;
using models::Tags;
using testutil::FakeIndex;

vornql::ExprPtr Parse(const std::string& text) {
  if (text.empty()) return nullptr;
  auto e = vornql::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

// Tags from "k=v,k=v" text, owning their bytes.
Tags TagsOf(const std::string& text) {
  Tags t;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string kv = text.substr(start, end - start);
    const size_t eq = kv.find('=');
    t.SetString(kv.substr(0, eq), kv.substr(eq + 1));
    start = end + 1;
  }
  return t;
}

// A series file with the indexes of some shards.
class Shards {
 public:
  // n indexes, all set-backed or all plain, the first with a field set
  // holding cpu's field usage.
  explicit Shards(int n, bool setBacked = true) : sfile_(dir_.Path("_series")) {
    EXPECT_TRUE(sfile_.Open().ok());
    fields_ = std::make_shared<MeasurementFieldSet>(dir_.Path("fields.idx"));
    EXPECT_TRUE(fields_->CreateFieldsIfNotExists("cpu")->CreateFieldIfNotExists("usage", vornql::DataType::Float).ok());
    for (int i = 0; i < n; ++i) {
      indexes_.push_back(std::make_unique<FakeIndex>("db0", setBacked, i == 0 ? fields_ : nullptr));
    }
  }

  // Creates the series and records it in the indexes of the mask (bit i:
  // index i; all when 0).
  uint64_t Add(const std::string& name, const std::string& tags, unsigned mask = 0) {
    std::vector<std::string_view> names{name};
    std::vector<Tags> t{TagsOf(tags)};
    auto ids = sfile_.CreateSeriesListIfNotExists(names, t);
    EXPECT_TRUE(ids.has_value());
    const uint64_t id = (*ids)[0];
    for (size_t i = 0; i < indexes_.size(); ++i) {
      if (mask == 0 || (mask & (1u << i))) indexes_[i]->Add(id, name, t[0]);
    }
    keys_[id] = tags.empty() ? name : name + "," + tags;
    return id;
  }
  void Delete(uint64_t id) { EXPECT_TRUE(sfile_.DeleteSeriesID(id).ok()); }

  IndexSet Set() {
    IndexSet s;
    for (auto& idx : indexes_) s.Indexes.push_back(idx.get());
    s.SeriesFile = &sfile_;
    return s;
  }
  FakeIndex& Index(size_t i) { return *indexes_[i]; }
  SeriesFile& File() { return sfile_; }
  const std::string& Key(uint64_t id) { return keys_[id]; }

  // The stream as "key" or "key {carried}" per element, checking that the
  // IDs ascend, then closes it.
  std::vector<std::string> Read(Result<SeriesIDIteratorPtr> itr) {
    std::vector<std::string> out;
    EXPECT_TRUE(itr.has_value()) << (itr ? "" : itr.error().message());
    if (!itr || *itr == nullptr) return out;
    uint64_t last = 0;
    for (;;) {
      auto e = (*itr)->Next();
      EXPECT_TRUE(e.has_value());
      if (!e || e->SeriesID == 0) break;
      EXPECT_GT(e->SeriesID, last);
      last = e->SeriesID;
      out.push_back(Key(e->SeriesID) + (e->Expr ? " {" + e->Expr->String() + "}" : ""));
    }
    EXPECT_TRUE((*itr)->Close().ok());
    return out;
  }

  // The same entries in the order of their IDs.
  std::vector<std::string> InIDOrder(std::vector<std::string> entries) {
    std::map<uint64_t, std::string> byID;
    for (const std::string& e : entries) {
      const std::string key = e.substr(0, e.find(' '));
      for (const auto& [id, k] : keys_) {
        if (k == key) byID[id] = e;
      }
    }
    std::vector<std::string> out;
    for (auto& [id, e] : byID) out.push_back(e);
    EXPECT_EQ(out.size(), entries.size()) << "unknown key among the expected entries";
    return out;
  }

 private:
  testutil::TempDir dir_;
  SeriesFile sfile_;
  std::shared_ptr<MeasurementFieldSet> fields_;
  std::vector<std::unique_ptr<FakeIndex>> indexes_;
  std::map<uint64_t, std::string> keys_;
};

// True when the answer is want, without an error.
bool Answers(const Result<bool>& r, bool want) { return r.has_value() && *r == want; }

// True for a stream of none without an error.
bool IsNone(const Result<SeriesIDIteratorPtr>& itr) { return itr.has_value() && *itr == nullptr; }

template <typename Itr>
std::vector<std::string> Names(Result<std::unique_ptr<Itr>> itr) {
  std::vector<std::string> out;
  EXPECT_TRUE(itr.has_value());
  if (!itr || *itr == nullptr) return out;
  for (;;) {
    auto v = (*itr)->Next();
    EXPECT_TRUE(v.has_value());
    if (!v || !*v) break;
    out.emplace_back(**v);
  }
  EXPECT_TRUE((*itr)->Close().ok());
  return out;
}

// ---- Simple queries -------------------------------------------------------------

TEST(IndexSet, WithoutIndexesAnswersNothing) {
  testutil::TempDir dir;
  SeriesFile sfile(dir.Path("_series"));
  ASSERT_TRUE(sfile.Open().ok());
  IndexSet s;
  s.SeriesFile = &sfile;
  EXPECT_EQ(s.Database(), "");
  EXPECT_FALSE(s.HasInmemIndex());
  EXPECT_FALSE(s.HasField("cpu", "usage"));
  EXPECT_TRUE(Answers(s.HasTagKey("cpu", "host"), false));
  EXPECT_TRUE(Answers(s.HasTagValue("cpu", "host", "a"), false));
  auto m = s.MeasurementIterator();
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
  sh.Add("cpu", "", split ? 2 : 0);
  sh.Delete(sh.Add("cpu", "host=c", split ? 2 : 0));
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

// ---- A model of the condition rules, series by series ------------------------------

// Whether the condition selects the series and, when it does, the condition
// it carries ("" for none).
std::optional<std::string> ModelSelect(const vornql::Expr* e, std::string_view name, const Tags& tags,
                                       const std::set<std::string>& fields) {
  using vornql::Token;
  using vornql::DataType;
  if (const auto* p = vornql::As<vornql::ParenExpr>(e)) return ModelSelect(p->Expr.get(), name, tags, fields);
  if (const auto* b = vornql::As<vornql::BooleanLiteral>(e)) {
    return b->Val ? std::optional<std::string>("") : std::nullopt;
  }
  const auto* n = vornql::As<vornql::BinaryExpr>(e);
  if (n == nullptr) return std::nullopt;
  if (n->Op == Token::AND || n->Op == Token::OR) {
    auto l = ModelSelect(n->LHS.get(), name, tags, fields);
    auto r = ModelSelect(n->RHS.get(), name, tags, fields);
    if (n->Op == Token::AND) {
      if (!l || !r) return std::nullopt;
      if (l->empty() || *l == "true") return r->empty() ? *l : *r;
      if (r->empty() || *r == "true") return *l;
      return *l + " AND " + *r;
    }
    if (!l || !r) return l ? l : r;
    if (l->empty() || r->empty()) return std::string();
    if (*l == "true" || *r == "true") return std::string("true");
    return *l + " OR " + *r;
  }
  const std::string carried = n->String();
  if (vornql::IsA<vornql::BinaryExpr>(n->LHS.get()) || vornql::IsA<vornql::BinaryExpr>(n->RHS.get())) return carried;
  const auto* key = vornql::As<vornql::VarRef>(n->LHS.get());
  const vornql::Expr* value = n->RHS.get();
  if (key == nullptr) {
    key = vornql::As<vornql::VarRef>(n->RHS.get());
    value = n->LHS.get();
  }
  if (key == nullptr) return carried;
  auto isField = [&](const vornql::VarRef* r) {
    return r->Val != "_name" && ((r->Type == DataType::Unknown && fields.count(r->Val) > 0) ||
                                 (r->Type != DataType::Tag && r->Type != DataType::Unknown));
  };
  if (isField(key)) return carried;
  const auto* ref = vornql::As<vornql::VarRef>(value);
  if (ref != nullptr && (isField(ref) || (ref->Val != "_name" && key->Type == DataType::AnyField))) return carried;
  const std::string have = tags.GetString(key->Val);
  if (const auto* s = vornql::As<vornql::StringLiteral>(value)) {
    if (key->Val == "_name") {
      const bool sel = (n->Op == Token::EQ && s->Val == name) || (n->Op == Token::NEQ && s->Val != name);
      return sel ? std::optional<std::string>("") : std::nullopt;
    }
    const bool sel = n->Op == Token::EQ ? have == s->Val : have != s->Val;
    return sel ? std::optional<std::string>("") : std::nullopt;
  }
  if (const auto* r = vornql::As<vornql::RegexLiteral>(value)) {
    if (key->Val == "_name") {
      const bool m = vornql::MatchString(*r->Val, name);
      const bool sel = (n->Op == Token::EQREGEX && m) || (n->Op == Token::NEQREGEX && !m);
      return sel ? std::optional<std::string>("true") : std::nullopt;
    }
    const bool m = vornql::MatchString(*r->Val, have);
    return (n->Op == Token::EQREGEX ? m : !m) ? std::optional<std::string>("") : std::nullopt;
  }
  if (ref != nullptr) {
    const bool a = !have.empty(), b = !tags.GetString(ref->Val).empty();
    const bool sel = n->Op == Token::EQ ? a && b : a && !b;
    return sel ? std::optional<std::string>("") : std::nullopt;
  }
  return carried;
}

TEST(IndexSet, SeriesByConditionAgreesWithAModel) {
  const std::vector<std::string> atoms = {
      "host = 'a'",    "host = ''",       "host != 'b'",  "host != ''",   "host < 'b'",    "'c' = host",
      "host =~ /a|b/", "host !~ /a/",     "host =~ /^$/", "host !~ /^$/", "host =~ /.*/",  "region = 'west'",
      "region =~ /^e/", "host = region",  "host != region", "zone = 'z1'", "_name = 'cpu'", "_name != 'cpu'",
      "_name = 'mem'", "_name =~ /c/",    "_name !~ /c/", "usage > 5",    "host = 5",      "usage::integer = 1",
      "true",          "false",           "host",         "'x'"};
  std::mt19937 rng(62);
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const unsigned r = rng() % 10;
    if (depth == 0 || r < 4) return atoms[rng() % atoms.size()];
    const std::string l = gen(depth - 1), rr = gen(depth - 1);
    if (r < 7) return l + " AND " + rr;
    if (r < 9) return l + " OR " + rr;
    return "(" + l + " OR " + rr + ")";
  };
  const std::vector<std::string> hosts = {"", "a", "b", "c"}, regions = {"", "east", "west"}, zones = {"", "z1"};
  for (bool setBacked : {true, false}) {
    Shards sh(2, setBacked);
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
      tags += (tags.empty() ? "" : ",") + std::string("n=") + std::to_string(i);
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
