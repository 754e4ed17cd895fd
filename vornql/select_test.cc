/*
 * Tests the SELECT syntax tree: how a statement prints, names its fields, clones, lists the
 * privileges it needs, and is visited by WalkFunc and changed by RewriteFunc. The trees are built
 * by hand with the small builders below, not parsed, so a test decides exactly which nodes are
 * present. fullStatement sets most clauses and feeds the printing, cloning and rewriting tests; it
 * builds a new tree on each call, so a test may change its own freely. Many checks compare printed
 * text or lists of node kinds, so a change in wording or visiting order fails them.
 */
#include "vornql/select.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

ExprPtr ref(std::string name, DataType t = DataType::Unknown) { return std::make_shared<VarRef>(std::move(name), t); }
ExprPtr bin(Token op, ExprPtr l, ExprPtr r) { return std::make_shared<BinaryExpr>(op, std::move(l), std::move(r)); }
ExprPtr integer(int64_t v) { return std::make_shared<IntegerLiteral>(v); }
ExprPtr call(std::string name, std::vector<ExprPtr> args) {
  return std::make_shared<Call>(std::move(name), std::move(args));
}
// An empty part is not simply dropped when printed: ("", "", "cpu") gives cpu and ("", "rp",
// "cpu") gives rp.cpu, but ("db", "", "cpu") gives db..cpu, where the second dot holds the place
// of the policy. The concrete type is returned so that a test can still set IsTarget, Regex or
// Name on it.
std::shared_ptr<Measurement> meas(std::string db, std::string rp, std::string name) {
  auto m = std::make_shared<Measurement>();
  m->Database = std::move(db);
  m->RetentionPolicy = std::move(rp);
  m->Name = std::move(name);
  return m;
}
// An empty alias means none, so no AS is printed.
std::shared_ptr<Field> field(ExprPtr e, std::string alias = "") { return std::make_shared<Field>(e, alias); }
std::shared_ptr<Dimension> dim(ExprPtr e) { return std::make_shared<Dimension>(e); }

// SELECT mean(value) AS mv FROM cpu WHERE host = 'a' GROUP BY time(1m), host fill(0)
// ORDER BY time DESC LIMIT 10 OFFSET 5 SLIMIT 2 SOFFSET 1 TZ('UTC')
std::shared_ptr<SelectStatement> fullStatement() {
  auto s = std::make_shared<SelectStatement>();
  s->Fields = {field(call("mean", {ref("value")}), "mv")};
  s->Sources = {meas("", "", "cpu")};
  s->Condition = bin(Token::EQ, ref("host"), std::make_shared<StringLiteral>("a"));
  // The literal counts nanoseconds: 60000000000 is 60 seconds, which prints as 1m.
  s->Dimensions = {dim(call("time", {std::make_shared<DurationLiteral>(60000000000)})), dim(ref("host"))};
  // Option and value are set as a pair: NumberFill makes the printer take the number from
  // FillValue, here fill(0).
  s->Fill = FillOption::NumberFill;
  s->FillValue = Value::Integer(0);
  // The second argument is the ascending flag, so false prints DESC.
  s->SortFields = {std::make_shared<SortField>("time", false)};
  s->Limit = 10;
  s->Offset = 5;
  s->SLimit = 2;
  s->SOffset = 1;
  s->Location = timeutil::UTC();
  return s;
}

