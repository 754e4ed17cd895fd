/*
 * Checks the statement table from four sides: each keyword sequence reaches the right parser, each
 * node reports its expected keywords in order, a clone answers like the original, and printed
 * statements parse back to the same text. Three tables held in function statics drive the tests:
 * rows() for the keyword sequences, nodeKeys() for the places where matching stops, and
 * canonical() for the printed forms. Most checks go through parseKind, which turns a result or an
 * error into one comparable string. The last test runs parsing, printing and evaluation on several
 * threads and compares what they collected. A new statement needs an entry in each table that it
 * touches, and a new row also changes the count checked in the first test.
 */
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vornql/eval.h"
#include "vornql/parser.h"
#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

// One statement of each opening keyword sequence of the language: the
// keywords, the rest of the text, and the kind it gives.
struct Row {
  // Words are separated by exactly one blank, since disguised() splits at each blank it finds.
  std::string keywords;
  // Empty when the keywords alone make a whole statement.
  std::string rest;
  NodeKind kind;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"SELECT", "v FROM cpu", NodeKind::SelectStatement},
      {"DELETE", "FROM cpu", NodeKind::DeleteSeriesStatement},
      {"SHOW CONTINUOUS QUERIES", "", NodeKind::ShowContinuousQueriesStatement},
      {"SHOW DATABASES", "", NodeKind::ShowDatabasesStatement},
      {"SHOW DIAGNOSTICS", "", NodeKind::ShowDiagnosticsStatement},
      {"SHOW FIELD KEY", "CARDINALITY", NodeKind::ShowFieldKeyCardinalityStatement},
      {"SHOW FIELD KEYS", "", NodeKind::ShowFieldKeysStatement},
      {"SHOW GRANTS FOR", "u", NodeKind::ShowGrantsForUserStatement},
      {"SHOW MEASUREMENT EXACT", "CARDINALITY", NodeKind::ShowMeasurementCardinalityStatement},
      {"SHOW MEASUREMENT CARDINALITY", "", NodeKind::ShowMeasurementCardinalityStatement},
      {"SHOW MEASUREMENTS", "", NodeKind::ShowMeasurementsStatement},
      {"SHOW QUERIES", "", NodeKind::ShowQueriesStatement},
      {"SHOW RETENTION POLICIES", "", NodeKind::ShowRetentionPoliciesStatement},
      {"SHOW SERIES", "", NodeKind::ShowSeriesStatement},
      {"SHOW SHARD GROUPS", "", NodeKind::ShowShardGroupsStatement},
      {"SHOW SHARDS", "", NodeKind::ShowShardsStatement},
      {"SHOW STATS", "", NodeKind::ShowStatsStatement},
      {"SHOW SUBSCRIPTIONS", "", NodeKind::ShowSubscriptionsStatement},
      {"SHOW TAG KEY", "CARDINALITY", NodeKind::ShowTagKeyCardinalityStatement},
      {"SHOW TAG KEYS", "", NodeKind::ShowTagKeysStatement},
      {"SHOW TAG VALUES", "WITH KEY = host", NodeKind::ShowTagValuesStatement},
      {"SHOW USERS", "", NodeKind::ShowUsersStatement},
      {"CREATE CONTINUOUS QUERY", "cq ON db BEGIN SELECT v INTO m FROM cpu END",
       NodeKind::CreateContinuousQueryStatement},
      {"CREATE DATABASE", "db", NodeKind::CreateDatabaseStatement},
      {"CREATE USER", "u WITH PASSWORD 'p'", NodeKind::CreateUserStatement},
      {"CREATE RETENTION POLICY", "rp ON db DURATION 1h REPLICATION 1", NodeKind::CreateRetentionPolicyStatement},
      {"CREATE SUBSCRIPTION", "s ON db.rp DESTINATIONS ALL 'x'", NodeKind::CreateSubscriptionStatement},
      {"DROP CONTINUOUS QUERY", "cq ON db", NodeKind::DropContinuousQueryStatement},
      {"DROP DATABASE", "db", NodeKind::DropDatabaseStatement},
      {"DROP MEASUREMENT", "m", NodeKind::DropMeasurementStatement},
      {"DROP RETENTION POLICY", "rp ON db", NodeKind::DropRetentionPolicyStatement},
      {"DROP SERIES", "FROM cpu", NodeKind::DropSeriesStatement},
      {"DROP SHARD", "1", NodeKind::DropShardStatement},
      {"DROP SUBSCRIPTION", "s ON db.rp", NodeKind::DropSubscriptionStatement},
      {"DROP USER", "u", NodeKind::DropUserStatement},
      {"EXPLAIN", "SELECT v FROM cpu", NodeKind::ExplainStatement},
      {"GRANT", "READ ON db TO u", NodeKind::GrantStatement},
      {"REVOKE", "READ ON db FROM u", NodeKind::RevokeStatement},
      {"ALTER RETENTION POLICY", "rp ON db DEFAULT", NodeKind::AlterRetentionPolicyStatement},
      {"SET PASSWORD FOR", "u = 'p'", NodeKind::SetPasswordUserStatement},
      {"KILL QUERY", "1", NodeKind::KillQueryStatement},
  };
  return r;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast first.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The keywords in lower case with comments between them.
