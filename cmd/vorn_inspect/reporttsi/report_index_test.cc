// The command over real TSI indexes, written in each test through the
// index's own log-file and manifest writers into a database directory.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/vorn_inspect/buildtsi/buildtsi.h"
#include "cmd/vorn_inspect/buildtsi/buildtsi_test_util.h"
#include "cmd/vorn_inspect/reporttsi/report.h"
#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "pkg/testutil/sanitizer.h"
#include "pkg/testutil/temp_dir.h"
#include "cmd/vorn_inspect/sampledata/run_command.h"
#include "tsdb/index/tsi1/log_file.h"
#include "tsdb/index/tsi1/manifest.h"
#include "tsdb/series_file.h"
#include "tsdb/series_key.h"

namespace vorn::reporttsi {
namespace {

namespace fs = std::filesystem;

// What a shard's index is written from: per partition number, steps that
// add a series ("+name,host"), tombstone one ("-name,host") or drop a
// measurement ("!name").
using partitionSteps = std::map<int, std::vector<std::string>>;

// A database directory with a series file, removed at the end.
class database {
 public:
  database() {
    db = root_.Join("db");
    sfile_ = std::make_unique<tsdb::SeriesFile>(db + "/_series");
    if (Error err = sfile_->Open()) ADD_FAILURE() << err.message();
  }
  ~database() { (void)sfile_->Close(); }
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  std::string db;

  // Writes the TSI index of the shard directory rel (below db): a log file
  // and a MANIFEST in each listed partition. Series live counts are kept in
  // the model below.
  void shard(const std::string& rel, const partitionSteps& parts) {
    const std::string index = db + "/" + rel + "/index";
    for (const auto& [p, steps] : parts) {
      const std::string pdir = index + "/" + std::to_string(p);
      fs::create_directories(pdir);
      std::vector<std::string> files;
      if (!steps.empty()) {
        files.push_back(tsi1::FormatLogFileName(1));
        tsi1::LogFile l(sfile_.get(), pdir + "/" + files[0]);
        ASSERT_FALSE(l.Open());
        for (const std::string& s : steps) apply(&l, rel, s);
        ASSERT_FALSE(l.Close());
      }
      tsi1::Manifest m = tsi1::NewManifest(pdir + "/MANIFEST");
      m.Files = files;
      ASSERT_TRUE(m.Write().has_value());
    }
  }
  // Closes the series file so that the command opens it alone.
  void done() { ASSERT_FALSE(sfile_->Close()); }

  // The live hosts of each measurement of each shard, from the steps.
  std::map<std::string, std::map<std::string, std::set<std::string>>> model;

  // The number of distinct live series of a measurement over every shard
  // (shards = empty) or over the shards given.
  int64_t count(const std::string& name, const std::vector<std::string>& shards = {}) const {
    std::set<std::string> all;
    for (const auto& [rel, names] : model) {
      if (!shards.empty() && std::find(shards.begin(), shards.end(), rel) == shards.end()) continue;
      auto it = names.find(name);
      if (it != names.end()) all.insert(it->second.begin(), it->second.end());
    }
    return int64_t(all.size());
  }

  // Every file below the root with its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
      std::string bytes;
      if (e.is_regular_file()) {
        bytes.resize(size_t(e.file_size()));
        std::ifstream in(e.path(), std::ios::binary);
        in.read(bytes.data(), std::streamsize(bytes.size()));
        if (in.gcount() != std::streamsize(bytes.size())) ADD_FAILURE() << "short read of " << e.path();
      }
      out[e.path().string()] = (e.is_directory() ? "dir:" : "file:") + bytes;
    }
    return out;
  }

 private:
  void apply(tsi1::LogFile* l, const std::string& rel, const std::string& step) {
    const std::string body = step.substr(1);
    if (step[0] == '!') {
      ASSERT_FALSE(l->DeleteMeasurement(body));
      model[rel].erase(body);
      return;
    }
    const size_t comma = body.rfind(',');
    const std::string name = body.substr(0, comma), host = body.substr(comma + 1);
    std::vector<std::string_view> names{name};
    std::vector<models::Tags> tags{models::Tags{models::Tag{std::string_view("host"), std::string_view(host)}}};
    if (step[0] == '+') {
      tsdb::SeriesIDSet held;
      ASSERT_TRUE(l->AddSeriesList(&held, names, tags).has_value());
      model[rel][name].insert(host);
    } else {
      auto ids = sfile_->CreateSeriesListIfNotExists(names, tags);
      ASSERT_TRUE(ids.has_value());
      ASSERT_FALSE(l->DeleteSeriesID((*ids)[0]));
      model[rel][name].erase(host);
    }
  }

