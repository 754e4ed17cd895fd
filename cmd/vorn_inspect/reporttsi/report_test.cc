/*
 * Checks the command from its smallest parts up to the whole: the count records and their union,
 * the counting and printing steps, then flags and the directory walk. The middle tests open no
 * files. They fill the maps of a Command with in-memory indexes, the state run would reach before
 * counting, and call countAndPrint or calculateCardinalities directly. Expected output is compared
 * byte for byte, so a changed tab or blank line in the report fails here. Shards must be added
 * before counting starts, because the workers only read the outer maps.
 */
#include "cmd/vorn_inspect/reporttsi/report.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "cmd/vorn_inspect/sampledata/run_command.h"
#include "pkg/cmdtest/cmdtest.h"
#include "pkg/pool/task.h"
#include "pkg/testutil/temp_dir.h"
#include "tsdb/index_set_test_util.h"

namespace vorn::reporttsi {
namespace {

// An index that answers the two reads the command makes from lists: the
// measurement names in ascending order (a name with no IDs has a stream
// that yields none), each name's IDs in the order given.
class listIndex final : public tsdb::testutil::StubIndex {
 public:
  // The map's key order gives the ascending measurement names that the index must answer with,
  // whatever order a test lists them in.
  explicit listIndex(std::map<std::string, std::vector<uint64_t>> m) : m_(std::move(m)) {}

  // Makes the series-ID stream of a name fail after its IDs.
  std::string failName;
  // Takes effect only for a name present in m_, since the lookup comes first, and wins over
  // asSets.
  Error failWith;
  // Answers with set streams, as the TSI index does, instead of lists.
  bool asSets = false;

  Result<std::unique_ptr<tsdb::MeasurementIterator>> MeasurementIterator() override {
    // An index without names answers with a null iterator and no error. When every shard does so,
    // the command fails with its "got nil measurement iterator" message, which one of the failure
    // cases relies on.
    if (m_.empty()) return std::unique_ptr<tsdb::MeasurementIterator>();
    std::vector<std::string> names;
    for (const auto& [n, ids] : m_) names.push_back(n);
    return tsdb::NewMeasurementSliceIterator(std::move(names));
  }
  Result<tsdb::SeriesIDIteratorPtr> MeasurementSeriesIDIterator(std::string_view name) override {
    auto it = m_.find(std::string(name));
    // A name this index lacks gives a null stream, which is not a failure. A name with an empty
    // list goes on and gets a real stream, so the two cases stay distinct.
    if (it == m_.end()) return tsdb::SeriesIDIteratorPtr();
    if (name == failName) return tsdb::SeriesIDIteratorPtr(std::make_unique<failing>(it->second, failWith));
    if (asSets) return tsdb::SeriesIDIteratorPtr(tsdb::NewSeriesIDSetIterator(tsdb::NewSeriesIDSet(it->second)));
    return tsdb::SeriesIDIteratorPtr(std::make_unique<tsdb::testutil::plainIDs>(it->second));
  }

 private:
  // The IDs, then the failure.
  class failing final : public tsdb::SeriesIDIterator {
   public:
    failing(std::vector<uint64_t> ids, Error err) : ids_(std::move(ids)), err_(std::move(err)) {}
    // Hands out every ID first and fails on each call after that, so the reader has already
    // recorded part of the measurement when the error arrives.
    Result<tsdb::SeriesIDElem> Next() override {
      if (pos_ < ids_.size()) return tsdb::SeriesIDElem{ids_[pos_++], nullptr};
      return Fail(err_);
    }
    // Closing succeeds, so the error a test sees can only have come from Next.
    Error Close() override { return Error(); }

   private:
    std::vector<uint64_t> ids_;
    Error err_;
    size_t pos_ = 0;
  };

  std::map<std::string, std::vector<uint64_t>> m_;
};

// Consecutive ascending IDs starting at from: Range(7, 3) is 7, 8, 9, and n = 0 gives none.
std::vector<uint64_t> Range(uint64_t from, uint64_t n) {
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < n; ++i) ids.push_back(from + i);
  return ids;
}

// A command over list indexes, as run leaves it before counting.
struct listReport {
  // The streams and indexes are declared before c, which holds bare pointers to them, so they are
  // destroyed after it.
  std::ostringstream out, err;
  // Owns the indexes. Each sits behind its own pointer, so the addresses kept in shardIdxs stay
  // valid when the vector grows.
  std::vector<std::unique_ptr<listIndex>> indexes;
  Command c;