std::string disguised(const Row& row) {
  std::string out;
  size_t start = 0;
  // i counts the gaps between words and picks the kind of comment that fills each one. The loop
  // has no condition because it ends inside, after the last word.
  for (int i = 0;; ++i) {
    const size_t blank = row.keywords.find(' ', start);
    // For "SHOW TAG KEY" the blanks are found at 4 and 8, giving "show" and "tag". The third
    // search finds none, so blank is npos; npos - 9 is still a huge length, which substr cuts at
    // the end of the string, giving "key".
    out += lower(row.keywords.substr(start, blank - start));
    // Leaving before a separator is added keeps comments strictly between the words.
    if (blank == std::string::npos) break;
    // Even gaps get a block comment and odd gaps a line comment. The newline must close the
    // latter, or it would swallow the keywords that follow.
    out += i % 2 == 0 ? " /* between */ " : "\n-- to the end of the line\n\t";
    start = blank + 1;
  }
  // The rest keeps its case, because it holds names and quoted strings as well as keywords.
  return out + " " + row.rest;
}

// The statement's kind name, or "error: " and the error's text.
std::string parseKind(const ParseTree& language, std::string_view text) {
  Parser p = NewParser(text);
  // The tree is a parameter so that a clone can be put through the same texts as the language
  // itself.
  auto stmt = p.ParseStatement(language);
  if (!stmt) return "error: " + stmt.error().message();
  return std::string(KindName((*stmt)->kind()));
}

TEST(Language, EveryRowReachesItsParser) {
  // One row for each of the 41 handlers registered in the table. The count catches a row lost by
  // accident, which the loop below could not notice.
  ASSERT_EQ(rows().size(), 41u);
  std::string query;
  for (const Row& row : rows()) {
    const std::string text = row.keywords + " " + row.rest;
    EXPECT_EQ(parseKind(Language(), text), KindName(row.kind)) << text;
    EXPECT_EQ(parseKind(Language(), disguised(row)), KindName(row.kind)) << disguised(row);
    // The doubled semicolon leaves an empty place between statements, which must not count as a
    // statement.
    query += disguised(row) + ";;\n";
  }
  // All of them in one query, separated by one or more semicolons.
  auto q = NewParser(query).ParseQuery();
  ASSERT_TRUE(q.has_value()) << q.error().message();
  // This has to stop the test on a mismatch, as the loop below indexes Statements by row number.
  ASSERT_EQ((*q)->Statements.size(), rows().size());
  for (size_t i = 0; i < rows().size(); ++i) EXPECT_EQ((*q)->Statements[i]->kind(), rows()[i].kind) << i;

  // The handlers that choose between two kinds.
  EXPECT_EQ(parseKind(Language(), "SHOW SERIES EXACT CARDINALITY ON db"), "ShowSeriesCardinalityStatement");
  // CARDINALITY comes before WITH KEY here, so the parser must decide on the kind before it reads
  // the key clause.
  EXPECT_EQ(parseKind(Language(), "SHOW TAG VALUES CARDINALITY WITH KEY = host"), "ShowTagValuesCardinalityStatement");
  EXPECT_EQ(parseKind(Language(), "GRANT ALL PRIVILEGES TO u"), "GrantAdminStatement");
  // PRIVILEGES is left out on purpose: REVOKE ALL means the same, and canonical() holds the
  // printed form with the word.
  EXPECT_EQ(parseKind(Language(), "REVOKE ALL FROM u"), "RevokeAdminStatement");
  auto exact = NewParser("SHOW MEASUREMENT EXACT CARDINALITY").ParseStatement();
  ASSERT_TRUE(exact.has_value());
  // Both spellings give the same kind, so only this flag shows that the table passed the right
  // argument to the shared parser.
  EXPECT_TRUE(As<ShowMeasurementCardinalityStatement>(exact->get())->Exact);
  auto estimate = NewParser("SHOW MEASUREMENT CARDINALITY").ParseStatement();
  ASSERT_TRUE(estimate.has_value());
  EXPECT_FALSE(As<ShowMeasurementCardinalityStatement>(estimate->get())->Exact);
}

