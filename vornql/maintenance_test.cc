/*
 * Builds maintenance statements as plain objects and checks their printed text, required
 * privileges, default database, resample check and walk order against literal expectations. The
 * helpers selectOf, cq and measurement supply the parts; selectOf is where a SELECT text passes
 * through the parser, and the remaining fields are set by hand. Because cq fills in a statement
 * without checking it, the tests can hold continuous queries that validate() rejects. The printed
 * and privilege tests gather raw pointers to local statements, so those locals must stay alive
 * until the loops over them end.
 */
#include "vornql/maintenance.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vornql/parser.h"
#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

// In nanoseconds, the unit of the EVERY and FOR fields: 2 * kMinute prints as 2m and 60 * kMinute
// as 1h.
constexpr int64_t kMinute = 60'000'000'000;

// A SELECT statement written without its SELECT keyword.
std::shared_ptr<SelectStatement> selectOf(std::string_view text) {
  Parser p = NewParser(text);
  // A missing INTO is accepted here, which the EXPLAIN cases such as "* FROM cpu" need. Continuous
  // queries come through the same call, so a cq() text that lost its INTO would not be caught at
  // this point.
  auto s = p.parseSelectStatement(targetRequirement::targetNotRequired);
  // EXPECT rather than ASSERT, since ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message());
  // After a failed parse the test is already marked as failed; the empty statement merely gives
  // callers something they can dereference.
  return s ? *s : std::make_shared<SelectStatement>();
}

// Zero for every or for_ means that the clause is absent: with both zero no RESAMPLE is printed.
// The name and database are fixed, so expected texts start with "cq1 ON db" and expected
// privileges name "db".
std::shared_ptr<CreateContinuousQueryStatement> cq(std::string_view select, int64_t every = 0, int64_t for_ = 0) {
  auto s = std::make_shared<CreateContinuousQueryStatement>();
  s->Name = "cq1";
  s->Database = "db";
  s->Source = selectOf(select);
  s->ResampleEvery = every;
  s->ResampleFor = for_;
  return s;
}

std::shared_ptr<Measurement> measurement(std::string name) {
  auto m = std::make_shared<Measurement>();
  m->Name = std::move(name);
  return m;
}