TEST(SelectStatement, PrintsItsClausesInOrder) {
  EXPECT_EQ(fullStatement()->String(),
            "SELECT mean(value) AS mv FROM cpu WHERE host = 'a' GROUP BY time(1m), host fill(0) ORDER BY time DESC "
            "LIMIT 10 OFFSET 5 SLIMIT 2 SOFFSET 1 TZ('UTC')");

  SelectStatement bare;
  // With no sources the FROM clause is left out. The alias select is a keyword and so comes out in
  // double quotes, while mv in the full statement stays plain.
  bare.Fields = {field(ref("a")), field(ref("b"), "select")};
  EXPECT_EQ(bare.String(), "SELECT a, b AS \"select\"");
  bare.Limit = -1;
  bare.SOffset = -3;
  EXPECT_EQ(bare.String(), "SELECT a, b AS \"select\"") << "negative limits print nothing";

  // The wanted text begins with its own blank because it is joined directly to "SELECT v", and
  // NullFill adds nothing at all. The float cases pin where the notation changes: 100 and 0.0001
  // print in full, while 1e6 and 1.5e-5 switch to an exponent of two digits, 1e+06 and 1.5e-05.
  struct FillCase {
    FillOption fill;
    Value value;
    std::string_view want;
  } fills[] = {
      {FillOption::NullFill, Value(), ""},
      {FillOption::NoFill, Value(), " fill(none)"},
      {FillOption::PreviousFill, Value(), " fill(previous)"},
      {FillOption::LinearFill, Value(), " fill(linear)"},
      {FillOption::NumberFill, Value::Float(1.5), " fill(1.5)"},
      {FillOption::NumberFill, Value::Float(100), " fill(100)"},
      {FillOption::NumberFill, Value::Float(0.0001), " fill(0.0001)"},
      {FillOption::NumberFill, Value::Float(1e6), " fill(1e+06)"},
      {FillOption::NumberFill, Value::Float(1.5e-5), " fill(1.5e-05)"},
      {FillOption::NumberFill, Value::Integer(-1), " fill(-1)"},
  };
  for (const FillCase& c : fills) {
    SelectStatement s;
    s.Fields = {field(ref("v"))};
    s.Fill = c.fill;
    s.FillValue = c.value;
    EXPECT_EQ(s.String(), "SELECT v" + std::string(c.want));
  }

  auto chicago = timeutil::LoadZone("America/Chicago");
  // ASSERT rather than EXPECT, because *chicago is read below and must hold a zone.
  ASSERT_TRUE(chicago.has_value());
  SelectStatement tz;
  tz.Fields = {field(std::make_shared<Wildcard>())};
  tz.Sources = {meas("db", "", "cpu")};
  tz.Location = *chicago;
  EXPECT_EQ(tz.String(), "SELECT * FROM db..cpu TZ('America/Chicago')");
}

TEST(SelectStatement, TargetsSubQueriesAndSortFields) {
  auto s = std::make_shared<SelectStatement>();
  s->Fields = {field(std::make_shared<Wildcard>())};
  auto into = meas("db", "rp", "");
  // A target without a name prints :MEASUREMENT in its place. Once the name is set to out further
  // down, that is printed instead.
  into->IsTarget = true;
  s->Target = std::make_shared<Target>(into);
  auto inner = std::make_shared<SelectStatement>();
  inner->Fields = {field(ref("value"))};
  inner->Sources = {meas("", "", "mem")};
  s->Sources = {meas("", "rp", "cpu"), std::make_shared<SubQuery>(inner)};
  // A sort field without a name prints only its direction, so this list reads ASC, time DESC.
  s->SortFields = {std::make_shared<SortField>("", true), std::make_shared<SortField>("time", false)};
  EXPECT_EQ(s->String(), "SELECT * INTO db.rp.:MEASUREMENT FROM rp.cpu, (SELECT value FROM mem) ORDER BY ASC, time DESC");
  into->Name = "out";
  EXPECT_EQ(Target(into).String(), "INTO db.rp.out");
  // While the nameless ascending field is in front the answer is true. Erasing it leaves time
  // DESC, which gives false, and a statement with no sort fields counts as ascending.
  EXPECT_TRUE(s->TimeAscending());
  s->SortFields.erase(s->SortFields.begin());
  EXPECT_FALSE(s->TimeAscending());
  EXPECT_TRUE(SelectStatement().TimeAscending());
}