// The text after which each node of the tree stops, and that node's Keys.
const std::vector<std::pair<std::string, std::string>>& nodeKeys() {
  // The first entry is the root, reached with no keyword at all. The second must stay SHOW,
  // because a test below takes its keys by index.
  static const std::vector<std::pair<std::string, std::string>> k = {
      {"", "SELECT, DELETE, SHOW, CREATE, DROP, EXPLAIN, GRANT, REVOKE, ALTER, SET, KILL"},
      {"SHOW", "CONTINUOUS, DATABASES, DIAGNOSTICS, FIELD, GRANTS, MEASUREMENT, MEASUREMENTS, QUERIES, RETENTION, "
               "SERIES, SHARD, SHARDS, STATS, SUBSCRIPTIONS, TAG, USERS"},
      {"SHOW CONTINUOUS", "QUERIES"},
      {"SHOW FIELD", "KEY, KEYS"},
      {"SHOW GRANTS", "FOR"},
      {"SHOW MEASUREMENT", "EXACT, CARDINALITY"},
      {"SHOW RETENTION", "POLICIES"},
      {"SHOW SHARD", "GROUPS"},
      {"SHOW TAG", "KEY, KEYS, VALUES"},
      {"CREATE", "CONTINUOUS, DATABASE, USER, RETENTION, SUBSCRIPTION"},
      {"CREATE CONTINUOUS", "QUERY"},
      {"DROP CONTINUOUS", "QUERY"},
      {"KILL", "QUERY"},
      {"CREATE RETENTION", "POLICY"},
      {"DROP RETENTION", "POLICY"},
      {"ALTER RETENTION", "POLICY"},
      {"DROP", "CONTINUOUS, DATABASE, MEASUREMENT, RETENTION, SERIES, SHARD, SUBSCRIPTION, USER"},
      {"ALTER", "RETENTION"},
      {"SET", "PASSWORD"},
      {"SET PASSWORD", "FOR"},
  };
  return k;
}

