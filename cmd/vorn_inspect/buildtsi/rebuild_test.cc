// Shard indexes rebuilt from TSM files and WAL segments.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "cmd/vorn_inspect/buildtsi/buildtsi.h"
#include "cmd/vorn_inspect/buildtsi/buildtsi_test_util.h"
#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "pkg/cmdtest/cmdtest.h"
#include "pkg/file/file.h"
#include "tsdb/engine/tsm1/value.h"
#include "tsdb/engine/tsm1/wal.h"
#include "tsdb/index/tsi1/index.h"
#include "tsdb/series_file.h"
#include "tsdb/series_key.h"
#include "tsdb/series_test_util.h"

namespace vorn::buildtsi {
namespace {

namespace fs = std::filesystem;
using testing::CopyTree;
using testing::DecodeSegment;
using testing::ParseLogfmtLines;
using testing::Ran;
using testing::RunAndKill;
using testing::RunAndKillWhen;
using testing::RunCommand;
using testing::Snapshot;
using tsdb::testutil::TempDir;

// Makes a block of n points with timestamps 1 to n and values 0 to n-1. Floats(1) is therefore the
// single point 0 at time 1.
std::vector<uint8_t> Floats(int n) {
  std::vector<int64_t> t;
  std::vector<double> v;
  for (int i = 0; i < n; ++i) {
    t.push_back(i + 1);
    v.push_back(i);
  }
  return *sampledata::FloatBlock(t, v);
}

// Writes one single-point block per key. The keys are taken by value so that sorting them leaves
// the caller's list alone. The ASSERT ends this helper but not the calling test, which runs on
// with the failure recorded.
void WriteTSM(const std::string& path, std::vector<std::string> keys) {
  // TSM files hold their keys in ascending order, while callers list them freely: shard 10 of the
  // fixture passes "load" before "cpu,host=z#!~#usage".
  std::sort(keys.begin(), keys.end());
  std::vector<sampledata::Block> blocks;
  // The two 1s agree with the sole timestamp in Floats(1). If the block grew to more points, they
  // would have to change with it.
  for (const std::string& k : keys) blocks.push_back({k, 1, 1, Floats(1)});
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_FALSE(sampledata::WriteTSMFile(path, blocks));
}

// Logs one float per key at time 100 in a single WriteMulti. The map folds duplicate keys into
// one. The WAL is closed before returning, so the command under test later finds a log that nobody
// is writing.
void WriteWAL(const std::string& dir, const std::vector<std::string>& keys) {
  std::map<std::string, tsm1::Values> values;
  for (const std::string& k : keys) values[k] = tsm1::Values{tsm1::NewFloatValue(100, 1.5)};
  tsm1::WAL wal(dir);
  ASSERT_FALSE(wal.Open());
  ASSERT_TRUE(wal.WriteMulti(std::move(values)).has_value());
  ASSERT_FALSE(wal.Close());
}

// A series as "name [tags]".
std::string Series(std::string_view name, const models::Tags& tags) {
  // The text form lets series from the index, the segments and the expected sets be compared as
  // plain strings, for example "cpu [{host a}]", or "load []" without tags.
  return fmt::format("{} {}", name, tags.String());
}

// The series of the TSI index at path, read through the index.
std::set<std::string> IndexSeries(tsdb::SeriesFile* sfile, const std::string& path) {
  std::set<std::string> out;
  // Compactions are disabled so that reading the index does not set off a rewrite of the files
  // being checked.
  auto idx = tsi1::NewIndex(sfile, "", {tsi1::WithPath(path), tsi1::DisableCompactions()});
  EXPECT_FALSE(idx->Open()) << path;
  // The names are copied into strings first, and the series are walked after the callback has
  // ended, so nothing depends on a view that was passed to it.
  std::vector<std::string> names;
  EXPECT_FALSE(idx->ForEachMeasurementName([&](std::string_view n) {
    names.emplace_back(n);
    return Error();
  }));
  for (const std::string& name : names) {
    auto itr = idx->MeasurementSeriesIDIterator(name);
    EXPECT_TRUE(itr.has_value());
    // A measurement may come back with a null iterator, which counts as having no series. A failed
    // call has already been recorded by the EXPECT above.
    if (!itr || !*itr) continue;
    for (;;) {
      auto e = (*itr)->Next();
      EXPECT_TRUE(e.has_value());
      // Series ID 0 marks the end of the iterator. An error ends the loop too, after being
      // recorded, as going on could repeat it forever.
      if (!e || e->SeriesID == 0) break;
      // The index yields bare IDs, so name and tags come from the series file. It must be the one
      // the index was built against, and open.
      auto s = sfile->Series(e->SeriesID);
      EXPECT_TRUE(s.has_value()) << e->SeriesID;
      if (s) out.insert(Series(s->first, s->second));
    }
    EXPECT_FALSE((*itr)->Close());
  }
  EXPECT_FALSE(idx->Close());
  return out;
}

// The series of the segments of a series file, read from the bytes.
std::set<std::string> SegmentSeries(const std::string& sfilePath) {
  std::set<std::string> out;
  // A series file has eight partitions, in directories 00 to 07.
  for (int p = 0; p < 8; ++p) {
    for (const auto& f : fs::directory_iterator(fmt::format("{}/{:02x}", sfilePath, p))) {
      // The partition's index file lies beside the segments but is not in their format, so it must
      // not reach DecodeSegment.
      if (f.path().filename() == "index") continue;
      for (const auto& e : DecodeSegment(f.path().string())) {
        // Entries with any other flag do not add a series and are left out of the set.
        if (e.flag != 1) continue;
        models::Tags tags;
        for (const auto& [k, v] : e.tags) tags.push_back(models::Tag{models::Slice::Copy(k), models::Slice::Copy(v)});
        out.insert(Series(e.name, tags));
      }
    }
  }
  return out;
}

// The fixture: shards 1, 9, 10 and "tmp" of db/rp. Shard 1 holds cpu,host=a
// in two TSM files and the WAL; shard 9 neither TSM files nor a WAL
// directory; shard 10 a key without a field and a WAL-only series.
struct Fixture {
  // Must stay the first member: data and wal are initialised from it in declaration order, and
  // being destroyed last it outlives them.
  TempDir dir;
  std::string data = dir.Join("data"), wal = dir.Join("wal");
  // The series expected per shard ID, in the form Series() gives. "tmp" has no entry, because no
  // index may be built for it.
  std::map<std::string, std::set<std::string>> shardSeries;