// Without an alias, Name() looks through parentheses and into a binary expression: max(value) * 2
// is named max. A string literal or a Distinct yields an empty name, and an alias wins over the
// expression.
TEST(Field, NamesOfFields) {
  EXPECT_EQ(Field(std::make_shared<ParenExpr>(ref("value"))).Name(), "value");
  EXPECT_EQ(Field(bin(Token::MUL, call("max", {ref("value")}), integer(2))).Name(), "max");
  EXPECT_EQ(Field(std::make_shared<StringLiteral>("s")).Name(), "");
  EXPECT_EQ(Field(std::make_shared<Distinct>("d")).Name(), "");
  EXPECT_EQ(Field(ref("v"), "alias").Name(), "alias");

  Fields fs{field(call("count", {ref("x")}), "c"), field(ref("b")),
            field(bin(Token::ADD, ref("a"), call("max", {ref("z")}))), field(std::make_shared<Wildcard>())};
  // Names() ignores aliases and does not return one entry per field: count(x) gives count, a +
  // max(z) gives both a and z, and the wildcard gives nothing. That the result has four entries
  // for four fields is a coincidence. AliasNames() does keep one entry per field, joining the
  // sum's parts to a_max and leaving the wildcard empty.
  EXPECT_EQ(fs.Names(), (std::vector<std::string>{"count", "b", "a", "z"}));
  EXPECT_EQ(fs.AliasNames(), (std::vector<std::string>{"c", "b", "a_max", ""}));
  // Less takes positions, not fields: the sum at 2, named a_max, sorts before b at 1. The swap
  // then moves the unnamed wildcard to the front.
  EXPECT_TRUE(fs.Less(2, 1));
  fs.Swap(0, 3);
  EXPECT_EQ(fs.AliasNames()[0], "");
}

// Normalize splits the dimensions into the time interval and the tag names. 600000000000
// nanoseconds are ten minutes; the tags keep their order around the time call, and the wildcard
// lands in neither part.
TEST(Dimensions, Normalize) {
  Dimensions d{dim(ref("host")), dim(call("time", {std::make_shared<DurationLiteral>(600000000000)})), dim(ref("region")),
               dim(std::make_shared<Wildcard>())};
  auto [interval, tags] = d.Normalize();
  EXPECT_EQ(interval, 600000000000);
  EXPECT_EQ(tags, (std::vector<std::string>{"host", "region"}));
  // A call without a duration first argument sets no interval.
  Dimensions odd{dim(call("time", {})), dim(call("time", {ref("x")}))};
  EXPECT_EQ(odd.Normalize().first, 0);
}

// A field counts as a wildcard when one is nested in a call, as in mean(*), or when it is a
// pattern. Dimensions are stricter, and HasWildcard is true when either side has one.
TEST(SelectStatement, WildcardTests) {
  SelectStatement s;
  s.Fields = {field(ref("a"))};
  EXPECT_FALSE(s.HasWildcard());
  s.Fields = {field(call("mean", {std::make_shared<Wildcard>()}))};
  EXPECT_TRUE(s.HasFieldWildcard());
  s.Fields = {field(std::make_shared<RegexLiteral>(*CompileRegex("^cpu")))};
  EXPECT_TRUE(s.HasFieldWildcard());
  EXPECT_FALSE(s.HasDimensionWildcard());
  s.Fields = {field(ref("a"))};
  s.Dimensions = {dim(std::make_shared<Wildcard>())};
  EXPECT_TRUE(s.HasDimensionWildcard());
  EXPECT_TRUE(s.HasWildcard());
  s.Dimensions = {dim(call("f", {std::make_shared<Wildcard>()}))};
  EXPECT_FALSE(s.HasDimensionWildcard()) << "only a dimension that is itself a wildcard";
  EXPECT_EQ(s.TimeFieldName(), "time");
  s.TimeAlias = "t";
  EXPECT_EQ(s.TimeFieldName(), "t");
}