TEST(Language, KeysOfEveryNode) {
  for (const auto& [prefix, keys] : nodeKeys()) {
    // Three ways to miss: a plain identifier, a real keyword that fits at none of these nodes, and
    // the end of the text.
    for (const std::string& next : {std::string("foo"), std::string("LIMIT"), std::string("")}) {
      const std::string text = prefix + (prefix.empty() ? "" : " ") + next;
      Parser p = NewParser(text);
      auto stmt = p.ParseStatement();
      ASSERT_FALSE(stmt.has_value()) << text;
      // The structured error is examined instead of its message, so Found and Expected are checked
      // apart from the wording and the position.
      const ParseError* pe = stmt.error().As<ParseError>();
      ASSERT_NE(pe, nullptr) << text;
      EXPECT_EQ(pe->Found, next.empty() ? "EOF" : next) << text;
      // Joining the list checks order and repetition too: a MEASUREMENT listed twice under SHOW
      // would fail here.
      EXPECT_EQ(fmt::format("{}", fmt::join(pe->Expected, ", ")), keys) << text;
    }
  }

  const std::string root = "SELECT, DELETE, SHOW, CREATE, DROP, EXPLAIN, GRANT, REVOKE, ALTER, SET, KILL";
  const std::string show = nodeKeys()[1].second;
  // Positions count from 1, so POLICY in "ALTER POLICY x" is at char 7. In the non-empty texts
  // here the end is reported two past the length: "SHOW" has 4 characters and gives 6, the comment
  // text has 26 and gives 28. The empty text gives 1. A keyword is shown in upper case however it
  // was typed, as "alter policy x" shows.
  const std::pair<std::string, std::string> errors[] = {
      {"SHOW", "found EOF, expected " + show + " at line 1, char 6"},
      {"SHOW MEASUREMENT", "found EOF, expected EXACT, CARDINALITY at line 1, char 18"},
      {"SHOW FOO", "found FOO, expected " + show + " at line 1, char 6"},
      {"ALTER POLICY x", "found POLICY, expected RETENTION at line 1, char 7"},
      {"alter policy x", "found POLICY, expected RETENTION at line 1, char 7"},
      {"KILL 12", "found 12, expected QUERY at line 1, char 6"},
      {"INSERT INTO cpu", "found INSERT, expected " + root + " at line 1, char 1"},
      {"", "found EOF, expected " + root + " at line 1, char 1"},
      {"  -- nothing but a comment", "found EOF, expected " + root + " at line 1, char 28"},
  };
  for (const auto& [text, want] : errors) EXPECT_EQ(parseKind(Language(), text), "error: " + want) << text;

  // A statement reads no further than its own end; the query then wants a
  // semicolon.
  Parser p = NewParser("SHOW DATABASES extra");
  auto stmt = p.ParseStatement();
  ASSERT_TRUE(stmt.has_value());
  EXPECT_EQ((*stmt)->kind(), NodeKind::ShowDatabasesStatement);
  // The unread word is still the next token, which proves that the handler for SHOW DATABASES
  // consumed nothing beyond its keywords.
  EXPECT_EQ(p.ScanIgnoreWhitespace().lit, "extra");
  auto q = NewParser("SHOW DATABASES extra").ParseQuery();
  ASSERT_FALSE(q.has_value());
  // The same leftover becomes an error only at the level of the query; "extra" starts after 15
  // characters, hence char 16.
  EXPECT_EQ(q.error().message(), "found extra, expected ; at line 1, char 16");
  // An empty query has no statements.
  auto none = NewParser("").ParseQuery();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE((*none)->Statements.empty());
}

TEST(Language, CloneAnswersTheSame) {
  const ParseTree clone = Language().Clone();
  std::vector<std::string> texts;
  for (const Row& row : rows()) texts.push_back(disguised(row));
  // These texts fail at every node in turn, so the clone's nested nodes are compared as well as
  // its handlers. The root's empty prefix gives " foo", with a leading blank.
  for (const auto& [prefix, keys] : nodeKeys()) texts.push_back(prefix + " foo");
  texts.push_back("CREATE RETENTION POLICY rp ON db DURATION 1h REPLICATION 0");
  // On failure the strings hold the whole message with its expected list, so the clone must also
  // keep the order of the keywords.
  for (const std::string& text : texts) EXPECT_EQ(parseKind(clone, text), parseKind(Language(), text)) << text;
}

// One statement of every kind in its printed form, which reads back to the
// same text; `printed` is set for the forms that do not.
struct Canonical {
  std::string text;
  // Empty means that the statement prints exactly as text.
  std::string printed = "";
};

