// Seeds of the statements target: one statement of every kind as the
// printer writes it, after a first line of bound parameters (mostly none),
// and the texts with placeholders where parameters are bound.
#include <string>

#include "fuzz/seeds.h"
#include "vornql/parser.h"

namespace vorn::fuzz {

// Each table row goes through the parser with its parameters bound, and what gets saved is the
// printed form of the parsed query, not the literal in the table. Every seed is the JSON
// parameters, a newline and the query, which matches how the statements fuzz target splits its
// input at the first newline. Rows with real parameters yield a second seed holding the unparsed
// text.
VORN_SEEDS(Statements) {
  using namespace vorn::vornql;
  // Keep params on a single line: the fuzz target cuts at the first newline, so a line break
  // inside the JSON would push its tail into the query.
  struct Seed {
    const char* params;
    const char* text;
  };
  // A row may hold several statements separated by semicolons; they are parsed together and saved
  // as one seed. Seed names follow row position, so inserting a row in the middle renumbers every
  // seed after it.
  const Seed seeds[] = {
      {"{}", "SELECT mean(value) AS m INTO db.rp.out FROM db..cpu, (SELECT max(v) FROM mem) WHERE host =~ /^a/ AND "
             "time > now() - 1h GROUP BY time(10m, 1m), host fill(previous) ORDER BY time DESC LIMIT 10 OFFSET 2 "
             "SLIMIT 3 SOFFSET 1 tz('Europe/Paris')"},
      {R"({"host": "a", "n": 3, "re": {"regex": "^c"}})", "SELECT v FROM cpu WHERE host = $host AND x =~ $re LIMIT $n"},
      {"{}", "DELETE FROM cpu WHERE host = 'a'"},
      {"{}", "EXPLAIN ANALYZE SELECT count(v) FROM cpu GROUP BY time(1h)"},
      {"{}", "SHOW CONTINUOUS QUERIES; SHOW DATABASES; SHOW QUERIES; SHOW SHARD GROUPS; SHOW SHARDS; "
             "SHOW SUBSCRIPTIONS; SHOW USERS"},
      {"{}", "SHOW DIAGNOSTICS FOR 'build'; SHOW STATS FOR 'indexes'"},
      {"{}", "SHOW FIELD KEY EXACT CARDINALITY ON db FROM cpu WHERE x = 1 GROUP BY host LIMIT 1 OFFSET 2"},
      {"{}", "SHOW FIELD KEYS ON db FROM cpu ORDER BY time DESC LIMIT 4"},
      {"{}", "SHOW GRANTS FOR \"bob smith\""},
      {"{}", "SHOW MEASUREMENT CARDINALITY ON db; SHOW MEASUREMENT EXACT CARDINALITY ON db FROM cpu WHERE host = 'a'"},
      {"{}", "SHOW MEASUREMENTS ON db WITH MEASUREMENT =~ /cpu.*/ WHERE host = 'a' LIMIT 5 OFFSET 1"},
      {"{}", "SHOW RETENTION POLICIES ON db"},
      {"{}", "SHOW SERIES ON db FROM cpu WHERE host = 'a' LIMIT 3; SHOW SERIES EXACT CARDINALITY ON db FROM cpu"},
      {"{}", "SHOW TAG KEY CARDINALITY ON db; SHOW TAG KEYS ON db FROM cpu LIMIT 1 OFFSET 1 SLIMIT 2 SOFFSET 3"},
      {"{}", "SHOW TAG VALUES ON db FROM cpu WITH KEY IN (host, region) WHERE x = 1; "
             "SHOW TAG VALUES EXACT CARDINALITY FROM cpu WITH KEY =~ /h/"},
      {"{}", "CREATE CONTINUOUS QUERY cq ON db RESAMPLE EVERY 1m FOR 1h BEGIN SELECT mean(v) INTO out FROM cpu "
             "GROUP BY time(10m) END"},
      {"{}", "CREATE DATABASE db WITH DURATION 168h0m0s REPLICATION 1 SHARD DURATION 1h0m0s NAME rp"},
      {R"({"pw": "secret"})", "CREATE USER u WITH PASSWORD $pw WITH ALL PRIVILEGES; SET PASSWORD FOR u = 'pw'"},
      {"{}", "CREATE RETENTION POLICY rp ON db DURATION 1w REPLICATION 2 SHARD DURATION 1d DEFAULT"},
      {"{}", "CREATE SUBSCRIPTION s ON db.rp DESTINATIONS ANY 'udp://a:1', 'udp://b:2'"},
      {"{}", "DROP CONTINUOUS QUERY cq ON db; DROP DATABASE db; DROP MEASUREMENT cpu; DROP RETENTION POLICY rp ON db"},
      {"{}", "DROP SERIES FROM /cpu.*/ WHERE host = 'a'; DROP SHARD 18446744073709551615"},
      {"{}", "DROP SUBSCRIPTION s ON db.rp; DROP USER u"},
      {"{}", "GRANT WRITE ON db TO u; GRANT ALL PRIVILEGES TO u; REVOKE READ ON db FROM u; "
             "REVOKE ALL PRIVILEGES FROM u"},
      {"{}", "ALTER RETENTION POLICY rp ON db DURATION 2h REPLICATION 3 SHARD DURATION 0s DEFAULT"},
      {"{}", "KILL QUERY 12 ON h1"},
  };
  // Counts rows, not saved seeds, so s1 and p1 come from the same row. The p numbers therefore
  // have gaps: only rows 1 and 17 bind parameters, giving p1 and p17.
  int i = 0;
  for (const Seed& s : seeds) {
    Parser p = NewParser(s.text);
    // Parameters are set before ParseQuery, the same order the fuzz target uses, so that the
    // placeholders have values when the query is parsed.
    p.SetParams(Must(DecodeParams(s.params), std::string("seed parameters ") + s.params));
    auto q = Must(p.ParseQuery(), std::string("seed query ") + s.text);
    Save("statements", "s" + std::to_string(i), std::string(s.params) + "\n" + q->String());
    // The placeholders themselves, where parameters are bound.
    if (std::string_view(s.params) != "{}") {
      // Saves s.text rather than q->String(), so the seed keeps $host, $re and the like exactly as
      // typed.
      Save("statements", "p" + std::to_string(i), std::string(s.params) + "\n" + s.text);
    }
    ++i;
  }
}

}  // namespace vorn::fuzz
