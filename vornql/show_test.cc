/*
 * Checks the SHOW statement records from four sides: the query text they print, the privileges
 * they ask for, the default database they report, and the nodes that a walk or a rewrite reaches.
 * The builders at the top make expressions, sources and filled statements; the tests then run
 * tables of statements against expected results through the common Statement interface. Records
 * are filled field by field and nothing is parsed, so a table can also hold states such as a
 * negative limit or a null source. The builders keep no state, so the tests do not depend on each
 * other's order.
 */
#include "vornql/show.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

ExprPtr ref(std::string name) { return std::make_shared<VarRef>(std::move(name)); }
// The name becomes an identifier and the value a string literal, so eq("host", "a") prints as host
// = 'a'.
ExprPtr eq(std::string name, std::string val) {
  return std::make_shared<BinaryExpr>(Token::EQ, ref(std::move(name)), std::make_shared<StringLiteral>(std::move(val)));
}
// The name comes first here although it prints last: meas("cpu", "db", "rp") prints as db.rp.cpu.
// With both defaults the path is left out and only cpu prints.
std::shared_ptr<Measurement> meas(std::string name, std::string db = "", std::string rp = "") {
  auto m = std::make_shared<Measurement>();
  m->Database = std::move(db);
  m->RetentionPolicy = std::move(rp);
  m->Name = std::move(name);
  return m;
}
// Name stays empty on purpose, because the printer prefers a name and would not reach Regex. The
// expression must compile: the result of CompileRegex is dereferenced without a check.
std::shared_ptr<Measurement> pattern(const std::string& re) {
  auto m = std::make_shared<Measurement>();
  m->Regex = std::make_shared<RegexLiteral>(*CompileRegex(re));
  return m;
}
// The bare literal for a TagKeyExpr, where pattern() wraps one in a measurement. Here too the
// expression must compile.
LiteralPtr regexLit(const std::string& re) { return std::make_shared<RegexLiteral>(*CompileRegex(re)); }
// The false flag is what prints as DESC; a field built with true prints ASC.
SortFields timeDesc() { return SortFields{std::make_shared<SortField>("time", false)}; }

// S cannot be deduced from a lambda passed as std::function, so callers name it. That also fixes
// the type behind auto& in their lambdas, which is why the tables can write fields without
// spelling out the statement type again.
template <typename S>
std::shared_ptr<S> with(std::function<void(S&)> fill) {
  auto s = std::make_shared<S>();
  fill(*s);
  return s;
}
// A record in its default state: no database, no sources, null pointers, zero limits. Printed, it
// gives the head alone. The two tag values statements are absent from the heads-alone cases
// because their TagKeyExpr must be set before printing.
template <typename S>
std::shared_ptr<S> bare() {
  return std::make_shared<S>();
}

// Sets the key selection and nothing else, so the expected text shows just the WITH KEY form.
// Capturing by reference is fine because the lambda runs inside with(), before op and keys go out
// of scope.
std::shared_ptr<ShowTagValuesStatement> tagValues(Token op, LiteralPtr keys) {
  return with<ShowTagValuesStatement>([&](auto& s) {
    s.Op = op;
    s.TagKeyExpr = keys;
  });
}

// Works for the cardinality statements, the ones that have an Exact flag. With the default empty
// db no ON clause prints.
template <typename S>
std::shared_ptr<S> exact(std::string db = "") {
  return with<S>([&](auto& s) {
    s.Exact = true;
    s.Database = db;
  });
}