TEST(MaintenanceStatements, PrintedForms) {
  // The two texts differ by the leading SELECT alone: body is what selectOf parses, sel is what
  // printing must give back inside BEGIN and END. Change them together.
  const std::string sel = "SELECT mean(value) INTO m2 FROM cpu GROUP BY time(10m)";
  const std::string body = "mean(value) INTO m2 FROM cpu GROUP BY time(10m)";

  ExplainStatement explain(selectOf("* FROM cpu"));
  ExplainStatement analyze(selectOf("* FROM cpu"), true);

  DropSeriesStatement dropFrom;
  dropFrom.Sources.push_back(measurement("cpu"));
  DeleteSeriesStatement deleteWhere;
  deleteWhere.Condition = *ParseExpr("host = 'a'");
  DeleteSeriesStatement deleteBoth;
  // The space in "mem load" forces quotes in the printed list, while cpu beside it stays bare.
  deleteBoth.Sources = {measurement("cpu"), measurement("mem load")};
  deleteBoth.Condition = *ParseExpr("time < 10");

  DropShardStatement shard;
  // The largest unsigned 64-bit value; passing through a signed type on the way to text would turn
  // it into -1.
  shard.ID = 18446744073709551615u;
  DropMeasurementStatement dropM;
  // A keyword used as a name must come out quoted, or the printed statement would not read back as
  // a name.
  dropM.Name = "select";

  DropContinuousQueryStatement dropCQ;
  dropCQ.Name = "cq 1";
  dropCQ.Database = "db";

  CreateSubscriptionStatement sub;
  sub.Name = "sub0";
  sub.Database = "db";
  sub.RetentionPolicy = "rp1";
  sub.Mode = "ALL";
  sub.Destinations = {"a", "b"};
  // noDest and quoted start as copies of sub, so sub has to be complete before this line; fields
  // set on it later would not reach them.
  CreateSubscriptionStatement noDest = sub;
  noDest.Mode = "ANY";
  noDest.Destinations.clear();
  CreateSubscriptionStatement quoted = sub;
  quoted.Database = "my db";
  // An empty retention policy still prints, as a pair of quotes after the dot, in both the CREATE
  // and DROP forms. The destination "it's" below covers the escaped single quote.
  quoted.RetentionPolicy = "";
  quoted.Destinations = {"udp://h:9090", "it's"};

  DropSubscriptionStatement dropSub;
  dropSub.Name = "sub0";
  dropSub.Database = "db";
  dropSub.RetentionPolicy = "rp1";
  DropSubscriptionStatement dropSubEmpty = dropSub;
  dropSubEmpty.RetentionPolicy = "";

  // Each call parses body anew, so the four statements share no SELECT. Together they cover no
  // RESAMPLE, EVERY alone, FOR alone, and both after a single RESAMPLE keyword.
  auto plain = cq(body), every = cq(body, 2 * kMinute), for1h = cq(body, 0, 60 * kMinute),
       both = cq(body, 2 * kMinute, 60 * kMinute);

  const std::vector<std::pair<const Statement*, std::string>> cases = {
      {&explain, "EXPLAIN SELECT * FROM cpu"},
      {&analyze, "EXPLAIN ANALYZE SELECT * FROM cpu"},
      {&dropFrom, "DROP SERIES FROM cpu"},
      {&deleteWhere, "DELETE WHERE host = 'a'"},
      {&deleteBoth, "DELETE FROM cpu, \"mem load\" WHERE time < 10"},
      {&shard, "DROP SHARD 18446744073709551615"},
      {&dropM, "DROP MEASUREMENT \"select\""},
      {plain.get(), "CREATE CONTINUOUS QUERY cq1 ON db BEGIN " + sel + " END"},
      {every.get(), "CREATE CONTINUOUS QUERY cq1 ON db RESAMPLE EVERY 2m BEGIN " + sel + " END"},
      {for1h.get(), "CREATE CONTINUOUS QUERY cq1 ON db RESAMPLE FOR 1h BEGIN " + sel + " END"},
      {both.get(), "CREATE CONTINUOUS QUERY cq1 ON db RESAMPLE EVERY 2m FOR 1h BEGIN " + sel + " END"},
      {&dropCQ, "DROP CONTINUOUS QUERY \"cq 1\" ON db"},
      {&sub, "CREATE SUBSCRIPTION sub0 ON db.rp1 DESTINATIONS ALL 'a', 'b'"},
      {&noDest, "CREATE SUBSCRIPTION sub0 ON db.rp1 DESTINATIONS ANY "},
      {&quoted, "CREATE SUBSCRIPTION sub0 ON \"my db\".\"\" DESTINATIONS ALL 'udp://h:9090', 'it\\'s'"},
      {&dropSub, "DROP SUBSCRIPTION sub0 ON db.rp1"},
      {&dropSubEmpty, "DROP SUBSCRIPTION sub0 ON db.\"\""},
  };
  for (const auto& [stmt, want] : cases) EXPECT_EQ(stmt->String(), want);
}