  testutil::TempDir root_;
  std::unique_ptr<tsdb::SeriesFile> sfile_;
};

std::vector<std::string> Hosts(const std::string& name, int from, int n) {
  std::vector<std::string> steps;
  for (int i = from; i < from + n; ++i) steps.push_back(fmt::format("+{},h{:02}", name, i));
  return steps;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Two retention policies: shard 2 holds 26 cpu series over two partitions
// (a set), 25 mem series (a list), a quoted name, a dropped measurement and
// one whose only series is tombstoned; shard 10 shares six cpu series with
// shard 2.
void WriteSample(database* d) {
  d->shard("rp/2", {{0, Concat({Hosts("cpu", 0, 15), Hosts("mem", 0, 25), {"+q\"\n,h0", "+gone,h0", "!gone"},
                                {"+idle,h0", "-idle,h0"}})},
                    {3, Hosts("cpu", 15, 11)},
                    {6, {}}});
  d->shard("other/10", {{5, Concat({Hosts("cpu", 20, 10), Hosts("disk", 0, 3)})}});
}

TEST(ReportTsiIndexTest, SummaryThenShardsFromTheIndexes) {
  database d;
  WriteSample(&d);
  d.done();
  const auto before = d.snapshot();

  // The counts the tables must show, from the keys written.
  EXPECT_EQ(d.count("cpu"), 30);
  EXPECT_EQ(d.count("cpu", {"rp/2"}), 26);
  EXPECT_EQ(d.count("cpu", {"other/10"}), 10);
  EXPECT_EQ(d.count("mem"), 25);
  EXPECT_EQ(d.count("disk"), 3);
  EXPECT_EQ(d.count("q\"\n"), 1);
  EXPECT_EQ(d.count("idle"), 0);
  EXPECT_EQ(d.count("gone"), 0);
  const std::string want = fmt::format(
      "Summary\n"
      "Database Path: {0}\n"
      "Cardinality (exact): 59\n"
      "\n"
      "Measurement\tCardinality (exact)\n"
      "\n"
      "\"cpu\"\t\t30\n"
      "\"mem\"\t\t25\n"
      "\"disk\"\t\t3\n"
      "\"q\\\"\\n\"\t\t1\n"
      "\"idle\"\t\t0\n"
      "\n\n"
      "===============\n"
      "Shard ID: 2\n"
      "Path: {0}/rp/2\n"
      "Cardinality (exact): 52\n"
      "\n"
      "Measurement\tCardinality (exact)\n"
      "\n"
      "\"cpu\"\t\t26\n"
      "\"mem\"\t\t25\n"
      "\"q\\\"\\n\"\t\t1\n"
      "===============\n"
      "\n"
      "\n\n"
      "===============\n"
      "Shard ID: 10\n"
      "Path: {0}/other/10\n"
      "Cardinality (exact): 13\n"
      "\n"
      "Measurement\tCardinality (exact)\n"
      "\n"
      "\"cpu\"\t\t10\n"
      "\"disk\"\t\t3\n"
      "===============\n"
      "\n"
      "\n\n",
      d.db);
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"-measurements=false"}, {"-c", "1"}, {"-c", "0"}, {"-c", "-4"}}) {
    std::vector<std::string> args = {"-db-path", d.db};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = sampledata::RunCommand<Command>(args);
    ASSERT_FALSE(r.result) << r.result.message();
    EXPECT_EQ(r.out, want) << testing::PrintToString(extra);
    EXPECT_EQ(r.err, "") << testing::PrintToString(extra);
  }
  EXPECT_EQ(d.snapshot(), before);
}