// Works in three steps: the copy must equal the source, share no node with it, and then take
// changes at several depths without the source's text moving.
TEST(SelectStatement, CloneSharesNothingMutable) {
  auto s = fullStatement();
  auto into = meas("db", "rp", "out");
  into->IsTarget = true;
  into->SystemIterator = "sys";
  into->Regex = std::make_shared<RegexLiteral>(*CompileRegex("^o"));
  s->Target = std::make_shared<Target>(into);
  auto inner = std::make_shared<SelectStatement>();
  inner->Fields = {field(ref("value"))};
  inner->Sources = {meas("", "", "mem")};
  s->Sources.push_back(std::make_shared<SubQuery>(inner));
  s->groupByInterval = 42;
  s->TimeAlias = "t";
  s->EmitName = "e";
  s->StripName = s->Dedupe = s->OmitTime = s->IsRawQuery = true;
  // Taken before cloning, so the same text serves to check the copy now and the source after the
  // copy has been changed.
  const std::string before = s->String();

  auto c = s->Clone();
  EXPECT_EQ(c->String(), before);
  EXPECT_EQ(c->groupByInterval, 42);
  EXPECT_EQ(c->TimeAlias, "t");
  EXPECT_EQ(c->EmitName, "e");
  EXPECT_TRUE(c->StripName && c->Dedupe && c->OmitTime && c->IsRawQuery);
  EXPECT_EQ(c->FillValue, Value::Integer(0));
  EXPECT_EQ(c->Location, s->Location);
  // The checks below read through both pointers, so the test has to stop here if either is null.
  ASSERT_TRUE(c->Target && c->Target->Measurement);
  EXPECT_NE(c->Target, s->Target);
  EXPECT_NE(c->Target->Measurement, into);
  EXPECT_TRUE(c->Target->Measurement->IsTarget);
  EXPECT_EQ(c->Target->Measurement->SystemIterator, "sys");
  EXPECT_NE(c->Target->Measurement->Regex->Val, into->Regex->Val) << "the target's pattern is compiled afresh";

  // No node of the copy is a node of the source.
  std::vector<Node*> a, b;
  WalkFunc(s.get(), [&](Node* n) { a.push_back(n); });
  WalkFunc(c.get(), [&](Node* n) { b.push_back(n); });
  // The loop indexes b with positions of a, so unequal lengths must end the test.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // The sub-query has no target, so both walks report a null pointer at that place. Comparing
    // the two nulls would fail although nothing is shared.
    if (a[i] != nullptr) {
      EXPECT_NE(a[i], b[i]) << KindName(a[i]->kind());
    }
  }

  c->Fields[0]->Alias = "changed";
  // The casts are read unchecked: the condition comes from fullStatement as a BinaryExpr,
  // Sources[0] is its measurement, and Sources[1] is the sub-query appended above.
  As<BinaryExpr>(c->Condition.get())->Op = Token::NEQ;
  c->SortFields[0]->Ascending = true;
  As<Measurement>(c->Sources[0].get())->Name = "other";
  As<SubQuery>(c->Sources[1].get())->Statement->Fields[0]->Alias = "x";
  c->Target->Measurement->Name = "elsewhere";
  EXPECT_EQ(s->String(), before);
}