TEST(MaintenanceStatements, PrivilegesAndDefaultDatabase) {
  // An entry reads as admin flag, database name, privilege. Comparison covers the whole list, so
  // an additional or reordered entry fails too.
  const ExecutionPrivileges admin{{true, "", Privilege::AllPrivileges}};
  const ExecutionPrivileges writeAny{{false, "", Privilege::WritePrivilege}};
  DropShardStatement shard;
  DropMeasurementStatement dropM;
  CreateSubscriptionStatement sub;
  sub.Database = "db";
  DropSubscriptionStatement dropSub;
  dropSub.Database = "db";
  // sub and dropSub have a database set, yet the expected entry keeps an empty name: the admin
  // requirement is not narrowed to that database.
  for (const Statement* s : std::initializer_list<const Statement*>{&shard, &dropM, &sub, &dropSub}) {
    EXPECT_EQ(*s->RequiredPrivileges(), admin) << s->String();
  }
  // The executor resolves the database of series removals.
  DropSeriesStatement dropSeries;
  DeleteSeriesStatement del;
  EXPECT_EQ(*dropSeries.RequiredPrivileges(), writeAny);
  EXPECT_EQ(*del.RequiredPrivileges(), writeAny);

  DropContinuousQueryStatement dropCQ;
  dropCQ.Database = "db";
  EXPECT_EQ(*dropCQ.RequiredPrivileges(), (ExecutionPrivileges{{false, "db", Privilege::WritePrivilege}}));

  // Read on the query's database; write on the target's only when it names
  // one.
  EXPECT_EQ(*cq("mean(v) INTO m2 FROM cpu GROUP BY time(1m)")->RequiredPrivileges(),
            (ExecutionPrivileges{{false, "db", Privilege::ReadPrivilege}}));
  // Differs from the case above just in the target. "other.rp.m2" names a database, so a write
  // entry for "other" follows the read entry, whereas plain "m2" adds none.
  EXPECT_EQ(*cq("mean(v) INTO other.rp.m2 FROM cpu GROUP BY time(1m)")->RequiredPrivileges(),
            (ExecutionPrivileges{{false, "db", Privilege::ReadPrivilege}, {false, "other", Privilege::WritePrivilege}}));

  // EXPLAIN passes on what its SELECT answers, list or error.
  ExplainStatement explain(selectOf("v INTO db2..out FROM db1..cpu"));
  // "db1..cpu" and "db2..out" leave out the retention policy but name a database, which is enough
  // to give one read and one write entry, in that order.
  EXPECT_EQ(*explain.RequiredPrivileges(),
            (ExecutionPrivileges{{false, "db1", Privilege::ReadPrivilege}, {false, "db2", Privilege::WritePrivilege}}));
  auto broken = selectOf("v FROM cpu");
  // A null source makes the SELECT answer with an error. There is no source to print, so the
  // message ends right after "invalid source: ".
  broken->Sources.push_back(nullptr);
  auto err = ExplainStatement(broken).RequiredPrivileges();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "invalid source: ");

  EXPECT_EQ(cq("v INTO m2 FROM cpu")->DefaultDatabase(), "db");
  EXPECT_EQ(dropCQ.DefaultDatabase(), "db");
  EXPECT_EQ(sub.DefaultDatabase(), "db");
  EXPECT_EQ(dropSub.DefaultDatabase(), "db");
  // explain belongs here although its SELECT names db1 and db2: databases inside the held
  // statement do not become a default of the outer one.
  for (const Statement* s :
       std::initializer_list<const Statement*>{&shard, &dropM, &dropSeries, &del, &explain}) {
    EXPECT_EQ(s->DefaultDatabase(), std::nullopt) << s->String();
  }
}