// Compares String() with the full expected text, so a missing clause, a wrong order or a stray
// space fails a case.
TEST(ShowStatements, Print) {
  struct Case {
    StatementPtr stmt;
    std::string want;
  };
  // Identifiers print bare when they can and in double quotes otherwise: mydb stays bare, while
  // "my db" (space), "select" (keyword) and "1db" (leading digit) are quoted. Modules are string
  // literals in single quotes, where a quote, a line break and a backslash each gain a backslash.
  // A slash inside a pattern is escaped too, so a/b prints as /a\/b/.
  const Case cases[] = {
      // Heads alone.
      {bare<ShowSeriesStatement>(), "SHOW SERIES"},
      {bare<ShowMeasurementsStatement>(), "SHOW MEASUREMENTS"},
      {bare<ShowTagKeysStatement>(), "SHOW TAG KEYS"},
      {bare<ShowFieldKeysStatement>(), "SHOW FIELD KEYS"},
      {bare<ShowRetentionPoliciesStatement>(), "SHOW RETENTION POLICIES"},
      {bare<ShowSeriesCardinalityStatement>(), "SHOW SERIES CARDINALITY"},
      {bare<ShowMeasurementCardinalityStatement>(), "SHOW MEASUREMENT CARDINALITY"},
      {bare<ShowTagKeyCardinalityStatement>(), "SHOW TAG KEY CARDINALITY"},
      {bare<ShowFieldKeyCardinalityStatement>(), "SHOW FIELD KEY CARDINALITY"},
      {bare<ShowStatsStatement>(), "SHOW STATS"},
      {bare<ShowDiagnosticsStatement>(), "SHOW DIAGNOSTICS"},
      {bare<ShowGrantsForUserStatement>(), "SHOW GRANTS FOR \"\""},
      {bare<ShowContinuousQueriesStatement>(), "SHOW CONTINUOUS QUERIES"},
      {bare<ShowDatabasesStatement>(), "SHOW DATABASES"},
      {bare<ShowQueriesStatement>(), "SHOW QUERIES"},
      {bare<ShowShardGroupsStatement>(), "SHOW SHARD GROUPS"},
      {bare<ShowShardsStatement>(), "SHOW SHARDS"},
      {bare<ShowSubscriptionsStatement>(), "SHOW SUBSCRIPTIONS"},
      {bare<ShowUsersStatement>(), "SHOW USERS"},
      // The EXACT heads.
      {exact<ShowSeriesCardinalityStatement>("mydb"), "SHOW SERIES EXACT CARDINALITY ON mydb"},
      {exact<ShowMeasurementCardinalityStatement>(), "SHOW MEASUREMENT EXACT CARDINALITY"},
      {exact<ShowTagKeyCardinalityStatement>(), "SHOW TAG KEY EXACT CARDINALITY"},
      {exact<ShowFieldKeyCardinalityStatement>(), "SHOW FIELD KEY EXACT CARDINALITY"},
      {with<ShowTagValuesCardinalityStatement>([](auto& s) {
         // EXACT stands between the noun and CARDINALITY. Without ON and FROM, the key selection
         // follows the head directly.
         s.Exact = true;
         s.Op = Token::EQ;
         s.TagKeyExpr = std::make_shared<StringLiteral>("host");
       }),
       "SHOW TAG VALUES EXACT CARDINALITY WITH KEY = host"},
      {with<ShowSeriesCardinalityStatement>([](auto& s) { s.Database = "mydb"; }), "SHOW SERIES CARDINALITY ON mydb"},
      // Every clause, in each statement's order.
      {with<ShowSeriesStatement>([](auto& s) {
         // Clauses left unset in the middle leave no gap: LIMIT follows FROM directly when there
         // is no condition and no sort field.
         s.Database = "mydb";
         s.Sources = {meas("cpu")};
         s.Limit = 10;
       }),
       "SHOW SERIES ON mydb FROM cpu LIMIT 10"},
      {with<ShowSeriesStatement>([](auto& s) {
         s.Database = "mydb";
         s.Sources = {meas("cpu"), pattern("m.*")};
         s.Condition = eq("host", "a");
         s.SortFields = timeDesc();
         s.Limit = 10;
         s.Offset = 5;
       }),
       "SHOW SERIES ON mydb FROM cpu, /m.*/ WHERE host = 'a' ORDER BY time DESC LIMIT 10 OFFSET 5"},
      {with<ShowTagKeysStatement>([](auto& s) {
         s.Database = "mydb";
         // A fully qualified source prints its own database in the FROM path, independent of the
         // statement's ON database.
         s.Sources = {meas("cpu", "db", "rp")};
         s.Condition = eq("host", "a");
         s.SortFields = timeDesc();
         s.Limit = 10;
         s.Offset = 5;
         s.SLimit = 3;
         s.SOffset = 2;
       }),
       "SHOW TAG KEYS ON mydb FROM db.rp.cpu WHERE host = 'a' ORDER BY time DESC LIMIT 10 OFFSET 5 SLIMIT 3 SOFFSET 2"},
      {with<ShowTagKeysStatement>([](auto& s) {
         // Only positive numbers print. Limit -1, Offset 0 and SLimit -5 are all dropped, which
         // leaves SOFFSET 2 as the sole clause and shows that an offset does not need its limit.
         s.Limit = -1;
         s.Offset = 0;
         s.SLimit = -5;
         s.SOffset = 2;
       }),
       "SHOW TAG KEYS SOFFSET 2"},
      {with<ShowTagValuesStatement>([](auto& s) {
         s.Database = "mydb";
         s.Sources = {meas("cpu")};
         // IN takes a list literal, whose keys print as identifiers inside parentheses: (host,
         // region), not quoted strings.
         s.Op = Token::IN;
         s.TagKeyExpr = std::make_shared<ListLiteral>(std::vector<std::string>{"host", "region"});
         s.Condition = eq("region", "west");
         s.SortFields = timeDesc();
         s.Limit = 10;
         s.Offset = 5;
       }),
       "SHOW TAG VALUES ON mydb FROM cpu WITH KEY IN (host, region) WHERE region = 'west' ORDER BY time DESC LIMIT 10 "
       "OFFSET 5"},
      {with<ShowFieldKeysStatement>([](auto& s) {
         s.Database = "mydb";
         s.Sources = {meas("cpu"), meas("mem")};
         // A sort field without a name prints its direction alone, hence ORDER BY ASC.
         s.SortFields = {std::make_shared<SortField>("", true)};
         s.Limit = 10;
         s.Offset = 5;
       }),
       "SHOW FIELD KEYS ON mydb FROM cpu, mem ORDER BY ASC LIMIT 10 OFFSET 5"},
      {with<ShowMeasurementsStatement>([](auto& s) {
         s.Database = "mydb";
         // No operator is set anywhere in this record. The printer derives =~ from the source
         // being a pattern; a named source would give = instead.
         s.Source = pattern("cp.*");
         s.Condition = eq("host", "a");
         s.SortFields = timeDesc();
         s.Limit = 10;
         s.Offset = 5;
       }),
       "SHOW MEASUREMENTS ON mydb WITH MEASUREMENT =~ /cp.*/ WHERE host = 'a' ORDER BY time DESC LIMIT 10 OFFSET 5"},
      {with<ShowTagValuesCardinalityStatement>([](auto& s) {
         s.Database = "mydb";
         s.Sources = {meas("cpu")};
         // The key selection must land between FROM and WHERE. It is the one part that this
         // statement adds to the layout the cardinality forms share, so the case sets the clauses
         // on both sides of it.
         s.Op = Token::EQREGEX;
         s.TagKeyExpr = regexLit("ho.*");
         s.Condition = eq("region", "west");
         s.Dimensions = {std::make_shared<Dimension>(ref("host"))};
         s.Limit = 10;
         s.Offset = 5;
       }),
       "SHOW TAG VALUES CARDINALITY ON mydb FROM cpu WITH KEY =~ /ho.*/ WHERE region = 'west' GROUP BY host LIMIT 10 "
       "OFFSET 5"},
      {with<ShowFieldKeyCardinalityStatement>([](auto& s) {
         s.Exact = true;
         s.Database = "mydb";
         s.Sources = {meas("cpu")};
         s.Condition = eq("host", "a");
         // Several dimensions are joined with a comma and a space, giving GROUP BY host, region.
         s.Dimensions = {std::make_shared<Dimension>(ref("host")), std::make_shared<Dimension>(ref("region"))};
         s.Limit = 1;
         s.Offset = 2;
       }),
       "SHOW FIELD KEY EXACT CARDINALITY ON mydb FROM cpu WHERE host = 'a' GROUP BY host, region LIMIT 1 OFFSET 2"},
      // The three WITH KEY forms and the negated ones; a single key is an
      // identifier.
      {tagValues(Token::EQ, std::make_shared<StringLiteral>("host")), "SHOW TAG VALUES WITH KEY = host"},
      {tagValues(Token::NEQ, std::make_shared<StringLiteral>("select")), "SHOW TAG VALUES WITH KEY != \"select\""},
      {tagValues(Token::IN, std::make_shared<ListLiteral>(std::vector<std::string>{"host", "a b"})),
       "SHOW TAG VALUES WITH KEY IN (host, \"a b\")"},
      {tagValues(Token::EQREGEX, regexLit("ho.*")), "SHOW TAG VALUES WITH KEY =~ /ho.*/"},
      {tagValues(Token::NEQREGEX, regexLit("a/b")), "SHOW TAG VALUES WITH KEY !~ /a\\/b/"},
      // The WITH MEASUREMENT operator follows the source.
      {with<ShowMeasurementsStatement>([](auto& s) { s.Source = meas("cpu"); }),
       "SHOW MEASUREMENTS WITH MEASUREMENT = cpu"},
      {with<ShowMeasurementsStatement>([](auto& s) { s.Source = meas("cpu", "db", "rp"); }),
       "SHOW MEASUREMENTS WITH MEASUREMENT = db.rp.cpu"},
      {with<ShowMeasurementsStatement>([](auto& s) { s.Source = pattern("cp.*"); }),
       "SHOW MEASUREMENTS WITH MEASUREMENT =~ /cp.*/"},
      // FOR with quotes and line breaks escaped.
      {with<ShowStatsStatement>([](auto& s) { s.Module = "indexes"; }), "SHOW STATS FOR 'indexes'"},
      {with<ShowDiagnosticsStatement>([](auto& s) { s.Module = "it's\na\\b"; }),
       "SHOW DIAGNOSTICS FOR 'it\\'s\\na\\\\b'"},
      {with<ShowGrantsForUserStatement>([](auto& s) { s.Name = "bob"; }), "SHOW GRANTS FOR bob"},
      {with<ShowGrantsForUserStatement>([](auto& s) { s.Name = "my \"user\""; }),
       "SHOW GRANTS FOR \"my \\\"user\\\"\""},
      // Database names that need quotes, in every statement with ON.
      {with<ShowSeriesStatement>([](auto& s) { s.Database = "my db"; }), "SHOW SERIES ON \"my db\""},
      {with<ShowMeasurementsStatement>([](auto& s) { s.Database = "db; DROP DATABASE x"; }),
       "SHOW MEASUREMENTS ON \"db; DROP DATABASE x\""},
      {with<ShowTagKeysStatement>([](auto& s) { s.Database = "select"; }), "SHOW TAG KEYS ON \"select\""},
      {with<ShowFieldKeysStatement>([](auto& s) { s.Database = "1db"; }), "SHOW FIELD KEYS ON \"1db\""},
      {with<ShowRetentionPoliciesStatement>([](auto& s) { s.Database = "my db"; }),
       "SHOW RETENTION POLICIES ON \"my db\""},
      {with<ShowTagKeyCardinalityStatement>([](auto& s) { s.Database = "my db"; }),
       "SHOW TAG KEY CARDINALITY ON \"my db\""},
      {with<ShowTagValuesStatement>([](auto& s) {
         // With no sources, the key selection comes straight after the quoted database name.
         s.Database = "my db";
         s.Op = Token::EQ;
         s.TagKeyExpr = std::make_shared<StringLiteral>("k");
       }),
       "SHOW TAG VALUES ON \"my db\" WITH KEY = k"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
  // failing case.
  for (const Case& c : cases) EXPECT_EQ(c.stmt->String(), c.want);
}

// Compares whole privilege lists, so the number and order of entries count as well as their
// content.
TEST(ShowStatements, RequiredPrivileges) {
  using EP = ExecutionPrivilege;
  // The fields are the administrator flag, the database name and the privilege.
  const EP readMydb{false, "mydb", Privilege::ReadPrivilege};
  // An empty name stands for no particular database. It also results from a statement without ON
  // and from a measurement that names no database.
  const EP readNone{false, "", Privilege::ReadPrivilege};
  const EP admin{true, "", Privilege::AllPrivileges};
  const EP readDb1{false, "db1", Privilege::ReadPrivilege};
  const EP readDb2{false, "db2", Privilege::ReadPrivilege};
  // Neither name is mydb, the database that count() sets. The result therefore tells which route
  // was taken: db1 and db2 come from the sources, mydb from the statement.
  const Sources twoDbs{meas("cpu", "db1"), meas("mem", "db2")};

  // A cardinality count with the given flag, database and sources.
  auto count = [&]<typename S>(std::shared_ptr<S> s, bool exact, const Sources& sources) -> StatementPtr {
    // The flag, database and sources are the inputs that decide a count's privileges. Key
    // selections stay unset, since asking for privileges does not need them.
    s->Exact = exact;
    s->Database = "mydb";
    s->Sources = sources;
    return s;
  };
  struct Case {
    StatementPtr stmt;
    ExecutionPrivileges want;
  };
  // In the field key case with meas("cpu"), the source names no database, so the answer is read on
  // the empty name; the statement's mydb is not filled in for it.
  const Case cases[] = {
      {with<ShowSeriesStatement>([](auto& s) { s.Database = "mydb"; }), {readMydb}},
      {with<ShowMeasurementsStatement>([](auto& s) { s.Database = "mydb"; }), {readMydb}},
      {with<ShowTagKeysStatement>([&](auto& s) {
         // The list statements differ from the counts: even with sources in db1 and db2, the
         // answer stays read on mydb alone.
         s.Database = "mydb";
         s.Sources = twoDbs;
       }),
       {readMydb}},
      {with<ShowTagValuesStatement>([](auto& s) { s.Database = "mydb"; }), {readMydb}},
      {with<ShowFieldKeysStatement>([](auto& s) { s.Database = "mydb"; }), {readMydb}},
      {bare<ShowRetentionPoliciesStatement>(), {readNone}},
      // The estimated series and measurement counts read the database; with
      // EXACT they read the sources.
      {count(bare<ShowSeriesCardinalityStatement>(), false, twoDbs), {readMydb}},
      {count(bare<ShowSeriesCardinalityStatement>(), true, twoDbs), {readDb1, readDb2}},
      {count(bare<ShowMeasurementCardinalityStatement>(), false, twoDbs), {readMydb}},
      {count(bare<ShowMeasurementCardinalityStatement>(), true, twoDbs), {readDb1, readDb2}},
      // The other counts read their sources with or without EXACT.
      {count(bare<ShowTagKeyCardinalityStatement>(), false, twoDbs), {readDb1, readDb2}},
      {count(bare<ShowTagValuesCardinalityStatement>(), true, twoDbs), {readDb1, readDb2}},
      {count(bare<ShowFieldKeyCardinalityStatement>(), false, {meas("cpu")}), {readNone}},
      // Without sources every count asks for read on its database.
      {count(bare<ShowSeriesCardinalityStatement>(), true, {}), {readMydb}},
      {count(bare<ShowMeasurementCardinalityStatement>(), true, {}), {readMydb}},
      {count(bare<ShowTagKeyCardinalityStatement>(), false, {}), {readMydb}},
      {count(bare<ShowTagValuesCardinalityStatement>(), true, {}), {readMydb}},
      {count(bare<ShowFieldKeyCardinalityStatement>(), false, {}), {readMydb}},
      {bare<ShowContinuousQueriesStatement>(), {readNone}},
      {bare<ShowQueriesStatement>(), {readNone}},
      {bare<ShowDatabasesStatement>(), {EP{false, "", Privilege::NoPrivileges}}},
      {with<ShowGrantsForUserStatement>([](auto& s) { s.Name = "bob"; }), {admin}},
      {with<ShowStatsStatement>([](auto& s) { s.Module = "x"; }), {admin}},
      {bare<ShowDiagnosticsStatement>(), {admin}},
      {bare<ShowShardGroupsStatement>(), {admin}},
      {bare<ShowShardsStatement>(), {admin}},
      {bare<ShowSubscriptionsStatement>(), {admin}},
      {bare<ShowUsersStatement>(), {admin}},
  };
  for (const Case& c : cases) {
    auto got = c.stmt->RequiredPrivileges();
    // A failed result has no value to dereference below, so this check must stop the test rather
    // than go on.
    ASSERT_TRUE(got.has_value()) << c.stmt->String();
    EXPECT_EQ(*got, c.want) << c.stmt->String();
  }

  // A source of no known kind fails the counts that read their sources,
  // and only those.
  const Sources broken{meas("cpu", "db1"), nullptr};
  // The good source comes first, so these cases also show that a privilege already gathered is not
  // returned once a later source fails.
  for (const StatementPtr& s : {count(bare<ShowSeriesCardinalityStatement>(), true, broken),
                                count(bare<ShowTagKeyCardinalityStatement>(), false, broken)}) {
    auto got = s->RequiredPrivileges();
    ASSERT_FALSE(got.has_value());
    // The text after the colon is the printed source, which is empty for a null entry.
    EXPECT_EQ(got.error().message(), "invalid source: ");
  }
  // The estimated count answers from Database, so the same broken list does no harm here.
  auto estimated = count(bare<ShowSeriesCardinalityStatement>(), false, broken)->RequiredPrivileges();
  ASSERT_TRUE(estimated.has_value());
  EXPECT_EQ(*estimated, ExecutionPrivileges{readMydb});
}

// Separates statements bound to a database, which report their Database field, from those that
// have no such field and report nothing.
TEST(ShowStatements, DefaultDatabase) {
  // Takes the concrete pointer, since Database is not reachable through StatementPtr, and returns
  // the base pointer so that different statement types fit in one array.
  auto on = [](auto s) -> StatementPtr {
    s->Database = "mydb";
    return s;
  };
  const StatementPtr bound[] = {
      on(bare<ShowSeriesStatement>()),
      on(bare<ShowMeasurementsStatement>()),
      on(bare<ShowTagKeysStatement>()),
      on(bare<ShowTagValuesStatement>()),
      on(bare<ShowFieldKeysStatement>()),
      on(bare<ShowRetentionPoliciesStatement>()),
      on(bare<ShowSeriesCardinalityStatement>()),
      on(bare<ShowMeasurementCardinalityStatement>()),
      on(bare<ShowTagKeyCardinalityStatement>()),
      on(bare<ShowTagValuesCardinalityStatement>()),
      on(bare<ShowFieldKeyCardinalityStatement>()),
  };
  for (const StatementPtr& s : bound)
    EXPECT_EQ(s->DefaultDatabase(), std::optional<std::string>("mydb")) << s->String();
  // Without an ON clause a bound statement still returns a value, the empty string. That differs
  // from the std::nullopt of the unbound statements below, and a caller testing only has_value()
  // would see the two as different.
  EXPECT_EQ(bare<ShowSeriesStatement>()->DefaultDatabase(), std::optional<std::string>(""));
  EXPECT_EQ(bare<ShowTagKeyCardinalityStatement>()->DefaultDatabase(), std::optional<std::string>(""));

  const StatementPtr unbound[] = {
      bare<ShowStatsStatement>(),
      bare<ShowDiagnosticsStatement>(),
      bare<ShowGrantsForUserStatement>(),
      bare<ShowDatabasesStatement>(),
      bare<ShowContinuousQueriesStatement>(),
      bare<ShowQueriesStatement>(),
      bare<ShowShardGroupsStatement>(),
      bare<ShowShardsStatement>(),
      bare<ShowSubscriptionsStatement>(),
      bare<ShowUsersStatement>(),
  };
  for (const StatementPtr& s : unbound) EXPECT_EQ(s->DefaultDatabase(), std::nullopt) << s->String();
}

// The kinds that a walk of the statement visits, in order; "-" for an
// absent node.
std::string walked(const StatementPtr& s) {
  std::string out;
  // The callback also accepts a null node and writes "-" for it. A child that is passed to the
  // walk while unset therefore shows up in the text, whereas one that is skipped leaves no trace.
  WalkFunc(s.get(), [&](Node* n) {
    if (!out.empty()) out.push_back(' ');
    out.append(n ? KindName(n->kind()) : "-");
  });
  return out;
}

// Pins which clauses count as children. Some statements hold clauses that the walk leaves out, so
// the expected texts are often shorter than the filled record.
TEST(ShowStatements, Walk) {
  // Adds exactly BinaryExpr VarRef IntegerLiteral to a walk, which makes a visited condition easy
  // to spot.
  auto cond = std::make_shared<BinaryExpr>(Token::GT, ref("c"), std::make_shared<IntegerLiteral>(1));
  // Fills each clause that the statement type has. The requires tests work because s has a
  // dependent type: a missing member makes the test false instead of stopping the build.
  auto filled = [&](auto s) {
    // Set without a test, so the type passed in must have Sources. The measurements statement has
    // a single Source instead and is built separately in the table.
    s->Sources = {meas("cpu")};
    if constexpr (requires { s->Condition; }) s->Condition = cond;
    // ShowSeriesStatement gets sort fields here too, yet its expected walk has no SortFields; the
    // tag key, tag value and field key lists do visit them.
    if constexpr (requires { s->SortFields; }) s->SortFields = timeDesc();
    // The cardinality statements hold dimensions, but no Dimension appears in their expected
    // walks.
    if constexpr (requires { s->Dimensions; }) s->Dimensions = {std::make_shared<Dimension>(ref("host"))};
    // No StringLiteral appears in the expected walks of the two tag values statements: the key
    // selection is not a child. A visitor that needs it must read TagKeyExpr from the statement
    // itself.
    if constexpr (requires { s->TagKeyExpr; }) s->TagKeyExpr = std::make_shared<StringLiteral>("host");
    return StatementPtr(s);
  };
  struct Case {
    StatementPtr stmt;
    std::string want;
  };
  const Case cases[] = {
      {filled(bare<ShowSeriesStatement>()), "ShowSeriesStatement Sources Measurement BinaryExpr VarRef IntegerLiteral"},
      {filled(bare<ShowTagKeysStatement>()),
       "ShowTagKeysStatement Sources Measurement BinaryExpr VarRef IntegerLiteral SortFields SortField"},
      {filled(bare<ShowTagValuesStatement>()),
       "ShowTagValuesStatement Sources Measurement BinaryExpr VarRef IntegerLiteral SortFields SortField"},
      {filled(bare<ShowFieldKeysStatement>()), "ShowFieldKeysStatement Sources Measurement SortFields SortField"},
      {filled(bare<ShowSeriesCardinalityStatement>()),
       "ShowSeriesCardinalityStatement Sources Measurement BinaryExpr VarRef IntegerLiteral"},
      {filled(bare<ShowMeasurementCardinalityStatement>()),
       "ShowMeasurementCardinalityStatement Sources Measurement BinaryExpr VarRef IntegerLiteral"},
      {filled(bare<ShowTagKeyCardinalityStatement>()),
       "ShowTagKeyCardinalityStatement Sources Measurement BinaryExpr VarRef IntegerLiteral"},
      {filled(bare<ShowTagValuesCardinalityStatement>()),
       "ShowTagValuesCardinalityStatement Sources Measurement BinaryExpr VarRef IntegerLiteral"},
      {filled(bare<ShowFieldKeyCardinalityStatement>()),
       "ShowFieldKeyCardinalityStatement Sources Measurement BinaryExpr VarRef IntegerLiteral"},
      // Empty lists are visited, an absent condition is not.
      {bare<ShowSeriesStatement>(), "ShowSeriesStatement Sources"},
      {bare<ShowTagKeysStatement>(), "ShowTagKeysStatement Sources SortFields"},
      // The measurements statement's source and condition are not children.
      {with<ShowMeasurementsStatement>([&](auto& s) {
         // Both fields are set so that the one-word result proves they are skipped, not merely
         // absent.
         s.Source = meas("cpu");
         s.Condition = cond;
       }),
       "ShowMeasurementsStatement"},
      {bare<ShowRetentionPoliciesStatement>(), "ShowRetentionPoliciesStatement"},
      {bare<ShowDatabasesStatement>(), "ShowDatabasesStatement"},
  };
  for (const Case& c : cases) EXPECT_EQ(walked(c.stmt), c.want) << c.stmt->String();

  // Rewriting does not descend into SHOW statements.
  auto s = filled(bare<ShowSeriesStatement>());
  // Counts the nodes offered to the callback. One call means that just the statement was offered;
  // its sources and condition would have raised the count.
  int calls = 0;
  NodePtr got = RewriteFunc(s, [&](NodePtr n) {
    ++calls;
    return n;
  });
  EXPECT_EQ(calls, 1);
  // Compares pointers: the callback returns its node unchanged, so the very same statement must
  // come back, not a copy.
  EXPECT_EQ(got, s);
}

}  // namespace
}  // namespace vorn::vornql
