/*
 * Checks how a storage configuration is validated, reported as diagnostics and decoded from TOML.
 * Failed validations and bad values are compared by exact message, which pins the order of the
 * checks and the key each error names. The decoding tests preset some fields, because an absent
 * key and a failing document must both leave the configuration as it was.
 */
#include "tsdb/config.h"

#include <any>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/registry_test_util.h"

namespace vorn::tsdb {
namespace {

Config Valid() {
  // Validate looks for the engine and index names among the registered kinds, so they must be
  // registered before a test calls it. Counts not set below stay zero, which passes the checks for
  // negative values.
  testutil::RegisterKinds();
  Config c;
  c.Dir = "/var/lib/db/data";
  c.WALDir = "/var/lib/db/wal";
  c.Engine = "tsm1";
  c.Index = "tsi1";
  return c;
}

TEST(Config, ValidateReportsTheFirstFailingCheck) {
  // Each case breaks the listed settings of a valid configuration.
  struct Case {
    std::function<void(Config*)> breakIt;
    const char* want;  // "" for success
  };
  // Breaks all seven checked settings at once; two of the cases then repair the directories again,
  // so that the message shows which check comes next.
  auto breakAll = [](Config* c) {
    c->Dir.clear();
    c->WALDir.clear();
    c->MaxConcurrentCompactions = -1;
    c->SeriesIDSetCacheSize = -1;
    c->SeriesFileMaxConcurrentSnapshotCompactions = -1;
    c->Engine = "nope";
    c->Index = "nope";
  };
  // The mixed cases fix the order of the groups: counts before names, engine before index. Names
  // match case-sensitively, so "TSM1" and "TSI1" fail, and the last case shows that a negative
  // series limit is no error.
  const Case cases[] = {
      {[](Config*) {}, ""},
      {breakAll, "Data.Dir must be specified"},
      {[&](Config* c) { breakAll(c); c->Dir = "d"; }, "Data.WALDir must be specified"},
      {[&](Config* c) { breakAll(c); c->Dir = "d"; c->WALDir = "w"; }, "max-concurrent-compactions must be non-negative"},
      {[](Config* c) { c->SeriesIDSetCacheSize = -1; c->Engine = ""; }, "series-id-set-cache-size must be non-negative"},
      {[](Config* c) { c->SeriesFileMaxConcurrentSnapshotCompactions = -1; c->Index = ""; },
       "series-file-max-concurrent-compactions must be non-negative"},
      {[](Config* c) { c->Engine = "TSM1"; c->Index = "x"; }, "unrecognized engine TSM1"},
      {[](Config* c) { c->Engine.clear(); }, "unrecognized engine "},
      {[](Config* c) { c->Index = "TSI1"; }, "unrecognized index TSI1"},
      {[](Config* c) { c->Index = "inmem"; c->MaxSeriesPerDatabase = -5; }, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // A new configuration each round keeps one case's damage out of the next.
    Config c = Valid();
    cases[i].breakIt(&c);
    EXPECT_EQ(c.Validate().message(), cases[i].want);
  }
}

TEST(Config, DiagnosticsIsOneRowOfFourteenSettings) {
  Config c = Valid();
  c.WALFsyncDelay.ns = 1'500'000'000;
  c.CacheMaxMemorySize.bytes = DefaultCacheMaxMemorySize;
  c.SeriesIDSetCacheSize = 7;
  c.StrictErrorHandling = true;
  diagnostics::Diagnostics d = c.Diagnostics();
  // The column order fixes the row positions used below: dir is column 4 and wal-fsync-delay
  // column 13. The series-file column has no "snapshot" in its name, unlike the TOML key.
  EXPECT_EQ(d.Columns, (std::vector<std::string>{
                           "cache-max-memory-size", "cache-snapshot-memory-size", "cache-snapshot-write-cold-duration",
                           "compact-full-write-cold-duration", "dir", "max-concurrent-compactions",
                           "max-index-log-file-size", "max-series-per-database", "max-values-per-tag",
                           "series-file-max-concurrent-compactions", "series-id-set-cache-size",
                           "strict-error-handling", "wal-dir", "wal-fsync-delay"}));
  ASSERT_EQ(d.Rows.size(), 1u);
  const auto& row = d.Rows[0];
  ASSERT_EQ(row.size(), 14u);
  // any_cast throws unless the stored type matches exactly, so these lines also pin the types: a
  // Size and a Duration rather than bare integers.
  EXPECT_EQ(std::any_cast<toml::Size>(row[0]).bytes, DefaultCacheMaxMemorySize);
  EXPECT_EQ(std::any_cast<std::string>(row[4]), "/var/lib/db/data");
  EXPECT_EQ(std::any_cast<int64_t>(row[10]), 7);
  EXPECT_EQ(std::any_cast<bool>(row[11]), true);
  EXPECT_EQ(std::any_cast<std::string>(row[12]), "/var/lib/db/wal");
  EXPECT_EQ(std::any_cast<toml::Duration>(row[13]).String(), "1.5s");
}

TEST(Config, DecodesEveryKey) {
  Config c;
  // Set beforehand to show what decoding leaves alone: the document has an engine key, which is
  // ignored, and no max-values-per-tag.
  c.Engine = "tsm1";
  c.MaxValuesPerTag = DefaultMaxValuesPerTag;
  // The suffix m depends on the field's type: "25m" is 25 MiB for a size, "10m" ten minutes for a
  // duration. compact-throughput-burst is an integer, to cover sizes given as plain byte counts.
  Error err = c.DecodeTOML(R"(
dir = "/data"
engine = "ignored"
index-version = "tsi1"
wal-dir = "/wal"
wal-fsync-delay = "100ms"
validate-keys = true
strict-error-handling = true
query-log-enabled = true
cache-max-memory-size = "1g"
cache-snapshot-memory-size = "25m"
cache-snapshot-write-cold-duration = "10m"
compact-full-write-cold-duration = "4h"
compact-throughput = "48K"
compact-throughput-burst = 50331648
max-series-per-database = 1000000
max-concurrent-compactions = 3
max-index-log-file-size = "1M"
series-id-set-cache-size = 100
series-file-max-concurrent-snapshot-compactions = 2
trace-logging-enabled = true
tsm-use-madv-willneed = true
)");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c.Dir, "/data");
  EXPECT_EQ(c.Engine, "tsm1");
  EXPECT_EQ(c.Index, "tsi1");
  EXPECT_EQ(c.WALDir, "/wal");
  EXPECT_EQ(c.WALFsyncDelay.ns, 100'000'000);
  EXPECT_TRUE(c.ValidateKeys);
  EXPECT_TRUE(c.StrictErrorHandling);
  EXPECT_TRUE(c.QueryLogEnabled);
  EXPECT_EQ(c.CacheMaxMemorySize.bytes, DefaultCacheMaxMemorySize);
  EXPECT_EQ(c.CacheSnapshotMemorySize.bytes, DefaultCacheSnapshotMemorySize);
  EXPECT_EQ(c.CacheSnapshotWriteColdDuration.ns, DefaultCacheSnapshotWriteColdDuration);
  EXPECT_EQ(c.CompactFullWriteColdDuration.ns, DefaultCompactFullWriteColdDuration);
  EXPECT_EQ(c.CompactThroughput.bytes, 48u * 1024);
  EXPECT_EQ(c.CompactThroughputBurst.bytes, DefaultCompactThroughputBurst);
  EXPECT_EQ(c.MaxSeriesPerDatabase, DefaultMaxSeriesPerDatabase);
  EXPECT_EQ(c.MaxValuesPerTag, DefaultMaxValuesPerTag);  // absent: unchanged
  EXPECT_EQ(c.MaxConcurrentCompactions, 3);
  EXPECT_EQ(c.MaxIndexLogFileSize.bytes, DefaultMaxIndexLogFileSize);
  EXPECT_EQ(c.SeriesIDSetCacheSize, DefaultSeriesIDSetCacheSize);
  EXPECT_EQ(c.SeriesFileMaxConcurrentSnapshotCompactions, 2);
  EXPECT_TRUE(c.TraceLoggingEnabled);
  EXPECT_TRUE(c.TSMWillNeed);
}

TEST(Config, BadValuesNameTheirKeyAndChangeNothing) {
  // Where a size or duration text is malformed, the toml type's own message follows the key: for
  // "1.5g" the g is stripped and the point refused. The last document puts a valid wal-dir first,
  // so a decoder that wrote fields as it went would be caught.
  const struct {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"(cache-max-memory-size = "")", "cache-max-memory-size: size was empty"},
      {R"(cache-max-memory-size = "10x")", "cache-max-memory-size: unknown size suffix: x (expected k, m, or g)"},
      {R"(compact-throughput = "1.5g")", "compact-throughput: invalid size: 1.5g"},
      {R"(compact-throughput-burst = -5)", "compact-throughput-burst: invalid size: -5"},
      {R"(max-index-log-file-size = "16777216T")",
       "max-index-log-file-size: unknown size suffix: T (expected k, m, or g)"},
      {R"(cache-snapshot-memory-size = "17179869184g")",
       "cache-snapshot-memory-size: size would overflow the max size (18446744073709551615) of a uint: 17179869184g"},
      {R"(wal-fsync-delay = "soon")", "wal-fsync-delay: invalid duration \"soon\""},
      {R"(dir = 5)", "dir: expected a string, found a TOML integer"},
      {R"(validate-keys = "yes")", "validate-keys: expected a boolean, found a TOML string"},
      {R"(max-values-per-tag = 1.5)", "max-values-per-tag: expected an integer, found a TOML float"},
      {"wal-dir = \"/w\"\ncache-max-memory-size = [1]", "cache-max-memory-size: expected a text, found a TOML array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Config cfg;
    // Differs from the zero default, so that an overwrite with zero would show.
    cfg.CacheMaxMemorySize.bytes = 1;
    EXPECT_EQ(cfg.DecodeTOML(c.doc).message(), c.want);
    EXPECT_EQ(cfg.CacheMaxMemorySize.bytes, 1u);
    EXPECT_EQ(cfg.WALDir, "");
  }
}

TEST(Config, DocumentThatIsNoTOMLIsRefused) {
  // The second and third hold letters that the TOML reader classifies
  // through its character tables, after a key and after a value.
  for (const char* doc : {"dir = \n", "wal-fsync\u025Belay = 1\n", "dir = \"/d\" \u00E9\n"}) {
    SCOPED_TRACE(doc);
    Config c;
    Error err = c.DecodeTOML(doc);
    ASSERT_TRUE(err);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The column number is left open.
    EXPECT_EQ(err.message().rfind("parse configuration: ", 0), 0u) << err.message();
    EXPECT_NE(err.message().find("at line 1, column"), std::string::npos) << err.message();
  }
  // Such letters are accepted inside a string or a comment, so it is their place that made the
  // last two documents above fail.
  Config c;
  ASSERT_FALSE(c.DecodeTOML("dir = \"/donn\u00E9es\" # caf\u00E9\n"));
  EXPECT_EQ(c.Dir, "/donn\u00E9es");
}

}  // namespace
}  // namespace vorn::tsdb