  listReport() {
    c.Stdout = &out;
    c.Stderr = &err;
    c.dbPath = "D/db";
  }
  // Registers one shard in all the maps that counting reads and returns its index, so that a test
  // can still set a failure or the stream form.
  listIndex* shard(uint64_t id, std::map<std::string, std::vector<uint64_t>> m) {
    indexes.push_back(std::make_unique<listIndex>(std::move(m)));
    c.shardPaths[id] = "D/db/rp/" + std::to_string(id);
    c.shardIdxs[id] = indexes.back().get();
    // The subscript creates the shard's empty inner map here. Workers may then fill their own
    // inner maps without changing the outer one, which they share.
    c.cardinalities[id].clear();
    return indexes.back().get();
  }
};

// 25 is the last size held as a list and 26 the first held as a set; a record that never got an ID
// has neither form.
TEST(CardinalityTest, ListUpTo25ThenSet) {
  for (uint64_t n : {0, 1, 25, 26, 100}) {
    cardinality c("m");
    for (uint64_t id : Range(7, n)) c.add(id);
    EXPECT_EQ(cardinalityOf(&c), int64_t(n)) << n;
    EXPECT_EQ(c.short_.has_value(), n >= 1 && n <= 25) << n;
    EXPECT_EQ(c.set != nullptr, n >= 26) << n;
  }
  // A missing record counts as zero, so callers need not test for null first.
  EXPECT_EQ(cardinalityOf(nullptr), 0);
}

TEST(CardinalityTest, ResultUnitesListsAndSetsOnce) {
  // Overlapping records in every combination of the two forms: the union's
  // size is that of the distinct IDs, and it moves to a set past 25 IDs.
  struct Case {
    std::vector<std::vector<uint64_t>> records;
    int64_t want;
  };
  // Traced: 1-10 with 5-14 gives 14 IDs and stays a list; 1-20 with 10-29 gives 29, so two lists
  // become a set. A list inside an earlier set adds nothing (30), a set may follow a list, with 40
  // and 41 on top (32), and an empty record changes nothing.
  const Case cases[] = {
      {{Range(1, 10), Range(5, 10)}, 14},
      {{Range(1, 20), Range(10, 20)}, 29},
      {{Range(1, 30), Range(1, 3)}, 30},
      {{Range(1, 3), Range(1, 30), Range(40, 2)}, 32},
      {{{}, Range(1, 2)}, 2},
  };
  for (const Case& tc : cases) {
    result r("m");
    for (const auto& ids : tc.records) {
      // Each record is built through add, so its size decides whether unite meets a list or a set.
      cardinality c("m");
      for (uint64_t id : ids) c.add(id);
      r.unite(c);
    }
    EXPECT_EQ(r.size(), tc.want);
    EXPECT_EQ(r.set != nullptr, tc.want > 25);
    EXPECT_EQ(r.lowCardinality.has_value(), tc.want > 0 && tc.want <= 25);
  }
}

// A record must hold one form at most. The set here is empty, yet its mere presence beside the
// list must stop the process, as counting either form alone could give a wrong total. The death
// check runs the call in a child process, so the tests after it still run.
TEST(CardinalityDeathTest, RecordHoldingListAndSetStops) {
  cardinality c("m");
  c.short_.emplace(std::vector<uint32_t>{1});
  c.set = std::make_unique<tsdb::SeriesIDSet>();
  result r("m");
  EXPECT_DEATH(r.unite(c), "panic: cardinality stored incorrectly");
}

TEST(ReportTsiTest, ParseShardID) {
  // Negative names wrap around: -3 becomes 2^64 - 3. The range is that of the signed type, so
  // 9223372036854775808 is refused although it would fit the unsigned result, while the same
  // digits after a minus are accepted. Different names can give one ID, as 7, 007 and +7 do.
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"7", 7},
      {"007", 7},
      {"+7", 7},
      {"-3", 18446744073709551613u},
      {"9223372036854775807", 9223372036854775807u},
      {"-9223372036854775808", 9223372036854775808u},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-3", std::nullopt},
      {"++3", std::nullopt},
      {"3a", std::nullopt},
      {" 3", std::nullopt},
      {"autogen", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(parseShardID(name), want) << name;
}

// Shard 10 holds cpu IDs 1-26 and shard 2 holds 20-29, so the summary shows 29 rather than 36, and
// its total is 29 + 3 + 2 + 1 + 0 = 35. A measurement without series has a summary row but none in
// a shard table. The tabs follow the longest name in the same table, so shard 2 needs fewer. Shard
// 10 is added first to show that the tables are ordered by number.
TEST(ReportTsiTest, SummaryAndShardTables) {
  listReport r;
  r.shard(10, {{"cpu", Range(1, 26)}, {"memory_usage_bytes", {100}}, {"idle", {}}, {"q\"\n", {200, 201}}});
  r.shard(2, {{"cpu", Range(20, 10)}, {"disk", Range(300, 3)}, {"idle", {}}});
  ASSERT_FALSE(r.c.countAndPrint());
  EXPECT_EQ(r.out.str(),
            "Summary\n"
            "Database Path: D/db\n"
            "Cardinality (exact): 35\n"
            "\n"
            "Measurement\tCardinality (exact)\n"
            "\n"
            "\"cpu\"\t\t\t\t\t\t29\n"
            "\"disk\"\t\t\t\t\t\t3\n"
            "\"q\\\"\\n\"\t\t\t\t\t\t2\n"
            "\"memory_usage_bytes\"\t\t1\n"
            "\"idle\"\t\t\t\t\t\t0\n"
            "\n\n"
            "===============\n"
            "Shard ID: 2\n"
            "Path: D/db/rp/2\n"
            "Cardinality (exact): 13\n"
            "\n"
            "Measurement\tCardinality (exact)\n"
            "\n"
            "\"cpu\"\t\t10\n"
            "\"disk\"\t\t3\n"
            "===============\n"
            "\n"
            "\n\n"
            "===============\n"
            "Shard ID: 10\n"
            "Path: D/db/rp/10\n"
            "Cardinality (exact): 29\n"
            "\n"
            "Measurement\tCardinality (exact)\n"
            "\n"
            "\"cpu\"\t\t\t\t\t\t26\n"
            "\"q\\\"\\n\"\t\t\t\t\t\t2\n"
            "\"memory_usage_bytes\"\t\t1\n"
            "===============\n"
            "\n"
            "\n\n");
}


// The rows of each table, without the frames.
std::vector<std::string> Rows(const std::string& out) {
  std::vector<std::string> rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Keeps each table's total line and then its rows. The column heading also contains
    // "Cardinality" but starts with another word, so it is dropped.
    if (line.starts_with("\"") || line.starts_with("Cardinality")) rows.push_back(line);
  }
  return rows;
}

