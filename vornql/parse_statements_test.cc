/*
 * Parses statement texts and compares what comes out, either the statement printed back or the
 * error message with its position, against literal expectations. Table rows go through check,
 * which parses a text, compares it and then parses the printed form again; mustParse serves the
 * field checks that follow the tables, for values the printed form drops, hides or rewrites. Both
 * rest on parseOne, which reads a single statement with a fresh parser and can report the token
 * left behind it. The password test instead drives whole queries, because there a token after the
 * statement has to become an error whose text can be examined.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "vornql/parser.h"

namespace vorn::vornql {
namespace {

// Reads one statement and stops, so text after it is no error here. A caller that cares passes
// rest, which receives the next token when the statement parsed and something follows; otherwise
// rest keeps whatever it held, so it should start out empty.
Result<StatementPtr> parseOne(std::string_view text, std::string* rest = nullptr) {
  Parser p = NewParser(text);
  auto stmt = p.ParseStatement();
  // A failed parse skips the look-ahead, since the parser then stands somewhere inside the
  // statement and the next token would say nothing about what follows it.
  if (stmt && rest != nullptr) {
    // This consumes the token, which does no harm because the parser is local and reads nothing
    // more.
    const Lexeme next = p.ScanIgnoreWhitespace();
    // End of input is left out, so an empty rest means the statement used up the whole text. For
    // "CREATE DATABASE db LIMIT" it becomes "LIMIT".
    if (next.tok != Token::EOF_) *rest = tokstr(next.tok, next.lit);
  }
  return stmt;
}

// The printed statement, then " <rest: X>" when the token X follows it;
// or "error: " and the error's text.
std::string parsed(std::string_view text) {
  // Starts empty so that the return below can take an untouched value as "nothing follows".
  std::string rest;
  auto stmt = parseOne(text, &rest);
  // The error has to be handled before the statement is dereferenced, as the result holds one or
  // the other.
  if (!stmt) return "error: " + stmt.error().message();
  return (*stmt)->String() + (rest.empty() ? "" : " <rest: " + rest + ">");
}

// Gives the field checks a typed statement. A parse error or a statement of another type is
// recorded as a test failure, yet the return value is never null, so callers can dereference it at
// once. T must be default constructible for that. Tokens after the statement go unnoticed here,
// because parseOne is called without rest.
template <typename T>
std::shared_ptr<T> mustParse(std::string_view text) {
  auto stmt = parseOne(text);
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so
  // cannot be used in a function that returns one. The error is read only when there is one.
  EXPECT_TRUE(stmt.has_value()) << text << ": " << (stmt ? "" : stmt.error().message());
  // Null stands both for a failed parse and for a statement that is not a T. After a failed parse
  // the next check therefore reports a second failure for the same text.
  auto s = stmt ? AsPtr<T>(*stmt) : nullptr;
  EXPECT_NE(s, nullptr) << text;
  // The default object lets the test run on after a failure, so further mismatches in its fields
  // are consequences of the failure already logged.
  return s ? s : std::make_shared<T>();
}

// One row of a table for check. A row may leave readsBack out, which then means the printed form
// must parse again.
struct Case {
  std::string text;
  std::string want;  // the printed statement, or "error: " and the error
  // False does not skip the second parse: it demands that the printed form fails to parse. A row
  // marked false starts failing once its output becomes readable.
  bool readsBack = true;
};

// Each case parses to `want`; a statement printed reads back to the same
// text, except where noted.
void check(const std::vector<Case>& cases) {
  // Mismatches do not stop the loop, so one run reports every bad row; the input text is attached
  // because the reported source line is the same for all of them.
  for (const Case& c : cases) {
    const std::string got = parsed(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    // Neither form is a statement that could be read again: an error text is a message, and the
    // rest marker was appended by parsed, not printed by the statement.
    if (got.starts_with("error: ") || got.find(" <rest: ") != std::string::npos) continue;
    if (c.readsBack) {
      // Compares against got, not c.text, since printing normalizes. "create database" comes back
      // in capitals and 90m as 1h30m0s, and what must hold is that printing the second parse
      // changes nothing more.
      EXPECT_EQ(parsed(got), got) << c.text;
    } else {
      // Covers output that loses information, such as 1.5µs for 1500ns, or [REDACTED], which
      // stands where the grammar wants a quoted string.
      EXPECT_TRUE(parsed(got).starts_with("error: ")) << got;
    }
  }
}

TEST(ParseDatabase, CreateAndDropDatabase) {
  // Positions count from 1, so LIMIT in the fourth row, after 24 characters, is at char 25. A
  // quoted string is reported one lower than its opening quote: in "CREATE DATABASE 'db'" the
  // quote is the 17th character and the error says 16. End of input after a word lies two past the
  // length, as "DROP DATABASE" has 13 characters and yields char 15. New rows need these offsets.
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

  // Without WITH, the flag must be false and the optional values must be absent, not zero, because
  // a stated DURATION INF is itself stored as 0.
  auto plain = mustParse<CreateDatabaseStatement>("CREATE DATABASE db");
  EXPECT_FALSE(plain->RetentionPolicyCreate);
  EXPECT_FALSE(plain->RetentionPolicyDuration.has_value());
  EXPECT_FALSE(plain->RetentionPolicyReplication.has_value());
  auto all = mustParse<CreateDatabaseStatement>("CREATE DATABASE db WITH DURATION INF REPLICATION 1 SHARD DURATION 1h NAME rp");
  EXPECT_TRUE(all->RetentionPolicyCreate);
  // Comparing the optional with 0 checks two things at once, since an empty optional never equals
  // a value. INF therefore has to be present and zero.
  EXPECT_EQ(all->RetentionPolicyDuration, 0);
  EXPECT_EQ(all->RetentionPolicyReplication, 1);
  // Durations are held in nanoseconds: 1h is 3600 seconds times 1,000,000,000.
  EXPECT_EQ(all->RetentionPolicyShardGroupDuration, 3'600'000'000'000);
  EXPECT_EQ(all->RetentionPolicyName, "rp");
  // Here SHARD DURATION INF is taken, as 0.
  EXPECT_EQ(mustParse<CreateDatabaseStatement>("CREATE DATABASE db WITH SHARD DURATION INF")
                ->RetentionPolicyShardGroupDuration,
            0);
}

// CREATE takes its options in a fixed order and requires DURATION and REPLICATION, while ALTER
// takes them in any order, wants at least one and refuses a repeated one. Durations print in the
// short form here, 7d as 1w and 1h as 1h, unlike the 1h0m0s of CREATE DATABASE.
TEST(ParseDatabase, RetentionPolicies) {
  // Shared by the two rows just outside the range, 0 and 2147483648. Char 58 is where the number
  // begins, after the 57 characters up to and including the space behind REPLICATION, so it does
  // not depend on the number of digits. It fits only texts with this exact prefix.
  const std::string outOfRange = "must be 1 <= n <= 2147483647 at line 1, char 58";
  // A shard duration of 0s is dropped from the printed CREATE but kept in the printed ALTER, where
  // it is a requested change. INF is refused for it in both, though DURATION accepts INF and
  // prints 0s. ALTER prints in its own order, so DEFAULT REPLICATION 3 comes out as REPLICATION 3
  // DEFAULT. The keyword DEFAULT in the place of the policy name is taken as a name and printed
  // quoted in lower case.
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
  // Options that were not written must stay absent, so that a reader of the statement can tell
  // "leave unchanged" from a new value of zero.
  EXPECT_FALSE(alter->Duration.has_value());
  EXPECT_FALSE(alter->ShardGroupDuration.has_value());
  // The counterpart of the absent case above: an explicit 0s is present with value 0, and an empty
  // optional would fail this comparison.
  EXPECT_EQ(mustParse<AlterRetentionPolicyStatement>("ALTER RETENTION POLICY rp ON db SHARD DURATION 0s")->ShardGroupDuration, 0);
}

// A SELECT that calls an aggregate must group by a time interval, while a plain field such as v
// may go without. When FOR is given, it must be no shorter than the larger of the grouping
// interval and EVERY.
TEST(ParseDatabase, ContinuousQueries) {
  // Exactly 33 characters with the trailing space, so whatever is appended starts at char 34. The
  // positions expected below depend on that length.
  const std::string head = "CREATE CONTINUOUS QUERY cq ON db ";
  // Its 5m interval is the limit that the RESAMPLE rows are measured against; changing it changes
  // which of them are accepted.
  const std::string grouped = "BEGIN SELECT mean(v) INTO m2 FROM m GROUP BY time(5m) END";
  // With the 5m grouping, FOR 5m passes because equality is allowed, and FOR 1m fails with a
  // minimum of 5m. EVERY 10m raises the minimum, so FOR 5m then fails against 10m. EVERY 10m alone
  // passes, as there is no FOR to compare.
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
  // One minute and, below, ten minutes in nanoseconds; the printed text alone would not show the
  // unit in which they are stored.
  EXPECT_EQ(q->ResampleEvery, 60'000'000'000);
  EXPECT_EQ(q->ResampleFor, 600'000'000'000);
  // Source holds the inner SELECT with its INTO target, without the BEGIN and END around it.
  EXPECT_EQ(q->Source->String(), "SELECT mean(v) INTO m2 FROM m GROUP BY time(5m)");
}

TEST(ParseDatabase, SubscriptionsAndShards) {
  // Whitespace is significant just after the database name, which is why the error shows a blank
  // as the token found. An empty retention policy, written "", is accepted and printed quoted. A
  // comma in the destination list demands another string. Shard numbers use the full unsigned
  // 64-bit range: 18446744073709551615 is accepted, one more is an error of its own, and a minus
  // sign is a separate token and thus no integer.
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
  // The list keeps the written order and holds the strings without the quotes that printing puts
  // back.
  EXPECT_EQ(s->Destinations, (std::vector<std::string>{"dest1", "dest2"}));
  EXPECT_EQ(s->RetentionPolicy, "rp");
}

TEST(ParseUsers, UsersAndPrivileges) {
  // PRIVILEGES may be left out after ALL in GRANT and REVOKE and is added in print, but CREATE
  // USER insists on it. READ and WRITE need ON with a database, whereas ALL may go straight to the
  // user. Rows that print a password carry false, since [REDACTED] cannot be read as a string.
  // EXPLAIN accepts a SELECT and nothing else here.
  check({
      {"CREATE USER u WITH PASSWORD 'pw'", "CREATE USER u WITH PASSWORD [REDACTED]", false},
      {"CREATE USER u WITH PASSWORD 'pw' WITH ALL PRIVILEGES", "CREATE USER u WITH PASSWORD [REDACTED] WITH ALL PRIVILEGES",
       false},
      {"CREATE USER u WITH PASSWORD 'pw' WITH ALL", "error: found EOF, expected PRIVILEGES at line 1, char 43"},
      {"CREATE USER u WITH PASSWORD 'pw' WITH PRIVILEGES", "error: found PRIVILEGES, expected ALL at line 1, char 39"},
      {"CREATE USER u WITH PASSWORD 'pw' LIMIT", "CREATE USER u WITH PASSWORD [REDACTED] <rest: LIMIT>"},
      {"CREATE USER u WITH PASSWORD", "error: found EOF, expected string at line 1, char 29"},
      {"CREATE USER u PASSWORD 'pw'", "error: found PASSWORD, expected WITH at line 1, char 15"},
      // Only strings are hidden; names and keywords show.
      {"CREATE USER u WITH pass", "error: found pass, expected PASSWORD at line 1, char 20"},
      {"CREATE USER 'u' WITH PASSWORD 'pw'", "error: found u, expected identifier at line 1, char 12"},
      {"DROP USER \"user\"", "DROP USER \"user\""},
      {"DROP USER", "error: found EOF, expected identifier at line 1, char 11"},
      {"SET PASSWORD FOR u = 'pw'", "SET PASSWORD FOR u = [REDACTED]", false},
      {"SET PASSWORD FOR u", "error: found EOF, expected = at line 1, char 20"},

      {"GRANT ALL ON db TO u", "GRANT ALL PRIVILEGES ON db TO u"},
      {"GRANT ALL PRIVILEGES ON db TO u", "GRANT ALL PRIVILEGES ON db TO u"},
      {"grant read on \"my db\" to u", "GRANT READ ON \"my db\" TO u"},
      {"GRANT WRITE ON db TO u", "GRANT WRITE ON db TO u"},
      {"GRANT ALL TO u", "GRANT ALL PRIVILEGES TO u"},
      {"GRANT ALL PRIVILEGES TO u", "GRANT ALL PRIVILEGES TO u"},
      {"GRANT READ TO u", "error: found TO, expected ON at line 1, char 12"},
      {"GRANT ALL u", "error: found u, expected ON, TO at line 1, char 11"},
      {"GRANT ALL PRIVILEGES FROM u", "error: found FROM, expected ON, TO at line 1, char 22"},
      {"GRANT EVERYTHING ON db TO u", "error: found EVERYTHING, expected READ, WRITE, ALL [PRIVILEGES] at line 1, char 7"},
      {"GRANT READ ON db u", "error: found u, expected TO at line 1, char 18"},
      {"GRANT READ ON db TO", "error: found EOF, expected identifier at line 1, char 21"},
      {"REVOKE WRITE ON db FROM u", "REVOKE WRITE ON db FROM u"},
      {"REVOKE ALL PRIVILEGES FROM u", "REVOKE ALL PRIVILEGES FROM u"},
      {"REVOKE ALL FROM u", "REVOKE ALL PRIVILEGES FROM u"},
      {"REVOKE READ FROM u", "error: found FROM, expected ON at line 1, char 13"},
      {"REVOKE ALL u", "error: found u, expected ON, FROM at line 1, char 12"},
      {"REVOKE READ ON db TO u", "error: found TO, expected FROM at line 1, char 19"},

      {"KILL QUERY 36 ON host1", "KILL QUERY 36 ON host1"},
      {"KILL QUERY 36", "KILL QUERY 36"},
      {"KILL QUERY 18446744073709551615", "KILL QUERY 18446744073709551615"},
      {"KILL QUERY x", "error: found x, expected integer at line 1, char 12"},
      {"KILL QUERY 36 ON 'h'", "error: found h, expected identifier at line 1, char 17"},

      {"EXPLAIN ANALYZE SELECT * FROM cpu", "EXPLAIN ANALYZE SELECT * FROM cpu"},
      {"EXPLAIN SELECT v INTO m2 FROM cpu WHERE host = 'a'", "EXPLAIN SELECT v INTO m2 FROM cpu WHERE host = 'a'"},
      {"EXPLAIN SHOW DATABASES", "error: found SHOW, expected SELECT at line 1, char 9"},
      {"EXPLAIN ANALYZE", "error: found EOF, expected SELECT at line 1, char 17"},
  });

  auto admin = mustParse<CreateUserStatement>("CREATE USER u WITH PASSWORD 'pw' WITH ALL PRIVILEGES");
  EXPECT_EQ(admin->Name, "u");
  // The statement keeps the real password and hides it only in print, so this field is the way to
  // see that the right string was taken.
  EXPECT_EQ(admin->Password, "pw");
  EXPECT_TRUE(admin->Admin);
  EXPECT_FALSE(mustParse<CreateUserStatement>("CREATE USER u WITH PASSWORD 'pw'")->Admin);
  auto set = mustParse<SetPasswordUserStatement>("SET PASSWORD FOR u = 'new pw'");
  EXPECT_EQ(set->Name, "u");
  EXPECT_EQ(set->Password, "new pw");
  auto grant = mustParse<GrantStatement>("GRANT ALL ON db TO u");
  // With ON the result is a GrantStatement for one database. Without it, as in "GRANT ALL TO u"
  // below, the parser returns a GrantAdminStatement, a different type that mustParse would reject
  // if the two were mixed up.
  EXPECT_EQ(grant->Privilege, Privilege::AllPrivileges);
  EXPECT_EQ(grant->On, "db");
  EXPECT_EQ(grant->User, "u");
  EXPECT_EQ(mustParse<GrantAdminStatement>("GRANT ALL TO u")->User, "u");
  auto revoke = mustParse<RevokeStatement>("REVOKE READ ON db FROM u");
  EXPECT_EQ(revoke->Privilege, Privilege::ReadPrivilege);
  EXPECT_EQ(mustParse<RevokeAdminStatement>("REVOKE ALL PRIVILEGES FROM u")->User, "u");
  auto kill = mustParse<KillQueryStatement>("KILL QUERY 36 ON host1");
  EXPECT_EQ(kill->QueryID, 36u);
  EXPECT_EQ(kill->Host, "host1");
  // A query without ON has an empty host, not a missing one, and the printed form then leaves ON
  // out.
  EXPECT_EQ(mustParse<KillQueryStatement>("KILL QUERY 36")->Host, "");
  EXPECT_TRUE(mustParse<ExplainStatement>("EXPLAIN ANALYZE SELECT * FROM cpu")->Analyze);
  EXPECT_FALSE(mustParse<ExplainStatement>("EXPLAIN SELECT * FROM cpu")->Analyze);
}

// A password, however it is written, shows in no error text and no printed
// statement; at the end of input there is nothing to hide.
TEST(ParseUsers, PasswordsAreRedacted) {
  // Rows with a password made of digits cannot contain this text, so they use 1234567, which is
  // searched for separately below.
  const std::string secret = "hunter2";
  // Hides the outer Case inside this test, as these rows need parameters and have no read-back
  // flag.
  struct Case {
    std::string text;
    std::string params;  // JSON, empty for none
    std::string want;    // printed statement or "error: ..."
  };
  // The rows vary how the value is written: string, bare word, quoted name, number, unclosed
  // string, bad escape, and parameters bound to a string, a number or an object. Where the grammar
  // expects the password, or the = before it, any token is hidden, including a bare word.
  // Elsewhere after the user name it is strings, also those bound through a parameter. The
  // expected position is still exact, so hiding must replace the text and not the location.
  const Case cases[] = {
      {"CREATE USER u WITH PASSWORD 'hunter2'", "", "CREATE USER u WITH PASSWORD [REDACTED]"},
      {"CREATE USER u WITH PASSWORD hunter2", "", "error: found [REDACTED], expected string at line 1, char 29"},
      {"CREATE USER u WITH PASSWORD \"hunter2\"", "", "error: found [REDACTED], expected string at line 1, char 29"},
      {"CREATE USER u WITH PASSWORD 1234567", "", "error: found [REDACTED], expected string at line 1, char 29"},
      {"CREATE USER u WITH PASSWORD 'hunter2", "", "error: found [REDACTED], expected string at line 1, char 28"},
      {"CREATE USER u WITH PASSWORD 'hunter2\\x'", "", "error: found [REDACTED], expected string at line 1, char 38"},
      {"CREATE USER u WITH PASSWORD $hunter2", "", "error: found [REDACTED], expected string at line 1, char 29"},
      {"CREATE USER u WITH PASSWORD $pw", R"({"pw": "hunter2"})", "CREATE USER u WITH PASSWORD [REDACTED]"},
      {"CREATE USER u WITH PASSWORD $pw", R"({"pw": 1234567})",
       "error: found [REDACTED], expected string at line 1, char 29"},
      {"CREATE USER u WITH PASSWORD $pw", R"({"pw": {"ident": "hunter2"}})",
       "error: found [REDACTED], expected string at line 1, char 29"},
      {"CREATE USER u WITH PASSWORD $pw", R"({"pw": {"hunter2": 1}})",
       "error: found [REDACTED], expected string at line 1, char 29"},
      {"SET PASSWORD FOR u = 'hunter2'", "", "SET PASSWORD FOR u = [REDACTED]"},
      {"SET PASSWORD FOR u = hunter2", "", "error: found [REDACTED], expected string at line 1, char 22"},
      {"SET PASSWORD FOR u = 'hunter2", "", "error: found [REDACTED], expected string at line 1, char 21"},
      {"SET PASSWORD FOR u 'hunter2'", "", "error: found [REDACTED], expected = at line 1, char 19"},
      {"SET PASSWORD FOR u hunter2", "", "error: found [REDACTED], expected = at line 1, char 20"},
      {"SET PASSWORD FOR u $pw", R"({"pw": "hunter2"})", "error: found [REDACTED], expected = at line 1, char 20"},
      {"SET PASSWORD FOR u =", "", "error: found EOF, expected string at line 1, char 21"},
      // A string found anywhere after the user name, also where a keyword
      // or the end of the statement was expected, may be the password.
      {"CREATE USER u 'hunter2'", "", "error: found [REDACTED], expected WITH at line 1, char 14"},
      {"CREATE USER u WITH 'hunter2'", "", "error: found [REDACTED], expected PASSWORD at line 1, char 19"},
      {"CREATE USER u WITH 'hunter2", "", "error: found [REDACTED], expected PASSWORD at line 1, char 19"},
      {"CREATE USER u WITH $pw", R"({"pw": "hunter2"})", "error: found [REDACTED], expected PASSWORD at line 1, char 20"},
      {"CREATE USER u WITH PASSWORD 'pw' WITH 'hunter2'", "",
       "error: found [REDACTED], expected ALL at line 1, char 38"},
      {"CREATE USER u WITH PASSWORD 'pw' WITH ALL 'hunter2'", "",
       "error: found [REDACTED], expected PRIVILEGES at line 1, char 42"},
      {"CREATE USER u WITH PASSWORD 'pw' 'hunter2'", "", "error: found [REDACTED], expected ; at line 1, char 33"},
      {"SET PASSWORD FOR u = 'pw' 'hunter2'", "", "error: found [REDACTED], expected ; at line 1, char 26"},
  };
  for (const Case& c : cases) {
    // A new parser for each row keeps the parameters of one row from reaching the next.
    Parser p = NewParser(c.text);
    if (!c.params.empty()) {
      auto params = DecodeParams(c.params);
      // Must end the test here, because params is dereferenced right below.
      ASSERT_TRUE(params.has_value()) << c.params;
      // Has to precede ParseQuery, which looks up $pw while it reads the statement.
      p.SetParams(*params);
    }
    auto q = p.ParseQuery();
    const std::string got = q ? (*q)->String() : "error: " + q.error().message();
    EXPECT_EQ(got, c.want) << c.text;
    // Repeats part of what the comparison above shows, but still guards the rule if someone copies
    // a leaking message into want.
    EXPECT_EQ(got.find(secret), std::string::npos) << c.text;
    EXPECT_EQ(got.find("1234567"), std::string::npos) << c.text;
    if (!q) {
      // The error also carries the token in its own field, which code can read without going
      // through the message, so it must be hidden too. A failing row has to yield a ParseError,
      // because the result of As is dereferenced directly.
      EXPECT_EQ(q.error().As<ParseError>()->Found.find(secret), std::string::npos);
    }
  }
  // The statement that follows is read as usual: its strings show.
  auto q = NewParser("SET PASSWORD FOR u = 'pw'; CREATE USER 'x'").ParseQuery();
  // The error is read next, which requires that parsing failed. In this query hiding must end at
  // the semicolon: x stands where a user name belongs, before any password could follow.
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "found x, expected identifier at line 1, char 39");
  // The same "expected ;" error as in the table, but after a statement without a password, so the
  // string is shown.
  q = NewParser("SET PASSWORD FOR u = 'pw'; SHOW DATABASES 'x'").ParseQuery();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "found x, expected ; at line 1, char 42");
}

TEST(ParseDelete, SourcesAndConditions) {
  // FROM and WHERE may each stand alone, but one of them is required. Sources are bare
  // measurements or regular expressions; subqueries are refused. In "db..cpu" the policy between
  // the dots is empty, so the database is what gets reported, while "db.rp.cpu" has both and
  // reports the policy. With two bad sources, swapping them swaps the message.
  check({
      {"DELETE", "error: found EOF, expected FROM, WHERE at line 1, char 8"},
      {"DROP SERIES LIMIT 1", "error: found LIMIT, expected FROM, WHERE at line 1, char 13"},
      {"DELETE WHERE time < '2020-01-01'", "DELETE WHERE time < '2020-01-01'"},
      {"DELETE FROM cpu, mem", "DELETE FROM cpu, mem"},
      {"DELETE FROM cpu WHERE host = 'a' LIMIT 1", "DELETE FROM cpu WHERE host = 'a' <rest: LIMIT>"},
      {"DROP SERIES FROM /cpu.*/ WHERE host = 'a'", "DROP SERIES FROM /cpu.*/ WHERE host = 'a'"},
      {"drop series where \"host name\" =~ /^a/", "DROP SERIES WHERE \"host name\" =~ /^a/"},
      // The source errors have no position; the last offending source, and
      // for one source the retention policy, decides which.
      {"DELETE FROM db.rp.cpu", "error: retention policy not supported at line 1, char 1"},
      {"DELETE FROM db..cpu", "error: database not supported at line 1, char 1"},
      {"DELETE FROM db..cpu, rp2.mem", "error: retention policy not supported at line 1, char 1"},
      {"DELETE FROM rp2.mem, db..cpu", "error: database not supported at line 1, char 1"},
      {"DROP SERIES FROM cpu, rp./c.*/ WHERE x = 1", "error: retention policy not supported at line 1, char 1"},
      {"DELETE FROM (SELECT v FROM cpu)", "error: found (, expected identifier at line 1, char 13"},
      {"DELETE FROM", "error: found EOF, expected identifier at line 1, char 13"},
      {"DELETE WHERE", "error: found EOF, expected identifier, string, number, bool at line 1, char 14"},
      {"DROP MEASUREMENT cpu", "DROP MEASUREMENT cpu"},
      {"DROP MEASUREMENT \"cpu load\"", "DROP MEASUREMENT \"cpu load\""},
      {"DROP MEASUREMENT 'cpu'", "error: found cpu, expected identifier at line 1, char 17"},
  });

  auto where = mustParse<DeleteSeriesStatement>("DELETE WHERE time < '2020-01-01'");
  // A missing FROM is an empty list and a missing WHERE, checked below, a null condition, so code
  // that walks the statement must expect either.
  EXPECT_TRUE(where->Sources.empty());
  ASSERT_NE(where->Condition, nullptr);
  auto from = mustParse<DeleteSeriesStatement>("DELETE FROM cpu, mem");
  EXPECT_EQ(from->Sources.size(), 2u);
  EXPECT_EQ(from->Condition, nullptr);
  auto re = mustParse<DropSeriesStatement>("DROP SERIES FROM /cpu.*/ WHERE host = 'a'");
  // ASSERT, since indexing the first source of an empty list would be undefined behavior.
  ASSERT_EQ(re->Sources.size(), 1u);
  // A borrowed pointer into the statement; re keeps it alive to the end of the test.
  const auto* m = As<Measurement>(re->Sources[0].get());
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->Regex, nullptr);
  EXPECT_EQ(m->Regex->Val->pattern(), "cpu.*");
  EXPECT_EQ(mustParse<DropMeasurementStatement>("DROP MEASUREMENT cpu")->Name, "cpu");
}

}  // namespace
}  // namespace vorn::vornql
