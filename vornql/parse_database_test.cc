/*
 * Runs statement texts through a parse tree built here and compares the outcome with expected
 * text. A table row goes from check to parsed to parseOne, which reads it with a new Parser over
 * one shared tree and gives back the statement or an error. parsed turns that into text, adding
 * the token left over after a statement, if there is one. A cleanly printed statement is then
 * parsed a second time, which holds printer and parser to each other. After its table, each test
 * checks fields on the typed statements that mustParse returns.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vornql/parser.h"

namespace vorn::vornql {
namespace {

// Adapts a Parser method with a concrete statement type to StatementParser, which yields the base
// pointer. Result<std::shared_ptr<T>> is a different type for each T, so one tree could not hold
// the methods directly. The error is passed on as it is, and the pointer is moved, so the
// statement keeps a single owner.
template <typename T>
StatementParser reader(Result<std::shared_ptr<T>> (Parser::*read)()) {
  return [read](Parser& p) -> Result<StatementPtr> {
    auto s = (p.*read)();
    if (!s) return Fail(s.error());
    return StatementPtr(std::move(*s));
  };
}

// The opening keywords of the statements read here, as the language
// registers them.
const ParseTree& statements() {
  // The lambda runs on the first call and the tree is shared from then on, as const. Each parse
  // has a Parser of its own, so cases do not affect each other through it.
  static const ParseTree tree = [] {
    ParseTree t;
    // Group goes down one keyword and Handle puts a reader at the last one. A reader therefore
    // starts after its opening keywords: for "CREATE DATABASE db" the next token it sees is db.
    t.Group({Token::CREATE}).With([](ParseTree& create) {
      create.Group({Token::CONTINUOUS}).Handle(Token::QUERY, reader(&Parser::parseCreateContinuousQueryStatement));
      create.Handle(Token::DATABASE, reader(&Parser::parseCreateDatabaseStatement));
      create.Group({Token::RETENTION}).Handle(Token::POLICY, reader(&Parser::parseCreateRetentionPolicyStatement));
      create.Handle(Token::SUBSCRIPTION, reader(&Parser::parseCreateSubscriptionStatement));
    });
    t.Group({Token::DROP}).With([](ParseTree& drop) {
      drop.Group({Token::CONTINUOUS}).Handle(Token::QUERY, reader(&Parser::parseDropContinuousQueryStatement));
      drop.Handle(Token::DATABASE, reader(&Parser::parseDropDatabaseStatement));
      drop.Group({Token::RETENTION}).Handle(Token::POLICY, reader(&Parser::parseDropRetentionPolicyStatement));
      drop.Handle(Token::SHARD, reader(&Parser::parseDropShardStatement));
      drop.Handle(Token::SUBSCRIPTION, reader(&Parser::parseDropSubscriptionStatement));
    });
    t.Group({Token::ALTER, Token::RETENTION}).Handle(Token::POLICY, reader(&Parser::parseAlterRetentionPolicyStatement));
    return t;
  }();
  return tree;
}

// Parses one statement; text left after it is no error. If `rest` is given and the parse
// succeeded, the next token is stored there. At the end of the text, or on failure, `rest` is not
// touched, so it should be passed in empty.
Result<StatementPtr> parseOne(std::string_view text, std::string* rest = nullptr) {
  Parser p = NewParser(text);
  auto stmt = p.ParseStatement(statements());
  if (stmt && rest != nullptr) {
    const Lexeme next = p.ScanIgnoreWhitespace();
    if (next.tok != Token::EOF_) *rest = tokstr(next.tok, next.lit);
  }
  return stmt;
}

// The printed statement, then " <rest: X>" when the token X follows it;
// or "error: " and the error's text.
std::string parsed(std::string_view text) {
  std::string rest;
  auto stmt = parseOne(text, &rest);
  if (!stmt) return "error: " + stmt.error().message();
  return (*stmt)->String() + (rest.empty() ? "" : " <rest: " + rest + ">");
}

// Returns the parsed statement as a T, for checks on its fields. A parse error or a statement of
// another type is recorded as a test failure, and a default T comes back in place of null, so the
// field reads that follow do not dereference null and the test runs on.
template <typename T>
std::shared_ptr<T> mustParse(std::string_view text) {
  auto stmt = parseOne(text);
  EXPECT_TRUE(stmt.has_value()) << text << ": " << (stmt ? "" : stmt.error().message());
  auto s = stmt ? AsPtr<T>(*stmt) : nullptr;
  EXPECT_NE(s, nullptr) << text;
  return s ? s : std::make_shared<T>();
}

// One row of a table for check(). With readsBack false the printed form must fail to parse, so the
// flag is a claim of its own and not a way to skip the second parse. It has no effect on rows that
// give an error or leave a token over.
struct Case {
  std::string text;
  std::string want;  // the printed statement, or "error: " and the error
  bool readsBack = true;
};

// Each case parses to `want`; a statement printed reads back to the same
// text, except where noted.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string got = parsed(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    // An error is no statement, and the rest marker that parsed() appends is not part of the
    // language, so neither can be read back.
    if (got.starts_with("error: ") || got.find(" <rest: ") != std::string::npos) continue;
    if (c.readsBack) {
      // The second result is compared with the first printing, not with the input, because
      // printing normalises: DURATION INF prints as DURATION 0s, and that prints as itself.
      EXPECT_EQ(parsed(got), got) << c.text;
    } else {
      EXPECT_TRUE(parsed(got).starts_with("error: ")) << got;
    }
  }
}

// CREATE DATABASE prints durations in hours, minutes and seconds: 1w becomes 168h0m0s and 90m
// becomes 1h30m0s, where the retention policy statements print 1w and 30m. A name that is a
// keyword or holds a space comes out quoted, as it could not be read back bare.
TEST(ParseDatabase, CreateAndDropDatabase) {
  check({
      {"CREATE DATABASE db", "CREATE DATABASE db"},
      {"create database \"my db\"", "CREATE DATABASE \"my db\""},
      {"CREATE DATABASE db WITH", "error: found EOF, expected DURATION, NAME, REPLICATION, SHARD at line 1, char 25"},
      {"CREATE DATABASE db WITH LIMIT 1", "error: found LIMIT, expected DURATION, NAME, REPLICATION, SHARD at line 1, char 25"},
      {"CREATE DATABASE db WITH DURATION INF REPLICATION 1 SHARD DURATION 1h NAME rp",
       "CREATE DATABASE db WITH DURATION 0s REPLICATION 1 SHARD DURATION 1h0m0s NAME rp"},
      {"CREATE DATABASE db WITH DURATION 1w NAME \"select\"", "CREATE DATABASE db WITH DURATION 168h0m0s NAME \"select\""},
      {"CREATE DATABASE db WITH SHARD DURATION 90m", "CREATE DATABASE db WITH SHARD DURATION 1h30m0s"},
      // Options out of their order are left for the caller.
      {"CREATE DATABASE db WITH NAME rp DURATION 1d", "CREATE DATABASE db WITH NAME rp <rest: DURATION>"},
      {"CREATE DATABASE db WITH REPLICATION 2 DURATION 1d", "CREATE DATABASE db WITH REPLICATION 2 <rest: DURATION>"},
      {"CREATE DATABASE db LIMIT", "CREATE DATABASE db <rest: LIMIT>"},
      {"CREATE DATABASE db WITH REPLICATION 0",
       "error: invalid value 0: must be 1 <= n <= 2147483647 at line 1, char 37"},
      {"CREATE DATABASE db WITH DURATION x", "error: found x, expected duration at line 1, char 34"},
      {"CREATE DATABASE db WITH SHARD 1h", "error: found 1h, expected DURATION at line 1, char 31"},
      {"CREATE DATABASE db WITH NAME 'rp'", "error: found rp, expected identifier at line 1, char 29"},
      {"CREATE DATABASE 'db'", "error: found db, expected identifier at line 1, char 16"},
      // A fraction of a second prints in a form that does not read back.
      {"CREATE DATABASE db WITH DURATION 1500ns", "CREATE DATABASE db WITH DURATION 1.5µs", false},
      {"DROP DATABASE \"drop\"", "DROP DATABASE \"drop\""},
      {"DROP DATABASE", "error: found EOF, expected identifier at line 1, char 15"},
  });

  // The optional fields tell "not written" from a written zero: here the duration has no value,
  // while DURATION INF below gives 0.
  auto plain = mustParse<CreateDatabaseStatement>("CREATE DATABASE db");
  EXPECT_FALSE(plain->RetentionPolicyCreate);
  EXPECT_FALSE(plain->RetentionPolicyDuration.has_value());
  EXPECT_FALSE(plain->RetentionPolicyReplication.has_value());
  auto all = mustParse<CreateDatabaseStatement>("CREATE DATABASE db WITH DURATION INF REPLICATION 1 SHARD DURATION 1h NAME rp");
  EXPECT_TRUE(all->RetentionPolicyCreate);
  EXPECT_EQ(all->RetentionPolicyDuration, 0);
  EXPECT_EQ(all->RetentionPolicyReplication, 1);
  // One hour in nanoseconds: 3600 times 1'000'000'000.
  EXPECT_EQ(all->RetentionPolicyShardGroupDuration, 3'600'000'000'000);
  EXPECT_EQ(all->RetentionPolicyName, "rp");
  // Here SHARD DURATION INF is taken, as 0.
  EXPECT_EQ(mustParse<CreateDatabaseStatement>("CREATE DATABASE db WITH SHARD DURATION INF")
                ->RetentionPolicyShardGroupDuration,
            0);
}

TEST(ParseDatabase, RetentionPolicies) {
  // The end of both range errors of CREATE. The two inputs agree up to the number, which starts at
  // character 58; a change to the text before it moves that figure.
  const std::string outOfRange = "must be 1 <= n <= 2147483647 at line 1, char 58";
  // CREATE leaves SHARD DURATION 0s out of the printed text, while ALTER prints it. ALTER takes
  // its options in any order but prints them in its own: DEFAULT REPLICATION 3 comes out as
  // REPLICATION 3 DEFAULT. The policy named by the keyword DEFAULT prints as a quoted "default",
  // which reads back to the same name.
  check({
      {"CREATE RETENTION POLICY rp ON db DURATION 1h REPLICATION 1",
       "CREATE RETENTION POLICY rp ON db DURATION 1h REPLICATION 1"},
      {"CREATE RETENTION POLICY rp ON db DURATION INF REPLICATION 2147483647 SHARD DURATION 30m DEFAULT",
       "CREATE RETENTION POLICY rp ON db DURATION 0s REPLICATION 2147483647 SHARD DURATION 30m DEFAULT"},
      {"CREATE RETENTION POLICY rp ON db DURATION 7d REPLICATION 1 SHARD DURATION 0s",
       "CREATE RETENTION POLICY rp ON db DURATION 1w REPLICATION 1"},
      {"CREATE RETENTION POLICY rp ON db DURATION 1h REPLICATION 0", "error: invalid value 0: " + outOfRange},
      {"CREATE RETENTION POLICY rp ON db DURATION 1h REPLICATION 2147483648",
       "error: invalid value 2147483648: " + outOfRange},
      {"CREATE RETENTION POLICY rp ON db DURATION 1h REPLICATION 1 SHARD DURATION INF",
       "error: invalid duration INF for shard duration at line 1, char 75"},
      {"CREATE RETENTION POLICY rp ON db DURATION 1h REPLICATION x",
       "error: found x, expected integer at line 1, char 58"},
      {"CREATE RETENTION POLICY rp db", "error: found db, expected ON at line 1, char 28"},
      {"CREATE RETENTION POLICY rp ON db REPLICATION 1", "error: found REPLICATION, expected DURATION at line 1, char 34"},
      {"CREATE RETENTION POLICY rp ON db DURATION 1h", "error: found EOF, expected REPLICATION at line 1, char 45"},
      {"CREATE RETENTION POLICY rp ON db DURATION 1h REPLICATION 1 DEFAULT SHARD DURATION 1h",
       "CREATE RETENTION POLICY rp ON db DURATION 1h REPLICATION 1 DEFAULT <rest: SHARD>"},

      {"ALTER RETENTION POLICY rp ON db DEFAULT REPLICATION 3", "ALTER RETENTION POLICY rp ON db REPLICATION 3 DEFAULT"},
      {"ALTER RETENTION POLICY DEFAULT ON db SHARD DURATION 0s DURATION INF",
       "ALTER RETENTION POLICY \"default\" ON db DURATION 0s SHARD DURATION 0s"},
      {"alter retention policy rp on db duration 1h limit 1",
       "ALTER RETENTION POLICY rp ON db DURATION 1h <rest: LIMIT>"},
      {"ALTER RETENTION POLICY rp ON db DURATION 1h DURATION 2h",
       "error: found duplicate DURATION option at line 1, char 45"},
      {"ALTER RETENTION POLICY rp ON db DEFAULT DEFAULT", "error: found duplicate DEFAULT option at line 1, char 41"},
      {"ALTER RETENTION POLICY rp ON db", "error: found EOF, expected DURATION, REPLICATION, SHARD, DEFAULT at line 1, char 33"},
      {"ALTER RETENTION POLICY rp ON db SHARD DURATION INF",
       "error: invalid duration INF for shard duration at line 1, char 48"},
      {"ALTER RETENTION POLICY rp ON db REPLICATION 0", "error: invalid value 0: must be 1 <= n <= 2147483647 at line 1, char 45"},
      {"ALTER RETENTION POLICY 'rp' ON db DEFAULT", "error: found rp, expected identifier at line 1, char 23"},

      {"DROP RETENTION POLICY \"my rp\" ON db", "DROP RETENTION POLICY \"my rp\" ON db"},
      {"DROP RETENTION POLICY rp", "error: found EOF, expected ON at line 1, char 26"},
  });

  auto alter = mustParse<AlterRetentionPolicyStatement>("ALTER RETENTION POLICY rp ON db DEFAULT REPLICATION 3");
  EXPECT_TRUE(alter->Default);
  EXPECT_EQ(alter->Replication, 3);
  // An option not written must have no value, because 0 is itself a setting, as the SHARD DURATION
  // 0s below shows.
  EXPECT_FALSE(alter->Duration.has_value());
  EXPECT_FALSE(alter->ShardGroupDuration.has_value());
  EXPECT_EQ(mustParse<AlterRetentionPolicyStatement>("ALTER RETENTION POLICY rp ON db SHARD DURATION 0s")->ShardGroupDuration, 0);
}

TEST(ParseDatabase, ContinuousQueries) {
  // This is 33 characters long, so what a case appends starts at character 34. The columns in the
  // errors follow from it: "RESAMPLE " takes 9 more, which puts BEGIN at 43. A change here shifts
  // those columns.
  const std::string head = "CREATE CONTINUOUS QUERY cq ON db ";
  const std::string grouped = "BEGIN SELECT mean(v) INTO m2 FROM m GROUP BY time(5m) END";
  // The least FOR is the larger of the grouping interval and EVERY. With time(5m), FOR 5m passes
  // and FOR 1m fails; EVERY 10m raises the minimum to 10m, so FOR 5m fails there, while EVERY 10m
  // without a FOR passes. The plain SELECT v has no aggregate and so needs no interval. In the
  // first grouping error, m is character 35 of the appended text, and 33 + 35 gives 68.
  check({
      {head + grouped, head + grouped},
      {head + "BEGIN SELECT v INTO m2 FROM m END", head + "BEGIN SELECT v INTO m2 FROM m END"},
      {head + "RESAMPLE EVERY 1m FOR 10m " + grouped, head + "RESAMPLE EVERY 1m FOR 10m " + grouped},
      {head + "RESAMPLE FOR 5m " + grouped, head + "RESAMPLE FOR 5m " + grouped},
      {head + "RESAMPLE EVERY 10m " + grouped, head + "RESAMPLE EVERY 10m " + grouped},
      // The grouping error names the SELECT's last token.
      {head + "BEGIN SELECT mean(v) INTO m2 FROM m END",
       "error: found m, expected GROUP BY time(...) at line 1, char 68"},
      {head + "BEGIN SELECT mean(v) INTO m2 FROM m GROUP BY host END",
       "error: found host, expected GROUP BY time(...) at line 1, char 79"},
      {head + "BEGIN SELECT mean(v) INTO m2 FROM m GROUP BY time(host) END",
       "error: found ), expected GROUP BY time(...), time dimension must have duration argument at line 1, char 88"},
      {head + "RESAMPLE FOR 1m " + grouped,
       "error: FOR duration must be >= GROUP BY time duration: must be a minimum of 5m, got 1m"},
      {head + "RESAMPLE EVERY 10m FOR 5m " + grouped,
       "error: FOR duration must be >= GROUP BY time duration: must be a minimum of 10m, got 5m"},
      // EVERY 0s alone reads as if nothing followed RESAMPLE.
      {head + "RESAMPLE EVERY 0s " + grouped, "error: found BEGIN, expected EVERY, FOR at line 1, char 52"},
      {head + "RESAMPLE " + grouped, "error: found BEGIN, expected EVERY, FOR at line 1, char 43"},
      {head + "RESAMPLE EVERY INF " + grouped, "error: found INF, expected duration at line 1, char 49"},
      {head + "RESAMPLE FOR x " + grouped, "error: found x, expected duration at line 1, char 47"},
      {head + "SELECT v INTO m2 FROM m END", "error: found SELECT, expected BEGIN at line 1, char 34"},
      {head + "BEGIN v INTO m2 FROM m END", "error: found v, expected SELECT at line 1, char 40"},
      {head + "BEGIN SELECT v FROM m END", "error: found FROM, expected INTO at line 1, char 49"},
      {head + "BEGIN SELECT v INTO m2 FROM m", "error: found EOF, expected END at line 1, char 64"},
      {"CREATE CONTINUOUS QUERY cq BEGIN", "error: found BEGIN, expected ON at line 1, char 28"},

      {"DROP CONTINUOUS QUERY cq ON db", "DROP CONTINUOUS QUERY cq ON db"},
      {"DROP CONTINUOUS QUERY cq db", "error: found db, expected ON at line 1, char 26"},
  });

  auto q = mustParse<CreateContinuousQueryStatement>(head + "RESAMPLE EVERY 1m FOR 10m " + grouped);
  EXPECT_EQ(q->Name, "cq");
  EXPECT_EQ(q->Database, "db");
  // Nanoseconds: 1m is 60 seconds, and 10m below is ten times that.
  EXPECT_EQ(q->ResampleEvery, 60'000'000'000);
  EXPECT_EQ(q->ResampleFor, 600'000'000'000);
  // Source holds the SELECT alone; BEGIN and END are printed by the statement around it.
  EXPECT_EQ(q->Source->String(), "SELECT mean(v) INTO m2 FROM m GROUP BY time(5m)");
}

// A blank before the dot is refused, but one after it is accepted, and the policy name may be a
// quoted empty one. A destination string is needed after the mode and again after a comma. For
// shards, 18446744073709551615 is 2^64 - 1, the largest id; one more is a range error, whereas a
// sign or a fraction is already the wrong token.
TEST(ParseDatabase, SubscriptionsAndShards) {
  check({
      {"CREATE SUBSCRIPTION s ON db.rp DESTINATIONS ANY 'dest1', 'dest2'",
       "CREATE SUBSCRIPTION s ON db.rp DESTINATIONS ANY 'dest1', 'dest2'"},
      {"create subscription s on \"my db\". \"\" destinations all 'udp://h:1'",
       "CREATE SUBSCRIPTION s ON \"my db\".\"\" DESTINATIONS ALL 'udp://h:1'"},
      // The dot follows the database name directly.
      {"CREATE SUBSCRIPTION s ON db .rp DESTINATIONS ALL 'd'", "error: found  , expected . at line 1, char 28"},
      {"CREATE SUBSCRIPTION s ON db", "error: found EOF, expected . at line 1, char 29"},
      {"CREATE SUBSCRIPTION s ON db.rp DESTINATIONS SOME 'd'", "error: found SOME, expected ALL, ANY at line 1, char 45"},
      {"CREATE SUBSCRIPTION s ON db.rp DESTINATIONS ALL", "error: found EOF, expected string at line 1, char 49"},
      {"CREATE SUBSCRIPTION s ON db.rp DESTINATIONS ALL 'a',", "error: found EOF, expected string at line 1, char 53"},
      {"CREATE SUBSCRIPTION s ON db.rp ALL 'd'", "error: found ALL, expected DESTINATIONS at line 1, char 32"},
      {"DROP SUBSCRIPTION s ON db.rp", "DROP SUBSCRIPTION s ON db.rp"},
      {"DROP SUBSCRIPTION s db.rp", "error: found db, expected ON at line 1, char 21"},
      {"DROP SUBSCRIPTION s ON db rp", "error: found  , expected . at line 1, char 26"},

      {"DROP SHARD 18446744073709551615", "DROP SHARD 18446744073709551615"},
      {"DROP SHARD 18446744073709551616",
       "error: integer 18446744073709551616 is out of the unsigned 64-bit range at line 1, char 12"},
      {"DROP SHARD -1", "error: found -, expected integer at line 1, char 12"},
      {"DROP SHARD 1.5", "error: found 1.5, expected integer at line 1, char 12"},
  });

  auto s = mustParse<CreateSubscriptionStatement>("CREATE SUBSCRIPTION s ON db.rp DESTINATIONS ANY 'dest1', 'dest2'");
  EXPECT_EQ(s->Mode, "ANY");
  // The destinations keep their written order and are stored without quotes.
  EXPECT_EQ(s->Destinations, (std::vector<std::string>{"dest1", "dest2"}));
  EXPECT_EQ(s->RetentionPolicy, "rp");
}

}  // namespace
}  // namespace vorn::vornql