TEST(SelectStatement, RequiredPrivileges) {
  SelectStatement s;
  s.Fields = {field(std::make_shared<Wildcard>())};
  s.Sources = {meas("db1", "", "cpu")};
  s.Target = std::make_shared<Target>(meas("db2", "", "m"));
  auto p = s.RequiredPrivileges();
  ASSERT_TRUE(p.has_value());
  // The order is part of the result: reads for the sources first, then the write for the target.
  EXPECT_EQ(*p, (ExecutionPrivileges{{false, "db1", Privilege::ReadPrivilege}, {false, "db2", Privilege::WritePrivilege}}));

  auto inner = std::make_shared<SelectStatement>();
  // A sub-query adds the entries of its own sources in place, and a measurement without a database
  // yields an entry with an empty name instead of being skipped.
  inner->Sources = {meas("db3", "", "mem"), meas("", "", "disk")};
  Sources sources{meas("db1", "", "cpu"), std::make_shared<SubQuery>(inner)};
  p = sources.RequiredPrivileges();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (ExecutionPrivileges{{false, "db1", Privilege::ReadPrivilege},
                                     {false, "db3", Privilege::ReadPrivilege},
                                     {false, "", Privilege::ReadPrivilege}}));
  // One null source turns the whole result into an error, even though the source before it is
  // valid. The message ends after the colon because there is no source to print.
  Sources broken{meas("db1", "", "cpu"), nullptr};
  p = broken.RequiredPrivileges();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "invalid source: ");

  // Flattened in order: FROM cpu, (SELECT * FROM mem, disk).
  std::vector<std::string> names;
  for (const auto& m : sources.Measurements()) names.push_back(m->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"cpu", "mem", "disk"}));
  EXPECT_EQ(sources.Measurements()[0], sources[0]) << "the measurements themselves, not copies";
}

// A node is reported before its children, and the lists Statements, Fields, Dimensions, Sources
// and SortFields are nodes too, reported even when empty. The order differs from the printed one:
// fields, target, dimensions, sources, condition, sort fields.
TEST(Walk, SelectStatementInItsOrder) {
  // SELECT a, b FROM cpu WHERE c > 1
  auto q = std::make_shared<Query>();
  auto s = std::make_shared<SelectStatement>();
  s->Fields = {field(ref("a")), field(ref("b"))};
  s->Sources = {meas("", "", "cpu")};
  s->Condition = bin(Token::GT, ref("c"), integer(1));
  q->Statements.push_back(s);
  std::vector<std::string> got;
  // The missing target arrives as a null pointer, so n is tested before kind() is read.
  WalkFunc(q.get(), [&](Node* n) { got.push_back(n ? std::string(KindName(n->kind())) + " " + n->String() : "absent"); });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Query SELECT a, b FROM cpu WHERE c > 1", "Statements SELECT a, b FROM cpu WHERE c > 1",
                     "SelectStatement SELECT a, b FROM cpu WHERE c > 1", "Fields a, b", "Field a", "VarRef a",
                     "Field b", "VarRef b", "absent", "Dimensions ", "Sources cpu", "Measurement cpu",
                     "BinaryExpr c > 1", "VarRef c", "IntegerLiteral 1", "SortFields "}));

  // With a target, a sub-query and sort fields.
  auto inner = std::make_shared<SelectStatement>();
  inner->Fields = {field(ref("v"))};
  s->Sources.push_back(std::make_shared<SubQuery>(inner));
  s->Target = std::make_shared<Target>(meas("", "", "out"));
  s->SortFields = {std::make_shared<SortField>("time", false)};
  got.clear();
  WalkFunc(s.get(), [&](Node* n) { got.push_back(n ? std::string(KindName(n->kind())) : "absent"); });
  // The inner statement is walked completely within Sources, before the outer condition. It has
  // neither target nor condition, but only the target shows up as absent; a missing condition is
  // not reported.
  EXPECT_EQ(got, (std::vector<std::string>{"SelectStatement", "Fields", "Field", "VarRef", "Field", "VarRef", "Target",
                                           "Measurement", "Dimensions", "Sources", "Measurement", "SubQuery",
                                           "SelectStatement", "Fields", "Field", "VarRef", "absent", "Dimensions",
                                           "Sources", "SortFields", "BinaryExpr", "VarRef", "IntegerLiteral",
                                           "SortFields", "SortField"}));
}