TEST(ReportTsiTest, TopCutsRowsButNotTotals) {
  // Equal counts print in ascending name order.
  const std::map<std::string, std::vector<uint64_t>> m = {
      {"a", {1}}, {"b", {2, 3}}, {"c", {4}}, {"d", {5, 6, 7}}, {"e", {8}}};
  // With a single shard the summary and the shard table hold the same rows, so each expectation
  // appears twice. The total stays 1 + 2 + 1 + 3 + 1 = 8 even when only two rows print. Zero, a
  // negative limit and one above the five rows all print everything.
  const std::pair<int64_t, std::vector<std::string>> cases[] = {
      {2, {"Cardinality (exact): 8", "\"d\"\t\t3", "\"b\"\t\t2", "Cardinality (exact): 8", "\"d\"\t\t3",
           "\"b\"\t\t2"}},
      {0, {"Cardinality (exact): 8", "\"d\"\t\t3", "\"b\"\t\t2", "\"a\"\t\t1", "\"c\"\t\t1", "\"e\"\t\t1",
           "Cardinality (exact): 8", "\"d\"\t\t3", "\"b\"\t\t2", "\"a\"\t\t1", "\"c\"\t\t1", "\"e\"\t\t1"}},
      {-1, {"Cardinality (exact): 8", "\"d\"\t\t3", "\"b\"\t\t2", "\"a\"\t\t1", "\"c\"\t\t1", "\"e\"\t\t1",
            "Cardinality (exact): 8", "\"d\"\t\t3", "\"b\"\t\t2", "\"a\"\t\t1", "\"c\"\t\t1", "\"e\"\t\t1"}},
      {9, {"Cardinality (exact): 8", "\"d\"\t\t3", "\"b\"\t\t2", "\"a\"\t\t1", "\"c\"\t\t1", "\"e\"\t\t1",
           "Cardinality (exact): 8", "\"d\"\t\t3", "\"b\"\t\t2", "\"a\"\t\t1", "\"c\"\t\t1", "\"e\"\t\t1"}},
  };
  for (const auto& [top, want] : cases) {
    listReport r;
    r.c.topN = top;
    r.shard(1, m);
    ASSERT_FALSE(r.c.countAndPrint());
    EXPECT_EQ(Rows(r.out.str()), want) << top;
  }
}