TEST(ReportTsiIndexTest, EdgeCases) {
  // Error paths and layouts; the workers meet the real indexes in the test
  // above.
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  struct Case {
    std::string name;
    std::function<void(database&)> write;
    // Arguments after -db-path; "{db}" stands for the database path.
    std::vector<std::string> args;
    std::string out, err;
  };
  const Case cases[] = {
      {"signed shard numbers",
       [](database& d) {
         d.shard("rp/+7", {{1, {"+a,h0"}}});
         d.shard("rp/-3", {{1, {"+a,h1", "+b,h0"}}});
       },
       {"-top", "1"},
       "Summary\nDatabase Path: {db}\nCardinality (exact): 3\n\nMeasurement\tCardinality (exact)\n\n"
       "\"a\"\t\t2\n\n\n"
       "===============\nShard ID: 7\nPath: {db}/rp/+7\nCardinality (exact): 1\n\n"
       "Measurement\tCardinality (exact)\n\n\"a\"\t\t1\n===============\n\n\n\n"
       "===============\nShard ID: 18446744073709551613\nPath: {db}/rp/-3\nCardinality (exact): 2\n\n"
       "Measurement\tCardinality (exact)\n\n\"a\"\t\t1\n===============\n\n\n\n",
       ""},
      {"two directories of one number",
       [](database& d) {
         d.shard("a/3", {{1, {"+a,h0"}}});
         d.shard("b/3", {{1, {"+a,h1", "+a,h2"}}});
       },
       {},
       "Summary\nDatabase Path: {db}\nCardinality (exact): 2\n\nMeasurement\tCardinality (exact)\n\n"
       "\"a\"\t\t2\n\n\n"
       "===============\nShard ID: 3\nPath: {db}/b/3\nCardinality (exact): 2\n\n"
       "Measurement\tCardinality (exact)\n\n\"a\"\t\t2\n===============\n\n\n\n",
       ""},
      {"db-path naming a shard",
       [](database& d) {
         d.shard("rp/4", {{0, {"+a,h0"}}});
         d.shard("rp/5", {{0, {"+a,h1"}}});
       },
       {"{db}/rp/4", "-series-file", "{db}/_series"},
       "Summary\nDatabase Path: {db}/rp/4\nCardinality (exact): 1\n\nMeasurement\tCardinality (exact)\n\n"
       "\"a\"\t\t1\n\n\n"
       "===============\nShard ID: 4\nPath: {db}/rp/4\nCardinality (exact): 1\n\n"
       "Measurement\tCardinality (exact)\n\n\"a\"\t\t1\n===============\n\n\n\n",
       ""},
      {"db-path naming a shard, series file looked for inside it",
       [](database& d) { d.shard("rp/4", {{0, {"+a,h0"}}}); },
       {"{db}/rp/4"},
       "",
       "lstat {db}/rp/4/_series: no such file or directory"},
      {"series file missing",
       [](database& d) { d.shard("rp/4", {{0, {"+a,h0"}}}); },
       {"{db}", "-series-file", "{db}/nothing"},
       "",
       "lstat {db}/nothing: no such file or directory"},
      {"shard without index",
       [](database& d) {
         d.shard("rp/4", {{0, {"+a,h0"}}});
         fs::create_directories(d.db + "/rp/8");
       },
       {"{db}"},
       "",
       "open {db}/rp/8/index: no such file or directory"},
      {"index without manifest",
       [](database& d) {
         d.shard("rp/4", {{0, {"+a,h0"}}});
         fs::create_directories(d.db + "/rp/9/index/0");
       },
       {"{db}"},
       "",
       "not a TSI index directory: \"{db}/rp/9/index\""},
      // The only way to no measurement iterator at all: no partition's
      // MANIFEST lists a file.
      {"every MANIFEST lists no file",
       [](database& d) {
         d.shard("rp/4", {{0, {}}});
         d.shard("rp/5", {{2, {}}, {3, {}}});
       },
       {"{db}"},
       "",
       "got nil measurement iterator for index set"},
  };
  auto subst = [](std::string s, const std::string& db) {
    for (size_t at; (at = s.find("{db}")) != std::string::npos;) s.replace(at, 4, db);
    return s;
  };
  for (const Case& tc : cases) {
    database d;
    tc.write(d);
    d.done();
    const auto before = d.snapshot();
    std::vector<std::string> args = {"-db-path"};
    for (const std::string& a : tc.args) args.push_back(subst(a, d.db));
    if (tc.args.empty() || tc.args[0].starts_with("-")) args.insert(args.begin() + 1, d.db);
    auto r = sampledata::RunCommand<Command>(args);
    EXPECT_EQ(r.result.message(), subst(tc.err, d.db)) << tc.name;
    EXPECT_EQ(r.out, subst(tc.out, d.db)) << tc.name;
    EXPECT_EQ(d.snapshot(), before) << tc.name;
  }
}