const std::vector<Canonical>& canonical() {
  static const std::vector<Canonical> c = {
      {"SELECT mean(value) AS m INTO db.rp.out FROM db..cpu, (SELECT max(v) FROM mem) WHERE host =~ /^a/ AND time > "
       "now() - 1h GROUP BY time(10m, 1m), host fill(previous) ORDER BY time DESC LIMIT 10 OFFSET 2 SLIMIT 3 "
       "SOFFSET 1 TZ('Europe/Paris')"},
      {"DELETE FROM cpu WHERE host = 'a'"},
      {"EXPLAIN ANALYZE SELECT count(v) FROM cpu GROUP BY time(1h)"},
      {"SHOW CONTINUOUS QUERIES"},
      {"SHOW DATABASES"},
      {"SHOW DIAGNOSTICS FOR 'build'"},
      {"SHOW FIELD KEY EXACT CARDINALITY ON db FROM cpu WHERE x = 1 GROUP BY host LIMIT 1 OFFSET 2"},
      {"SHOW FIELD KEYS ON db FROM cpu ORDER BY time DESC LIMIT 4"},
      {"SHOW GRANTS FOR \"bob smith\""},
      {"SHOW MEASUREMENT CARDINALITY ON db"},
      {"SHOW MEASUREMENT EXACT CARDINALITY ON db FROM cpu WHERE host = 'a'"},
      {"SHOW MEASUREMENTS ON db WITH MEASUREMENT =~ /cpu.*/ WHERE host = 'a' LIMIT 5 OFFSET 1"},
      {"SHOW QUERIES"},
      {"SHOW RETENTION POLICIES ON db"},
      {"SHOW SERIES ON db FROM cpu WHERE host = 'a' LIMIT 3"},
      {"SHOW SERIES EXACT CARDINALITY ON db FROM cpu"},
      {"SHOW SHARD GROUPS"},
      {"SHOW SHARDS"},
      {"SHOW STATS FOR 'indexes'"},
      {"SHOW SUBSCRIPTIONS"},
      {"SHOW TAG KEY CARDINALITY ON db"},
      {"SHOW TAG KEYS ON db FROM cpu LIMIT 1 OFFSET 1 SLIMIT 2 SOFFSET 3"},
      {"SHOW TAG VALUES ON db FROM cpu WITH KEY IN (host, region) WHERE x = 1"},
      {"SHOW TAG VALUES EXACT CARDINALITY FROM cpu WITH KEY = host"},
      {"SHOW USERS"},
      {"CREATE CONTINUOUS QUERY cq ON db RESAMPLE EVERY 1m FOR 1h BEGIN SELECT mean(v) INTO out FROM cpu GROUP BY "
       "time(10m) END"},
      {"CREATE DATABASE db WITH DURATION 168h0m0s REPLICATION 1 SHARD DURATION 1h0m0s NAME rp"},
      {"CREATE USER u WITH PASSWORD 'pw' WITH ALL PRIVILEGES",
       "CREATE USER u WITH PASSWORD [REDACTED] WITH ALL PRIVILEGES"},
      {"CREATE RETENTION POLICY rp ON db DURATION 1w REPLICATION 2 SHARD DURATION 1d DEFAULT"},
      {"CREATE SUBSCRIPTION s ON db.rp DESTINATIONS ANY 'udp://a:1', 'udp://b:2'"},
      {"DROP CONTINUOUS QUERY cq ON db"},
      {"DROP DATABASE db"},
      {"DROP MEASUREMENT cpu"},
      {"DROP RETENTION POLICY rp ON db"},
      {"DROP SERIES FROM /cpu.*/ WHERE host = 'a'"},
      {"DROP SHARD 18446744073709551615"},
      {"DROP SUBSCRIPTION s ON db.rp"},
      {"DROP USER u"},
      {"GRANT WRITE ON db TO u"},
      {"GRANT ALL PRIVILEGES TO u"},
      {"REVOKE READ ON db FROM u"},
      {"REVOKE ALL PRIVILEGES FROM u"},
      {"ALTER RETENTION POLICY rp ON db DURATION 2h REPLICATION 3 SHARD DURATION 0s DEFAULT"},
      {"SET PASSWORD FOR u = 'pw'", "SET PASSWORD FOR u = [REDACTED]"},
      {"KILL QUERY 12 ON h1"},
      // The forms that do not read back besides passwords: a duration with a
      // fraction of a second, and a fill number in exponent form.
      {"CREATE DATABASE db WITH DURATION 1500ns", "CREATE DATABASE db WITH DURATION 1.5µs"},
      {"SELECT v FROM cpu GROUP BY time(1m) fill(1000000.5)", "SELECT v FROM cpu GROUP BY time(1m) fill(1.0000005e+06)"},
  };
  return c;
}