// Rewriting goes the other way round from walking: children are offered before their parent, so
// VarRef, Call, Field and Fields come in that order and the statement last. Measurements and sort
// fields are not offered; Sources comes as a whole.
TEST(Rewrite, SelectStatementPositions) {
  auto s = fullStatement();
  std::vector<std::string> kinds;
  NodePtr got = RewriteFunc(s, [&](NodePtr n) -> NodePtr {
    kinds.push_back(n ? std::string(KindName(n->kind())) : "absent");
    if (IsA<BinaryExpr>(n.get())) return nullptr;  // the only expression that may vanish: the condition
    // Applies to references at any depth offered, so the host inside the condition is replaced as
    // well and then goes away with it.
    if (auto* r = As<VarRef>(n.get())) return std::make_shared<VarRef>(r->Val + "_2");
    return n;
  });
  // The statement is changed in place and the same pointer is returned.
  EXPECT_EQ(got, s);
  EXPECT_EQ(kinds, (std::vector<std::string>{"VarRef", "Call", "Field", "Fields", "DurationLiteral", "Call",
                                             "Dimension", "VarRef", "Dimension", "Dimensions", "Sources", "VarRef",
                                             "StringLiteral", "BinaryExpr", "SelectStatement"}));
  EXPECT_EQ(s->Condition, nullptr) << "an absent answer removes the condition";
  EXPECT_EQ(s->String(),
            "SELECT mean(value_2) AS mv FROM cpu GROUP BY time(1m), host_2 fill(0) ORDER BY time DESC LIMIT 10 "
            "OFFSET 5 SLIMIT 2 SOFFSET 1 TZ('UTC')");

  // A statement without condition offers none, and an answer becomes the condition.
  RewriteFunc(s, [&](NodePtr n) -> NodePtr { return n ? n : bin(Token::EQ, ref("x"), integer(1)); });
  ASSERT_NE(s->Condition, nullptr);
  EXPECT_EQ(s->Condition->String(), "x = 1");

  // A sub-query's statement is rewritten too.
  auto outer = std::make_shared<SelectStatement>();
  outer->Fields = {field(ref("v"))};
  outer->Sources = {std::make_shared<SubQuery>(fullStatement())};
  std::vector<std::string> subKinds;
  // The outer SubQuery offers its statement once. Entering the second one, held in that
  // statement's Sources, would record a second select.
  RewriteFunc(std::make_shared<SubQuery>(outer), [&](NodePtr n) -> NodePtr {
    if (IsA<SelectStatement>(n.get())) subKinds.push_back("select");
    return n;
  });
  EXPECT_EQ(subKinds, (std::vector<std::string>{"select"})) << "Sources elements are not descended into";
}

// Each position accepts only its own kind of node, and a wrong answer ends the process with a
// message naming the position. EXPECT_DEATH runs its statement in a child process, so s is
// unchanged for the next case although rewriting works in place. The expected text is matched as a
// regular expression.
TEST(RewriteDeathTest, SelectPositionsNeedTheirKinds) {
  auto s = fullStatement();
  EXPECT_DEATH(RewriteFunc(s, [](NodePtr n) -> NodePtr { return IsA<Fields>(n.get()) ? std::make_shared<Dimensions>() : n; }),
               "rewriter answered Dimensions for SelectStatement.Fields, which needs Fields");
  EXPECT_DEATH(RewriteFunc(s, [](NodePtr n) -> NodePtr { return IsA<Field>(n.get()) ? ref("x") : n; }),
               "rewriter answered VarRef for Fields, which needs a Field");
  EXPECT_DEATH(RewriteFunc(s, [](NodePtr n) -> NodePtr { return IsA<Call>(n.get()) ? nullptr : n; }),
               "rewriter answered nothing for Field.Expr");
  // The wrapper puts the statement into a position that demands a SelectStatement.
  EXPECT_DEATH(RewriteFunc(std::make_shared<SubQuery>(s),
                           [](NodePtr n) -> NodePtr { return IsA<SelectStatement>(n.get()) ? ref("x") : n; }),
               "rewriter answered VarRef for SubQuery.Statement, which needs a SelectStatement");
}

}  // namespace
}  // namespace vorn::vornql