// Set streams are taken whole, lists one ID at a time: the records, their
// forms and the report are the same either way, on both sides of the
// list's limit and with records of several shards overlapping.
TEST(ReportTsiTest, SetStreamsCountAsTheirIDsOneByOne) {
  // Name a has exactly 25 IDs in the first shard and b has 26, one on each side of the limit. The
  // d ranges share two IDs, so their union is 70000 + 5 - 2 = 70003. The single ID of e is the
  // largest that fits 32 bits.
  const std::map<std::string, std::vector<uint64_t>> shards[] = {
      {{"a", Range(1, 25)}, {"b", Range(100, 26)}, {"c", {}}, {"d", Range(1 << 20, 70000)}},
      {{"a", Range(20, 10)}, {"b", Range(1, 1)}, {"d", Range((1 << 20) + 69998, 5)}, {"e", {4294967295u}}},
  };
  std::string want;
  for (bool asSets : {false, true}) {
    listReport r;
    r.c.concurrency = 2;
    for (size_t i = 0; i < std::size(shards); ++i) r.shard(i + 1, shards[i])->asSets = asSets;
    ASSERT_FALSE(r.c.countAndPrint()) << asSets;
    for (size_t i = 0; i < std::size(shards); ++i) {
      for (const auto& [name, ids] : shards[i]) {
        // The subscript would insert a null record for a name that was never counted; the
        // assertion below catches that before it is read.
        const cardinality* c = r.c.cardinalities[i + 1][name].get();
        ASSERT_NE(c, nullptr) << asSets << " " << name;
        EXPECT_EQ(cardinalityOf(c), int64_t(ids.size())) << asSets << " " << name;
        EXPECT_EQ(c->short_.has_value(), !ids.empty() && ids.size() <= shortCardinalityMax) << asSets << " " << name;
        if (ids.size() > shortCardinalityMax) {
          ASSERT_NE(c->set, nullptr) << asSets << " " << name;
          EXPECT_EQ(c->set->Slice(), ids) << asSets << " " << name;
        }
      }
    }
    // The first round, with list streams, sets the expected report, and the round with set streams
    // must reproduce it exactly.
    if (!asSets) want = r.out.str();
    EXPECT_EQ(r.out.str(), want) << asSets;
  }
  EXPECT_NE(want.find("\"d\"\t\t70003"), std::string::npos) << want;
}

TEST(ReportTsiTest, ShardFailuresPrintNothing) {
  struct Case {
    std::string name;
    std::function<void(listReport&)> setup;
    std::string want;
  };
  // One of the setups captures this by reference, so it must outlive the loop that runs them.
  const Error broken = NewError("broken stream");
  const Case cases[] = {
      {"ID above 32 bits",
       [](listReport& r) { r.shard(3, {{"cpu", {1, 4294967295u, 4294967296u}}}); },
       "series ID is too large: 4294967296 (max 4294967295). Corrupted series file?"},
      {"failing series stream",
       [&](listReport& r) {
         // Shard 3 counts without trouble; its result must still not be printed once shard 4
         // fails.
         r.shard(3, {{"cpu", {1}}});
         listIndex* bad = r.shard(4, {{"cpu", {1}}, {"mem", {2}}});
         bad->failName = "mem";
         bad->failWith = broken;
       },
       "broken stream"},
      {"all indexes empty",
       [](listReport& r) {
         r.shard(3, {});
         r.shard(4, {});
       },
       "got nil measurement iterator for index set"},
  };
  for (const Case& tc : cases) {
    listReport r;
    r.c.concurrency = 2;
    tc.setup(r);
    Error err = r.c.countAndPrint();
    // The largest 32-bit ID passes and the next one is refused, so the message names 4294967296.
    // Output must be empty because printing starts only after every shard has been counted.
    EXPECT_EQ(err.message(), tc.want) << tc.name;
    EXPECT_EQ(r.out.str(), "") << tc.name;
  }
}

TEST(ReportTsiTest, WorkersCountEveryShardOnce) {
  // More shards than workers and more workers than shards, also none or
  // fewer than one asked for: every shard's outcome is taken once, and the
  // first failure among them is the answer.
  for (int64_t workers : {-1, 0, 1, 3, 64}) {
    listReport r;
    r.c.concurrency = workers;
    // Shard n gets n IDs starting at n * 100, so the ranges never overlap (shard 12 has 1200-1211)
    // and a count stored under the wrong shard would show.
    for (uint64_t id = 1; id <= 12; ++id) r.shard(id, {{"cpu", Range(id * 100, id)}});
    std::atomic<int> calls{0};
    std::mutex mu;
    std::map<uint64_t, int> seen;
    Error err = r.c.calculateCardinalities([&](uint64_t id) -> Error {
      calls.fetch_add(1);
      {
        // The callback runs on several workers at once, so the shared map needs the lock. It is
        // released before counting, which touches only the shard's own inner map.
        std::lock_guard lock(mu);
        ++seen[id];
      }
      Error e = r.c.cardinalityByMeasurement(id);
      // Shard 7 is counted before its failure is returned, so its record can be checked like the
      // others.
      return id == 7 ? NewError("shard 7 failed") : e;
    });
    EXPECT_EQ(err.message(), "shard 7 failed") << workers;
    // A failure does not cut the work short: all twelve shards are visited, even by a single
    // worker that meets shard 7 midway.
    EXPECT_EQ(calls.load(), 12) << workers;
    for (uint64_t id = 1; id <= 12; ++id) {
      EXPECT_EQ(seen[id], 1) << workers << " " << id;
      EXPECT_EQ(cardinalityOf(r.c.cardinalities[id]["cpu"].get()), int64_t(id)) << workers << " " << id;
    }
  }
}