TEST(Language, EveryKindPrintsAndReadsBack) {
  std::vector<NodeKind> kinds;
  std::string query;
  std::string printedQuery;
  for (const Canonical& c : canonical()) {
    auto q = NewParser(c.text).ParseQuery();
    ASSERT_TRUE(q.has_value()) << c.text << ": " << q.error().message();
    // A single statement per entry lets Statements[0] stand for the entry and keeps the joined
    // query below in step with it.
    ASSERT_EQ((*q)->Statements.size(), 1u) << c.text;
    kinds.push_back((*q)->Statements[0]->kind());
    const std::string printed = (*q)->String();
    if (c.printed.empty()) {
      EXPECT_EQ(printed, c.text);
    } else {
      EXPECT_EQ(printed, c.printed);
      // A form listed with its own printed text must be refused when read again. If one starts to
      // parse, this fails and the entry should lose its printed field. Such entries also stay out
      // of the joined query.
      EXPECT_FALSE(NewParser(printed).ParseQuery().has_value()) << printed;
      continue;
    }
    auto again = NewParser(printed).ParseQuery();
    ASSERT_TRUE(again.has_value()) << printed;
    // Printing is stable: a second round of reading and printing changes nothing.
    EXPECT_EQ((*again)->String(), printed);
    query += (query.empty() ? "" : "; ") + c.text;
    // The input is joined with "; " but the expected text with ";\n", because a query prints each
    // statement on a new line whatever separated them in the input.
    printedQuery += (printedQuery.empty() ? "" : ";\n") + c.text;
  }
  // Every kind of statement is in the table.
  for (NodeKind k = NodeKind::SelectStatement; k <= NodeKind::KillQueryStatement; k = NodeKind(int(k) + 1)) {
    // The loop steps through the enum by number, so it relies on the statement kinds lying without
    // gaps between SelectStatement and KillQueryStatement. A kind added in that range fails here
    // until canonical() has an entry for it.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << KindName(k);
  }
  // The statements that read back, as one query.
  auto q = NewParser(query).ParseQuery();
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_EQ((*q)->String(), printedQuery);
}

// The language's tables and the trees parsed from text are only read once
// built: threads parse, print and evaluate side by side (when this test runs
// in a process of its own, the first of them builds the statement table),
// and share parsed conditions with their compiled patterns.
TEST(Language, ThreadsParsePrintAndEvaluateAtOnce) {
  auto shared = ParseExpr("host =~ /^server[0-9]+$/ AND value > 10 OR region !~ /west/");
  ASSERT_TRUE(shared.has_value());
  std::vector<MapValuer> points;
  // The points vary each part of the condition on its own: every third host is "serverx", which
  // the pattern rejects, values pass 10 from i = 6 on, and every fourth region contains "west".
  for (int i = 0; i < 16; ++i) {
    points.push_back(MapValuer{{"host", Value::String(fmt::format("server{}", i % 3 == 0 ? "x" : std::to_string(i)))},
                               {"value", Value::Integer(i * 2)},
                               {"region", Value::String(i % 4 == 0 ? "us-west" : "eu")}});
  }
  std::vector<std::string> texts;
  for (const Canonical& c : canonical()) texts.push_back(c.text);

  constexpr int kThreads = 8;
  // Each thread appends only to the element with its own number. The outer vectors get their full
  // size before any thread starts, so they never move and need no lock.
  std::vector<std::vector<std::string>> printed(kThreads);
  std::vector<std::vector<bool>> matched(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (const std::string& text : texts) {
          auto q = NewParser(text).ParseQuery();
          // Failures are stored as text like any other result, and the main thread compares them
          // after the join.
          printed[t].push_back(q ? (*q)->String() : q.error().message());
        }
        // Every thread prints the shared tree at the same time and reads a private copy back from
        // that text.
        auto own = ParseExpr((*shared)->String());
        for (const MapValuer& m : points) {
          matched[t].push_back(EvalBool(*shared, m));
          // Two entries are added per point: the shared tree's answer at an even index, then
          // whether a clone agrees with the private copy at the odd one.
          matched[t].push_back(EvalBool(CloneExpr(*shared), m) == EvalBool(*own, m));
        }
      }
    });
  }
  // Joining makes the threads' writes visible here, so the results may be read only after it.
  for (std::thread& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(printed[t], printed[0]);
    EXPECT_EQ(matched[t], matched[0]);
  }
  size_t hits = 0;
  // The first round fills the first 32 entries, and the even ones are the direct answers. Points
  // 0, 4 and 12 match neither side of the OR, while 8 matches by host and value, so 13 of 16 hit.
  for (size_t i = 0; i < points.size(); ++i) hits += matched[0][2 * i] ? 1 : 0;
  EXPECT_GT(hits, 0u);
  // Both bounds matter: a condition that always gave the same answer would make the comparison
  // between threads pass without testing anything.
  EXPECT_LT(hits, points.size());
}

}  // namespace
}  // namespace vorn::vornql