// Writes the sample's data and series files below root, with `hosts` hosts
// per shard, and indexes them with buildtsi and its extra flags.
sampledata::Options sampleIndexed(const std::string& root, int hosts, const std::vector<std::string>& buildFlags) {
  sampledata::Options opts;
  opts.hosts = hosts;
  opts.points = 4;
  opts.files_per_shard = 1;
  opts.block_points = 4;
  EXPECT_FALSE(sampledata::Generate(root, opts));
  EXPECT_FALSE(sampledata::GenerateSeriesFiles(root, opts));
  std::vector<std::string> args = {"-datadir", root + "/data", "-waldir", root + "/wal"};
  args.insert(args.end(), buildFlags.begin(), buildFlags.end());
  auto built = buildtsi::testing::RunCommand(args);
  EXPECT_FALSE(built.err) << built.err.message() << "\n" << built.log;
  return opts;
}

TEST(ReportTsiIndexTest, SampleDataIndexedByBuildtsi) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  // The sample's two "sensors" shards hold the same 30 cpu series: 30 in
  // each shard and 30, not 60, in the summary.
  database d;
  d.done();
  const std::string root = fs::path(d.db).parent_path().string();
  const sampledata::Options opts = sampleIndexed(root, 30, {});
  std::map<std::string, std::set<std::string>> keysByName;
  for (const std::string& key : sampledata::SampleSeriesKeys(opts)) {
    auto parsed = tsdb::ParseSeriesKey(key);
    ASSERT_TRUE(parsed.has_value());
    keysByName[std::string(parsed->first)].insert(key);
  }
  ASSERT_EQ(keysByName.size(), 1u);
  ASSERT_EQ(keysByName["cpu"].size(), 30u);

  const std::string db = root + "/data/sensors";
  const auto before = d.snapshot();
  auto r = sampledata::RunCommand<Command>({"-db-path", db});
  ASSERT_FALSE(r.result) << r.result.message();
  EXPECT_EQ(r.out, fmt::format("Summary\nDatabase Path: {0}\nCardinality (exact): 30\n\n"
                               "Measurement\tCardinality (exact)\n\n\"cpu\"\t\t30\n\n\n"
                               "===============\nShard ID: 1\nPath: {0}/default/1\nCardinality (exact): 30\n\n"
                               "Measurement\tCardinality (exact)\n\n\"cpu\"\t\t30\n===============\n\n\n\n"
                               "===============\nShard ID: 2\nPath: {0}/default/2\nCardinality (exact): 30\n\n"
                               "Measurement\tCardinality (exact)\n\n\"cpu\"\t\t30\n===============\n\n\n\n",
                               db));
  EXPECT_EQ(d.snapshot(), before);
}

// The report is the same with one worker and with many: over the sample's
// database of two shards indexed by buildtsi, with and without a row limit;
// and when the first shard has no index, the failure is that shard's at
// any concurrency, though the other shard opens beside it.
TEST(ReportTsiIndexTest, ReportIsTheSameWithOneWorkerAndMany) {
  database d;
  d.done();
  const std::string root = fs::path(d.db).parent_path().string();
  sampleIndexed(root, 700, {"-max-log-file-size", "4096"});

  const std::string db = root + "/data/sensors";
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-top", "1"}}) {
    std::vector<std::string> args = {"-db-path", db};
    args.insert(args.end(), extra.begin(), extra.end());
    auto one = args, many = args;
    one.insert(one.end(), {"-c", "1"});
    many.insert(many.end(), {"-c", "64"});
    auto a = sampledata::RunCommand<Command>(one), b = sampledata::RunCommand<Command>(many);
    ASSERT_FALSE(a.result) << a.result.message();
    EXPECT_NE(a.out.find("Cardinality (exact): 700\n"), std::string::npos) << a.out;
    EXPECT_EQ(b.out, a.out);
    EXPECT_FALSE(b.result) << b.result.message();
  }

  fs::rename(db + "/default/1/index", db + "/default/1/index.gone");
  auto a = sampledata::RunCommand<Command>({"-db-path", db, "-c", "1"});
  auto b = sampledata::RunCommand<Command>({"-db-path", db, "-c", "64"});
  EXPECT_NE(a.result.message().find(db + "/default/1/index"), std::string::npos) << a.result.message();
  EXPECT_EQ(b.result.message(), a.result.message());
  EXPECT_EQ(a.out, "");
  EXPECT_EQ(b.out, "");
}

}  // namespace
}  // namespace vorn::reporttsi