// The minimum for FOR is the larger of the GROUP BY time interval and EVERY. With time(10m) and
// EVERY 20m it is 20m, so FOR 15m fails and FOR 20m passes, the bound being inclusive. FOR 0 means
// no clause and skips the comparison. With neither interval nor EVERY the minimum is zero, and
// even one nanosecond passes.
TEST(MaintenanceStatements, ValidateResampleFor) {
  const std::string grouped = "mean(v) INTO m2 FROM cpu GROUP BY time(10m)";
  const std::string minimumOf = "FOR duration must be >= GROUP BY time duration: must be a minimum of ";
  struct Case {
    std::string select;
    int64_t every;
    int64_t for_;
    std::string err;  // empty: passes
  };
  const Case cases[] = {
      {grouped, 0, 5 * kMinute, minimumOf + "10m, got 5m"},
      {grouped, 20 * kMinute, 15 * kMinute, minimumOf + "20m, got 15m"},
      // EVERY below the interval does not lower the minimum.
      {grouped, 5 * kMinute, 9 * kMinute, minimumOf + "10m, got 9m"},
      {grouped, 5 * kMinute, 10 * kMinute, ""},
      {grouped, 20 * kMinute, 20 * kMinute, ""},
      {grouped, 0, 0, ""},
      {grouped, 20 * kMinute, 0, ""},
      // Without GROUP BY time the minimum is EVERY.
      {"v INTO m2 FROM cpu", 0, 1, ""},
      {"v INTO m2 FROM cpu", 2 * kMinute, 2 * kMinute, ""},
      {"v INTO m2 FROM cpu", 2 * kMinute, kMinute, minimumOf + "2m, got 1m"},
      // The grouping error comes back unchanged, with or without FOR.
      {"mean(v) INTO m2 FROM cpu GROUP BY time(host)", 0, 5 * kMinute, "time dimension must have duration argument"},
      {"mean(v) INTO m2 FROM cpu GROUP BY time()", 0, 0, "time dimension expected 1 or 2 arguments"},
  };
  for (const Case& c : cases) {
    // The time(host) and time() cases depend on the parser accepting them in cq(), so that
    // validate() is what reports them.
    Error err = cq(c.select, c.every, c.for_)->validate();
    EXPECT_EQ(err ? err.message() : "", c.err) << c.select << " every " << c.every << " for " << c.for_;
  }
}

// The statements whose walk reaches what they hold: EXPLAIN and continuous
// queries their SELECT, DELETE and DROP SERIES their sources (even none)
// and then their condition.
TEST(MaintenanceStatements, Walk) {
  auto kinds = [](Node* n) {
    std::vector<std::string> out;
    // The callback can receive a null node, recorded as "null" so that absent children show up in
    // the expected order.
    WalkFunc(n, [&](Node* x) { out.emplace_back(x ? KindName(x->kind()) : "null"); });
    std::string joined;
    for (const auto& k : out) joined += (joined.empty() ? "" : " ") + k;
    return joined;
  };
  // The "null" after the field is the absent INTO target, which the continuous query below fills
  // with "Target Measurement". Dimensions and SortFields are visited even though this query has
  // neither grouping nor ordering.
  const std::string select =
      "SelectStatement Fields Field VarRef null Dimensions Sources Measurement BinaryExpr VarRef IntegerLiteral "
      "SortFields";
  ExplainStatement explain(selectOf("a FROM cpu WHERE c > 1"));
  EXPECT_EQ(kinds(&explain), "ExplainStatement " + select);

  auto q = cq("a INTO m2 FROM cpu WHERE c > 1");
  EXPECT_EQ(kinds(q.get()),
            "CreateContinuousQueryStatement SelectStatement Fields Field VarRef Target Measurement Dimensions Sources "
            "Measurement BinaryExpr VarRef IntegerLiteral SortFields");

  DeleteSeriesStatement del;
  del.Sources = {measurement("cpu"), measurement("mem")};
  del.Condition = *ParseExpr("host = 'a'");
  EXPECT_EQ(kinds(&del), "DeleteSeriesStatement Sources Measurement Measurement BinaryExpr VarRef StringLiteral");
  DropSeriesStatement drop;
  drop.Condition = *ParseExpr("x");
  // Without sources the Sources node is still visited, with nothing under it.
  EXPECT_EQ(kinds(&drop), "DropSeriesStatement Sources VarRef");
  DropSeriesStatement onlyFrom;
  onlyFrom.Sources = {measurement("cpu")};
  // An absent condition leaves no trace, unlike the absent target of a SELECT, which is visited as
  // null.
  EXPECT_EQ(kinds(&onlyFrom), "DropSeriesStatement Sources Measurement");

  // The other statements hold nothing to walk.
  DropShardStatement shard;
  EXPECT_EQ(kinds(&shard), "DropShardStatement");
}

}  // namespace
}  // namespace vorn::vornql