TEST(ReportTsiTest, FlagsAndUsage) {
  // The default of -c depends on the machine, so it is filled in when the test runs.
  const std::string usage = fmt::format(
      "Usage of reporttsi:\n"
      "  -c int\n"
      "    \tSet worker concurrency. Defaults to the number of processors the process may use. (default {})\n"
      "  -db-path string\n"
      "    \tPath to database. Required.\n"
      "  -measurements\n"
      "    \tSegment cardinality by measurements (default true)\n"
      "  -series-file string\n"
      "    \tOptional path to series file. Defaults /path/to/db-path/_series\n"
      "  -top int\n"
      "    \tLimit results to top n\n",
      pool::Processors());
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } const cases[] = {
      {{"-h"}, usage, "", 2},
      {{"-bogus"}, "flag provided but not defined: -bogus\n" + usage, "", 2},
      {{"-top", "x"}, "invalid value \"x\" for flag -top: parse error\n" + usage, "", 2},
      {{}, "", "reporttsi: path to database must be provided\n", 1},
      {{"-db-path", ""}, "", "reporttsi: path to database must be provided\n", 1},
  };
  for (const Case& tc : cases) {
    // A bad flag or -h ends the process, so these cases run the whole tool and compare its exit
    // status. The command name comes first, as on a command line.
    auto got = cmdtest::RunVornInspect([&] {
      std::vector<std::string> args = {"reporttsi"};
      args.insert(args.end(), tc.args.begin(), tc.args.end());
      return args;
    }());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->out, tc.out) << testing::PrintToString(tc.args);
    EXPECT_EQ(got->err, tc.err) << testing::PrintToString(tc.args);
    EXPECT_EQ(got->status, tc.status) << testing::PrintToString(tc.args);
  }
}

TEST(ReportTsiTest, ShardDiscoveryBeforeOpening) {
  // Nothing here is opened: either no shard is found, or the walk fails.
  testutil::TempDir dir;
  // Each numeric directory lies below one named _series or index, and x1 is no number, so none
  // counts as a shard. The last two trees are also walked from the _series or index directory
  // itself, which must be skipped even as the starting point.
  for (const char* d : {"db/_series/00/1", "db/rp/index/5", "db/rp/x1", "index/rp/1", "_series/rp/1", "empty"}) {
    std::filesystem::create_directories(dir.Join(d));
  }
  std::ofstream(dir.Join("db/rp/7")) << "a file, not a shard";
  struct Case {
    std::string path, err;
  } const cases[] = {
      {dir.Join("db"), "No shards under " + dir.Join("db") + "\n"},
      {dir.Join("index"), "No shards under " + dir.Join("index") + "\n"},
      {dir.Join("_series/"), "No shards under " + dir.Join("_series/") + "\n"},
      {dir.Join("empty"), "No shards under " + dir.Join("empty") + "\n"},
  };
  for (const Case& tc : cases) {
    auto r = sampledata::RunCommand<Command>({"-db-path", tc.path});
    // Finding no shard is a success with a notice on standard error, and the notice repeats the
    // path as given, trailing slash included.
    EXPECT_FALSE(r.result) << tc.path << ": " << r.result.message();
    EXPECT_EQ(r.out, "") << tc.path;
    EXPECT_EQ(r.err, tc.err) << tc.path;
  }
  // A path that does not exist is an error of the walk, and the "No shards" notice is not written
  // then.
  auto r = sampledata::RunCommand<Command>({"-db-path", dir.Join("missing")});
  EXPECT_EQ(r.result.message(), "lstat " + dir.Join("missing") + ": no such file or directory");
  EXPECT_EQ(r.out + r.err, "");
}

}  // namespace
}  // namespace vorn::reporttsi