  Fixture() {
    const std::string rp = data + "/db/rp", wrp = wal + "/db/rp";
    // Two fields of cpu,host=a make two keys but one series, so these three keys stand for two
    // series.
    WriteTSM(rp + "/1/000000001-000000001.tsm", {"cpu,host=a#!~#idle", "cpu,host=a#!~#usage", "cpu,host=b#!~#usage"});
    // Repeats cpu,host=a from the first file. The index must still hold it once, and again so
    // after the WAL below brings it a third time.
    WriteTSM(rp + "/1/000000002-000000001.tsm", {"cpu,host=a#!~#usage", "disk,host=a,path=/#!~#free"});
    WriteWAL(wrp + "/1", {"cpu,host=a#!~#usage", "mem,host=c#!~#free"});
    fs::create_directories(rp + "/9");
    WriteTSM(rp + "/10/000000001-000000001.tsm", {"load", "cpu,host=z#!~#usage"});
    WriteWAL(wrp + "/10", {"net,host=y#!~#rx"});
    // The directory name is not a number, so the walk must pass it by even though it holds a
    // well-formed TSM file.
    WriteTSM(rp + "/tmp/000000001-000000001.tsm", {"ignored,host=x#!~#v"});
    // Formats tags alone: Series with an empty name gives " [{host a}]", and substr(1) drops the
    // leading space.
    auto tags = [](std::initializer_list<std::pair<const char*, const char*>> kv) {
      models::Tags t;
      for (const auto& [k, v] : kv) t.push_back(models::Tag{k, v});
      return Series("", t).substr(1);
    };
    shardSeries["1"] = {"cpu " + tags({{"host", "a"}}), "cpu " + tags({{"host", "b"}}),
                        "disk " + tags({{"host", "a"}, {"path", "/"}}), "mem " + tags({{"host", "c"}})};
    shardSeries["9"] = {};
    shardSeries["10"] = {"load []", "cpu " + tags({{"host", "z"}}), "net " + tags({{"host", "y"}})};
  }

  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"-datadir", data, "-waldir", wal};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

// The data files of a tree: TSM files and WAL segments.
std::map<std::string, std::string> DataFiles(const std::string& root) {
  // Index and series files are filtered out, since a run is expected to change those. What remains
  // must be equal before and after a run.
  auto all = Snapshot(root);
  std::map<std::string, std::string> out;
  for (auto& [k, v] : all) {
    if (k.ends_with(".tsm") || k.ends_with(".wal")) out[k] = v;
  }
  return out;
}

// Runs the command once over the whole fixture, then compares three views of the result with
// shardSeries: the raw segments, each shard's index, and the log.
TEST(BuildTSIRebuild, IndexesEveryShardFromTSMAndWAL) {
  Fixture f;
  const auto tsmBefore = DataFiles(f.data);
  const auto walBefore = DataFiles(f.wal);
  auto r = RunCommand(f.args({"-v"}));
  ASSERT_FALSE(r.err) << r.err.message() << "\n" << r.log;
  EXPECT_EQ(DataFiles(f.data), tsmBefore);
  EXPECT_EQ(DataFiles(f.wal), walBefore);

  std::set<std::string> all;
  // The shards share one series file, so it must hold the union: four series from shard 1 and
  // three from shard 10, seven in all. Comparing for equality also shows that the "ignored" series
  // of tmp did not get in.
  for (const auto& [id, series] : f.shardSeries) all.insert(series.begin(), series.end());
  EXPECT_EQ(SegmentSeries(f.data + "/db/_series"), all);

  // Opened after the segments were read from their bytes, and kept open across the loop because
  // IndexSeries resolves every ID through it.
  tsdb::SeriesFile sfile(f.data + "/db/_series");
  ASSERT_FALSE(sfile.Open());
  for (const auto& [id, series] : f.shardSeries) {
    SCOPED_TRACE(id);
    const std::string shard = f.data + "/db/rp/" + id;
    // The index is built in .index and then moved to index, so after a successful run the
    // temporary name must be gone.
    EXPECT_FALSE(fs::exists(shard + "/.index"));
    EXPECT_EQ(IndexSeries(&sfile, shard + "/index"), series);
  }
  EXPECT_FALSE(fs::exists(f.data + "/db/rp/tmp/index"));
  ASSERT_FALSE(sfile.Close());

  // The command's own lines for shard 9, which has no data: fields and
  // levels as logged.
  std::vector<std::map<std::string, std::string>> shard9;
  std::vector<std::map<std::string, std::string>> series;
  for (auto& l : ParseLogfmtLines(r.log)) {
    // Lines carrying an "index" or "service" field are not the command's own and would upset the
    // exact sequence compared below.
    if (l.count("index") || l.count("service")) continue;
    if (l["msg"] == "Series") series.push_back(l);
    if (l["db_shard_id"] != "9") continue;
    EXPECT_EQ(l["db_instance"], "db");
    EXPECT_EQ(l["db_rp"], "rp");
    // These three fields have been checked already. Removing them lets the expected lines below
    // list just what differs from line to line.
    l.erase("db_instance"), l.erase("db_rp"), l.erase("db_shard_id");
    shard9.push_back(l);
  }
  const std::string s9 = f.data + "/db/rp/9";
  using M = std::map<std::string, std::string>;
  // The order matters as much as the text. There are no WAL or cache lines, because shard 9 has no
  // WAL directory; an empty one does produce them, as a case in EdgeCases shows.
  EXPECT_EQ(shard9, (std::vector<M>{
                        M{{"lvl", "info"}, {"msg", "Rebuilding shard"}},
                        M{{"lvl", "info"}, {"msg", "Checking index path"}, {"path", s9 + "/index"}},
                        M{{"lvl", "info"}, {"msg", "Opening shard"}},
                        M{{"lvl", "info"}, {"msg", "Cleaning up partial index from previous run, if any"}},
                        M{{"lvl", "info"}, {"msg", "Opening tsi index in temporary location"}, {"path", s9 + "/.index"}},
                        M{{"lvl", "info"}, {"msg", "Iterating over tsm files"}},
                        M{{"lvl", "info"}, {"msg", "compacting index"}},
                        M{{"lvl", "info"}, {"msg", "Closing tsi index"}},
                        M{{"lvl", "info"}, {"msg", "Moving tsi to permanent location"}},
                    }));
  // Under -v every TSM key and WAL key is logged, escapes removed.
  bool sawHostA = false;
  for (auto& l : series) sawHostA |= l["name"] == "cpu" && l["tags"] == "[{host a}]" && l["db_shard_id"] == "1";
  EXPECT_TRUE(sawHostA);
  EXPECT_EQ(series.size(), 10u);  // one per key: 5 TSM and 2 WAL keys in shard 1, 2 and 1 in 10
}

// Tells whether one line has both this exact message and this shard ID. Indexing a parsed line by
// an absent field gives an empty string, so lines without a shard do not match.
bool HasLine(const std::string& log, const std::string& msg, const std::string& shard) {
  for (auto& l : ParseLogfmtLines(log)) {
    if (l["msg"] == msg && l["db_shard_id"] == shard) return true;
  }
  return false;
}

// Each case gets a fresh fixture, changes it in setup, runs the command with its flags and hands
// the outcome to check. A new case needs just a table entry.
TEST(BuildTSIRebuild, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    // May be null when the plain fixture will do, as in the cache limit case. check is called
    // without such a test and must be set.
    std::function<void(Fixture&)> setup;
    std::function<void(Fixture&, const Ran&)> check;
  };
  const Case cases[] = {
      {"a second run skips every shard", {}, [](Fixture& f) { ASSERT_FALSE(RunCommand(f.args()).err); },
       [](Fixture&, const Ran& r) {
         ASSERT_FALSE(r.err) << r.err.message();
         // Shard 9 is skipped as well: its index holds no series, but it exists after the first
         // run.
         for (const char* s : {"1", "9", "10"}) EXPECT_TRUE(HasLine(r.log, "tsi1 index already exists, skipping", s));
         EXPECT_FALSE(HasLine(r.log, "Opening shard", "1"));
       }},
      {"an empty index directory is kept", {}, [](Fixture& f) { fs::create_directories(f.data + "/db/rp/10/index"); },
       [](Fixture& f, const Ran& r) {
         ASSERT_FALSE(r.err) << r.err.message();
         EXPECT_TRUE(HasLine(r.log, "tsi1 index already exists, skipping", "10"));
         // Existence decides the skip, not content: the directory must still be empty although
         // shard 10 has series to index.
         EXPECT_TRUE(fs::is_empty(f.data + "/db/rp/10/index"));
         EXPECT_TRUE(fs::exists(f.data + "/db/rp/1/index"));
       }},
      {"a leftover .index is removed",
       {},
       [](Fixture& f) {
         // The junk lies in a subdirectory so that the check can look for it under index/0 too. If
         // the old .index were reused instead of cleared, the final move would carry it there.
         fs::create_directories(f.data + "/db/rp/1/.index/0");
         std::ofstream(f.data + "/db/rp/1/.index/0/junk") << "x";
       },
       [](Fixture& f, const Ran& r) {
         ASSERT_FALSE(r.err) << r.err.message();
         EXPECT_FALSE(fs::exists(f.data + "/db/rp/1/.index"));
         EXPECT_FALSE(fs::exists(f.data + "/db/rp/1/index/0/junk"));
       }},
      {"an unreadable TSM file is skipped with a warning",
       {},
       [](Fixture& f) { std::ofstream(f.data + "/db/rp/1/000000003-000000001.tsm") << "not a tsm file"; },
       [](Fixture& f, const Ran& r) {
         ASSERT_FALSE(r.err) << r.err.message();
         bool warned = false;
         for (auto& l : ParseLogfmtLines(r.log)) {
           // All four conditions must hold on one line, so a warning about another file or one
           // without a reason does not count. The error text itself is left open.
           warned |= l["lvl"] == "warn" && l["msg"] == "Unable to read, skipping" &&
                     l["path"] == f.data + "/db/rp/1/000000003-000000001.tsm" && !l["error"].empty();
         }
         EXPECT_TRUE(warned) << r.log;
         // Skipping the bad file must not cost the shard its index, which is still built from the
         // other two files and the WAL.
         EXPECT_TRUE(fs::exists(f.data + "/db/rp/1/index"));
       }},
      {"an unopenable TSM file fails the shard", {"-concurrency", "1"},
       [](Fixture& f) { fs::create_directories(f.data + "/db/rp/9/x.tsm"); },
       [](Fixture& f, const Ran& r) {
         EXPECT_TRUE(r.err.Is(file::ErrNotRegular)) << r.err.message();
         // The failure comes after the temporary index was opened and before the move, so .index
         // stays behind and index never appears. A later run clears it, as the leftover case
         // shows.
         EXPECT_TRUE(fs::exists(f.data + "/db/rp/9/.index"));
         EXPECT_FALSE(fs::exists(f.data + "/db/rp/9/index"));
       }},
      {"WAL data above the cache limit fails", {"-max-cache-size", "10"}, nullptr,
       [](Fixture&, const Ran& r) {
         ASSERT_TRUE(r.err);
         // The text has the form "(size/limit)". Only the limit is fixed, by the 10 passed as a
         // flag; the size depends on how values are accounted for, so it is not compared.
         EXPECT_TRUE(r.err.message().starts_with("cache-max-memory-size exceeded: (")) << r.err.message();
         EXPECT_TRUE(r.err.message().ends_with("/10)")) << r.err.message();
       }},
      {"an index path whose status fails is no skip", {"-shard", "1"},
       [](Fixture& f) { fs::create_symlink("index", f.data + "/db/rp/1/index"); },
       [](Fixture& f, const Ran& r) {
         // The symlink names itself, so resolving it loops and the status call fails with
         // something other than "not found". That must surface as an error naming the path, and
         // not pass for an existing index.
         ASSERT_TRUE(r.err);
         EXPECT_NE(r.err.message().find(f.data + "/db/rp/1/index"), std::string::npos) << r.err.message();
         EXPECT_FALSE(HasLine(r.log, "tsi1 index already exists, skipping", "1"));
       }},
      {"an empty WAL directory is read", {"-shard", "9"},
       [](Fixture& f) { fs::create_directories(f.wal + "/db/rp/9"); },
       [](Fixture&, const Ran& r) {
         ASSERT_FALSE(r.err) << r.err.message();
         // The directory's presence is what selects the WAL stages, even with no segment inside.
         // Compare the log of shard 9 in the first test, where the directory is missing.
         EXPECT_TRUE(HasLine(r.log, "Building cache from wal files", "9"));
         EXPECT_TRUE(HasLine(r.log, "Iterating over cache", "9"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that indexes and leftovers of one case cannot reach the next.
    Fixture f;
    if (c.setup) c.setup(f);
    c.check(f, RunCommand(f.args(c.flags)));
  }
}

// ---- Killed rebuilds ---------------------------------------------------------

TEST(BuildTSICrash, KilledRebuildLeavesCompleteIndexesOrNone) {
  VORN_SKIP_KILLED_RUNS_UNDER_SANITIZERS();
  TempDir dir;
  // pristine is written once and never handed to the command. Every run works on a fresh copy in
  // work.
  const std::string pristine = dir.Join("pristine"), work = dir.Join("work");
  std::map<std::string, std::set<std::string>> want;
  // Each of the three shards gets 2000 series from a TSM file and 200 from the WAL, and the shard
  // tag keeps them distinct between shards. The volume gives a run some length for kills to fall
  // into.
  for (int s = 1; s <= 3; ++s) {
    std::vector<std::string> keys;
    std::vector<std::string> walKeys;
    for (int i = 0; i < 2000; ++i) {
      keys.push_back(fmt::format("cpu,host=h{:05d},shard={}#!~#v", i, s));
      // Doubled braces are fmt's escape for literal ones: i = 7 in shard 1 gives "cpu [{host
      // h00007} {shard 1}]", the form Series() produces.
      want[std::to_string(s)].insert(fmt::format("cpu [{{host h{:05d}}} {{shard {}}}]", i, s));
    }
    for (int i = 0; i < 200; ++i) {
      walKeys.push_back(fmt::format("mem,host=h{:05d},shard={}#!~#v", i, s));
      want[std::to_string(s)].insert(fmt::format("mem [{{host h{:05d}}} {{shard {}}}]", i, s));
    }
    WriteTSM(fmt::format("{}/data/db/rp/{}/000000001-000000001.tsm", pristine, s), keys);
    WriteWAL(fmt::format("{}/wal/db/rp/{}", pristine, s), walKeys);
  }
  const std::string yes = dir.Join("yes");
  std::ofstream(yes) << "y\n";
  // With two workers and three shards, a kill can find one index finished and another in progress.
  // Batches of 500 split the 2000 TSM keys of a shard over several calls.
  const std::vector<std::string> args = {"buildtsi", "-datadir", work + "/data", "-waldir", work + "/wal",
                                         "-concurrency", "2", "-batch-size", "500"};
  auto runToEnd = [&] {
    pid_t pid = cmdtest::Spawn(cmdtest::VornInspectPath(), args, yes);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFEXITED comes first because the exit status means something only if the process was not
    // ended by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  };
  const auto dataFiles = DataFiles(pristine);

  CopyTree(pristine, work);
  // The uninterrupted run is timed to give the scale for the kill moments below.
  const auto t0 = std::chrono::steady_clock::now();
  runToEnd();
  const auto span = std::chrono::steady_clock::now() - t0;

  // Each index is absent or holds its shard's series; the series file
  // resolves every key it holds.
  auto check = [&](bool complete) {
    // Holds at every stage: neither a killed run nor a finished one may touch the TSM files and
    // WAL segments.
    EXPECT_EQ(DataFiles(work), dataFiles);
    const std::string sfilePath = work + "/data/db/_series";
    // A kill can come before the series file is created, and then there is nothing more to check.
    if (!fs::exists(sfilePath)) return;
    tsdb::SeriesFile sfile(sfilePath);
    ASSERT_FALSE(sfile.Open());
    for (const auto& [s, series] : want) {
      const std::string index = fmt::format("{}/data/db/rp/{}/index", work, s);
      // After a kill an absent index is fine, but one that exists under its final name must be
      // whole. After a finished run no absence is excused.
      if (!complete && !fs::exists(index)) continue;
      EXPECT_EQ(IndexSeries(&sfile, index), series) << s;
    }
    std::string buf;
    for (int p = 0; p < 8; ++p) {
      for (const auto& e : DecodeSegment(fmt::format("{}/{:02x}/0000", sfilePath, p))) {
        models::Tags tags;
        for (const auto& [k, v] : e.tags) tags.push_back(models::Tag{models::Slice::Copy(k), models::Slice::Copy(v)});
        if (e.flag == 1) {
          // Looks the key up by name and tags and expects the ID stored in the segment, so what
          // the series file answers after a kill agrees with its own entries.
          EXPECT_EQ(sfile.SeriesID(e.name, tags, &buf), e.id) << testing::TextKey(e);
        }
      }
    }
    ASSERT_FALSE(sfile.Close());
  };
  // The reference run has to pass before kills are judged by the same check.
  check(true);

  // Count shards found in each state right after a kill, summed over all runs. They show that the
  // kills hit the stages this test is about.
  int sawPartial = 0, sawDone = 0;
  // Whether any shard holds an index being built (".index") or a finished one.
  auto holds = [&](const char* name) {
    for (int s = 1; s <= 3; ++s) {
      if (fs::exists(fmt::format("{}/data/db/rp/{}/{}", work, s, name))) return true;
    }
    return false;
  };
  // The order is fixed: the states are counted straight after the kill, because the rerun clears
  // .index and completes every index. Then the remains are checked, the work is finished, and the
  // result must be complete.
  auto killedRun = [&](const std::function<void()>& run) {
    CopyTree(pristine, work);
    run();
    for (int s = 1; s <= 3; ++s) {
      const std::string shard = fmt::format("{}/data/db/rp/{}", work, s);
      sawPartial += fs::exists(shard + "/.index");
      sawDone += fs::exists(shard + "/index");
    }
    check(false);
    runToEnd();
    check(true);
  };
  // Thirteen kills at 0 to 12 tenths of the measured time. If that was 500 ms they come at 0, 50,
  // up to 600 ms; the last two lie past the measured end, for runs that take longer.
  for (int step = 0; step <= 12; ++step) {
    SCOPED_TRACE(step);
    killedRun([&] { RunAndKill(cmdtest::VornInspectPath(), args, yes, span * step / 10); });
  }
  // On a loaded machine the kills at tenths of the measured run may all miss
  // a stage; then runs are killed as soon as it is seen.
  for (int attempt = 0; sawPartial == 0 && attempt < 20; ++attempt) {
    SCOPED_TRACE("once an index was being built");
    // Polls for the stage instead of trusting the clock. Up to 20 attempts are made, since .index
    // may be gone again by the time the kill lands.
    killedRun([&] { RunAndKillWhen(cmdtest::VornInspectPath(), args, yes, [&] { return holds(".index"); }); });
  }
  for (int attempt = 0; sawDone == 0 && attempt < 20; ++attempt) {
    SCOPED_TRACE("once an index was done");
    killedRun([&] { RunAndKillWhen(cmdtest::VornInspectPath(), args, yes, [&] { return holds("index"); }); });
  }
  // The kills fell while indexes were being built and after some were done.
  EXPECT_GT(sawPartial, 0);
  // Without these two expectations the test could pass with every kill falling before or after the
  // interesting stages.
  EXPECT_GT(sawDone, 0);
}

}  // namespace
}  // namespace vorn::buildtsi
