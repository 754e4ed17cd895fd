/*
 * Checks the file set by stacking files in a list, newest first, and comparing what the set
 * answers with values written by hand or with a small replay model. The fixture creates the series
 * in one series file, then its helpers write log and index files over them on disk and remember
 * each for closing. Those tests read through the set and turn the results into text, so a mismatch
 * prints both sides. The later tests use stub files that hold little more than an ID, a reference
 * count and a close error. They cover list replacement, which must leave the source set as it was,
 * and the wrappers, which must give back a retained set exactly once.
 */
#include "tsdb/index/tsi1/file_set.h"

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/index/tsi1/index_file_test_util.h"
#include "tsdb/series_test_util.h"
#include "vornql/parser.h"

namespace vorn::tsi1 {
namespace {

using testutil::BuildIndexFile;
using testutil::Model;
using tsdb::testutil::TempDir;
using tsdb::testutil::WriteFile;

// A failed read becomes text too, so a comparison shows the error's message instead of
// dereferencing a result that has no value. The iterator stays owned by r until the text is built.
std::string IDs(Result<tsdb::SeriesIDIteratorPtr> r) {
  if (!r) return "error: " + r.error().message();
  return testutil::IDs(r->get());
}

// A series file with `n` series cpu,host=(a|b),n=<i>, and log and index
// files made in one directory.
class FileSetTest : public ::testing::Test {
 protected:
  // Makes 24 distinct series: n differs in each, and host is "a" for an even index and "b" for an
  // odd one. The tests lean on this parity to know which series belong to which host.
  void SetUp() override {
    ASSERT_TRUE(sfile.Open().ok());
    std::vector<std::string_view> names;
    // Numbers is filled completely before the tags are built from it, so its strings no longer
    // move through growth once they are used.
    for (int i = 0; i < 24; ++i) {
      numbers.push_back(std::to_string(i));
      names.push_back("cpu");
    }
    for (int i = 0; i < 24; ++i) {
      tags.push_back(models::Tags{models::NewTag("host", i % 2 ? "b" : "a"), models::NewTag("n", numbers[size_t(i)])});
    }
    // names and tags are parallel lists: entry i of both describes series i.
    auto r = sfile.CreateSeriesListIfNotExists(names, tags);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // ids[i] is taken as the ID of tags[i], which is what lets tests name a series by its index.
    ids = *r;
  }
  void TearDown() override {
    // The files hold a pointer to sfile, so they are closed first. A test may have closed a log
    // file already; closing it again has to succeed as well.
    for (auto& f : opened) EXPECT_TRUE(f->Close().ok());
    EXPECT_TRUE(sfile.Close().ok());
  }

  // Writes the model out as an index file and opens it. The name is not free text for tests that
  // look at IDs or levels: L1-00000007.tsi is read as level 1, ID 7.
  std::shared_ptr<IndexFile> Index(const std::string& name, const Model& m) {
    WriteFile(dir.Join(name), BuildIndexFile(m));
    auto f = NewIndexFile(&sfile);
    f->SetPath(dir.Join(name));
    Error err = f->Open();
    // EXPECT and not ASSERT, since a function that returns a value cannot use the fatal form.
    EXPECT_TRUE(err.ok()) << err.message();
    opened.push_back(f);
    return f;
  }
  // A log file adding the series of the indexes `add` (into ids), then
  // removing those of `remove`.
  std::shared_ptr<LogFile> Log(const std::string& name, const std::vector<size_t>& add,
                               const std::vector<uint64_t>& remove) {
    auto f = std::make_shared<LogFile>(&sfile, dir.Join(name));
    f->SetNoSync(true);
    Error err = f->Open();
    EXPECT_TRUE(err.ok()) << err.message();
    // One "cpu" for each index in add, parallel to the tags gathered below.
    std::vector<std::string_view> names(add.size(), "cpu");
    std::vector<models::Tags> t;
    for (size_t i : add) t.push_back(tags[i]);
    auto held = tsdb::NewSeriesIDSet();
    EXPECT_TRUE(f->AddSeriesList(held.get(), names, t).has_value());
    // Removals come after the additions, so a series in both lists ends up removed. The replay
    // model in the random test applies them in the same order.
    for (uint64_t id : remove) EXPECT_TRUE(f->DeleteSeriesID(id).ok());
    opened.push_back(f);
    return f;
  }
  // The index of a series in ids.
  size_t IndexOf(uint64_t id) const { return size_t(std::find(ids.begin(), ids.end(), id) - ids.begin()); }
  std::string HostOf(uint64_t id) const { return IndexOf(id) % 2 ? "b" : "a"; }

  // Declared first because sfile's initializer joins a path to it; for the same reason it is
  // destroyed after sfile and the files.
  TempDir dir;
  tsdb::SeriesFile sfile{dir.Join("_series")};
  std::vector<std::string> numbers;
  std::vector<models::Tags> tags;
  std::vector<uint64_t> ids;
  // Keeps the opened files alive and lists them for TearDown. A test that opens a file without the
  // helpers adds it here itself.
  std::vector<std::shared_ptr<File>> opened;
};

// With no files the answers come in two shapes: most iterators are null, while the series of a tag
// value are an iterator over nothing. Callers must check the first kind before use.
TEST_F(FileSetTest, EmptySet) {
  FileSet fs(nullptr, &sfile, {});
  EXPECT_EQ(fs.MeasurementIterator(), nullptr);
  EXPECT_EQ(fs.TagKeyIterator("cpu"), nullptr);
  EXPECT_EQ(fs.TagValueIterator("cpu", "host"), nullptr);
  // The call succeeds and holds a null iterator, so both the result and the pointer need a check.
  auto m = fs.MeasurementSeriesIDIterator("cpu");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, nullptr);
  EXPECT_EQ(IDs(fs.TagValueSeriesIDIterator("cpu", "host", "a")), "[]");
  EXPECT_EQ(fs.Measurement("cpu"), nullptr);
  EXPECT_FALSE(fs.HasTagKey("cpu", "host"));
  EXPECT_FALSE(fs.HasTagValue("cpu", "host", "a"));
  EXPECT_EQ(fs.MaxID(), 0);
  EXPECT_EQ(fs.Size(), 0);
  EXPECT_EQ(fs.SeriesFile(), &sfile);
  auto ms = fs.MeasurementsSketches();
  auto ss = fs.SeriesSketches();
  ASSERT_TRUE(ms.has_value() && ss.has_value());
  EXPECT_EQ(ms->sketch->Count() + ms->tombstone->Count() + ss->sketch->Count() + ss->tombstone->Count(), 0u);
  EXPECT_TRUE(fs.Close().ok());
}

// The index file holds cpu and mem as live; the log file in front of it deletes mem, the key
// region and the value host=a. Lookups must follow the log file, although the index file still has
// the entries.
TEST_F(FileSetTest, TheNewestFileDecides) {
  Model older;
  older.measurements["cpu"].ids = {ids[0]};
  older.measurements["cpu"].keys["host"].values["a"] = {false, {ids[0]}};
  older.measurements["cpu"].keys["region"].values["west"] = {false, {ids[0]}};
  older.measurements["mem"].ids = {ids[2]};
  auto idx = Index("L1-00000001.tsi", older);
  auto log = std::make_shared<LogFile>(&sfile, dir.Join("L0-00000002.tsl"));
  log->SetNoSync(true);
  ASSERT_TRUE(log->Open().ok());
  opened.push_back(log);
  ASSERT_TRUE(log->DeleteMeasurement("mem").ok());
  ASSERT_TRUE(log->DeleteTagKey("cpu", "region").ok());
  ASSERT_TRUE(log->DeleteTagValue("cpu", "host", "a").ok());

  std::vector<CompactionLevel> levels = DefaultCompactionLevels();
  auto fs = NewFileSet(&levels, &sfile, Files{log, idx});
  EXPECT_EQ(fs->Measurement("mem"), nullptr);
  // Deleting a key and a value under cpu does not delete cpu itself.
  ASSERT_NE(fs->Measurement("cpu"), nullptr);
  EXPECT_FALSE(fs->HasTagKey("cpu", "region"));
  EXPECT_FALSE(fs->HasTagValue("cpu", "host", "a"));
  // The key host stays although its only value in these files, a, is deleted.
  EXPECT_TRUE(fs->HasTagKey("cpu", "host"));
  std::vector<std::string> names;
  auto itr = fs->MeasurementIterator();
  while (const MeasurementElem* e = itr->Next()) names.push_back(std::string(e->Name()) + (e->Deleted() ? "!" : ""));
  // Iteration differs from lookup: mem is still yielded, with its deleted mark, where Measurement
  // gives null. A reader of the iterator must test Deleted itself.
  EXPECT_EQ(names, (std::vector<std::string>{"cpu", "mem!"}));
  EXPECT_EQ(fs->MaxID(), 2);
  EXPECT_EQ(fs->Size(), log->Size() + idx->Size());
  EXPECT_GT(fs->bytes(), int64_t(sizeof(FileSet) + 8 * sizeof(CompactionLevel)));
  ASSERT_EQ(fs->LogFiles().size(), 1u);
  EXPECT_EQ(fs->LogFiles()[0], log);
  // The log file, ID 2, counts for MaxID but is not among the index files.
  EXPECT_EQ(fs->IndexFiles().IDs(), (std::vector<int64_t>{1}));
  auto values = fs->TagValueIterator("cpu", "host");
  ASSERT_NE(values, nullptr);
  const TagValueElem* a = values->Next();
  ASSERT_NE(a, nullptr);
  // Here too the deleted value is yielded with its mark and not skipped.
  EXPECT_TRUE(a->Deleted());
}

// A file that holds the measurement marked deleted hides every key and
// value that it and older files hold under it, also keys that an earlier
// merge carried in under the tombstone; what newer files hold shows.
TEST_F(FileSetTest, AMeasurementTombstoneHidesItsFileAndOlderOnes) {
  Model older;
  older.measurements["cpu"].ids = {ids[0]};
  older.measurements["cpu"].keys["host"].values["a"] = {false, {ids[0]}};
  older.measurements["cpu"].keys["region"].values["west"] = {false, {ids[0]}};
  Model dropped;
  dropped.measurements["cpu"].deleted = true;
  // Neither the key nor the value is marked deleted, so only the mark on cpu can hide them.
  dropped.measurements["cpu"].keys["host"].values["a"] = {false, {}};
  auto oldest = Index("L1-00000001.tsi", older);
  // This file has a higher level than the older one, yet it stands in front of it: the place in
  // the list decides, not the level.
  auto drop = Index("L2-00000002.tsi", dropped);
  auto log = Log("L0-00000003.tsl", {1}, {});  // cpu,host=b,n=1 written again

  auto keys = [](const FileSet& fs) {
    std::vector<std::string> out;
    // The iterator may be null when no file offers one; the loop then ends at once and the list
    // stays empty.
    auto itr = fs.TagKeyIterator("cpu");
    while (const TagKeyElem* k = itr ? itr->Next() : nullptr) out.emplace_back(k->Key());
    return out;
  };
  auto values = [](const FileSet& fs) {
    std::vector<std::string> out;
    auto itr = fs.TagValueIterator("cpu", "host");
    while (const TagValueElem* v = itr ? itr->Next() : nullptr) out.emplace_back(v->Value());
    return out;
  };
  std::vector<CompactionLevel> levels = DefaultCompactionLevels();
  auto gone = NewFileSet(&levels, &sfile, Files{drop, oldest});
  EXPECT_EQ(keys(*gone), std::vector<std::string>{});
  EXPECT_EQ(values(*gone), std::vector<std::string>{});
  EXPECT_FALSE(gone->HasTagKey("cpu", "host"));
  EXPECT_FALSE(gone->HasTagValue("cpu", "host", "a"));
  // With no expression the result is an empty set, which is not the same as none.
  EXPECT_EQ(*gone->MeasurementTagKeysByExpr("cpu", nullptr), StringSet{});

  // The log file in front brings back only what it wrote itself, the keys host and n and the value
  // b. The key region and the value a lie at or behind the tombstone and stay hidden.
  auto back = NewFileSet(&levels, &sfile, Files{log, drop, oldest});
  EXPECT_EQ(keys(*back), (std::vector<std::string>{"host", "n"}));
  EXPECT_EQ(values(*back), std::vector<std::string>{"b"});
  EXPECT_TRUE(back->HasTagKey("cpu", "host"));
  EXPECT_FALSE(back->HasTagKey("cpu", "region"));
  EXPECT_TRUE(back->HasTagValue("cpu", "host", "b"));
  EXPECT_FALSE(back->HasTagValue("cpu", "host", "a"));
  EXPECT_EQ(*back->MeasurementTagKeysByExpr("cpu", nullptr), (StringSet{"host", "n"}));

  // Without the drop the older file answers.
  auto before = NewFileSet(&levels, &sfile, Files{oldest});
  EXPECT_EQ(keys(*before), (std::vector<std::string>{"host", "region"}));
  EXPECT_TRUE(before->HasTagValue("cpu", "host", "a"));
}

// The three series reads against a model that replays each file's
// additions and then its tombstones, from the oldest file to the newest.
TEST_F(FileSetTest, SeriesReadsMaskTombstonesFileByFile) {
  // A fixed seed gives the same files on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    // The count runs from 1 to 6 and starts over, so 30 rounds give five of each size.
    const int nfiles = 1 + round % 6;
    Files files;  // oldest first while building
    std::set<uint64_t> all, byHost[2];
    for (int i = 0; i < nfiles; ++i) {
      std::vector<size_t> add;
      std::vector<uint64_t> remove;
      // The two draws are independent: about a third of the series are added and a fifth removed.
      // A file may thus remove a series it adds itself, or one that no older file lists.
      for (size_t s = 0; s < ids.size(); ++s) {
        if (rng() % 3 == 0) add.push_back(s);
        if (rng() % 5 == 0) remove.push_back(ids[s]);
      }
      // Round and position keep the names apart, since files of earlier rounds stay open in the
      // same directory until TearDown.
      const std::string name = fmt::format("{}-{}", round, i);
      // Log and index files are mixed at random, so tombstones of one kind also have to mask
      // series listed by the other.
      if (rng() % 2) {
        files.push_back(Log("L0-" + name + ".tsl", add, remove));
      } else {
        Model m;
        auto& cpu = m.measurements["cpu"];
        for (size_t s : add) {
          cpu.ids.push_back(ids[s]);
          cpu.keys["host"].values[s % 2 ? "b" : "a"].ids.push_back(ids[s]);
          m.series.push_back(ids[s]);
        }
        // May name series that this file lists too; they must be masked as well.
        m.tombstones = remove;
        files.push_back(Index("L1-" + name + ".tsi", m));
      }
      // The model adds first and removes second. With ids[4] both added and removed in file 0,
      // then added again in file 1, it ends up live; in the reverse order file 0 alone would leave
      // it live.
      for (size_t s : add) {
        all.insert(ids[s]);
        byHost[s % 2].insert(ids[s]);
      }
      // Erasing an ID that is not there does nothing, so both hosts are cleared without looking at
      // the index.
      for (uint64_t id : remove) {
        all.erase(id);
        byHost[0].erase(id);
        byHost[1].erase(id);
      }
    }
    // The files were made oldest first, but the set expects the newest in front.
    std::reverse(files.begin(), files.end());
    FileSet fs(nullptr, &sfile, files);
    // std::set walks the IDs in ascending order, the order expected of the iterators.
    auto list = [](const std::set<uint64_t>& s) {
      std::string out = "[";
      for (uint64_t id : s) out += (out.size() > 1 ? "," : "") + std::to_string(id);
      return out + "]";
    };
    SCOPED_TRACE(round);
    EXPECT_EQ(IDs(fs.MeasurementSeriesIDIterator("cpu")), list(all));
    EXPECT_EQ(IDs(fs.TagValueSeriesIDIterator("cpu", "host", "a")), list(byHost[0]));
    EXPECT_EQ(IDs(fs.TagValueSeriesIDIterator("cpu", "host", "b")), list(byHost[1]));
    // Every series has host a or b, so the key's series are the union of the two values' series.
    std::set<uint64_t> keyed = byHost[0];
    keyed.insert(byHost[1].begin(), byHost[1].end());
    EXPECT_EQ(IDs(fs.TagKeySeriesIDIterator("cpu", "host")), list(keyed));
  }
}

// The set keeps its files' tombstones from its first series read on: an
// index file's and a read-only log file's do not change, while a writable
// log file's later deletions still mask the series of older files.
TEST_F(FileSetTest, TombstonesOfAWritableLogStayLive) {
  Model m;
  auto& cpu = m.measurements["cpu"];
  for (size_t s = 0; s < 6; ++s) {
    cpu.ids.push_back(ids[s]);
    cpu.keys["host"].values[s % 2 ? "b" : "a"].ids.push_back(ids[s]);
    m.series.push_back(ids[s]);
  }
  // The index file masks one of its own series; the read-only log file masks ids[2] in the file
  // behind it.
  m.tombstones = {ids[4]};
  auto older = Index("L1-00000001.tsi", m);
  auto log = Log("L0-00000003.tsl", {}, {ids[2]});
  // Closed so that the same path can be opened again read-only. The first object stays in opened
  // and is closed once more by TearDown.
  ASSERT_TRUE(log->Close().ok());
  auto readOnly = std::make_shared<LogFile>(&sfile, log->Path());
  ASSERT_TRUE(readOnly->OpenReadOnly().ok());
  opened.push_back(readOnly);
  auto writable = Log("L0-00000004.tsl", {}, {});
  FileSet fs(nullptr, &sfile, {writable, readOnly, older});
  // Host a starts with ids 0, 2 and 4; the index file's tombstone takes 4 and the read-only log's
  // takes 2. This read also comes before the writable log file has any deletion.
  EXPECT_EQ(IDs(fs.TagValueSeriesIDIterator("cpu", "host", "a")), fmt::format("[{}]", ids[0]));
  // Deleted after the set has already been read: a copy of the empty tombstone set taken by that
  // first read would still show ids[0].
  ASSERT_TRUE(writable->DeleteSeriesID(ids[0]).ok());
  EXPECT_EQ(IDs(fs.TagValueSeriesIDIterator("cpu", "host", "a")), "[]");
  // The odd indexes, all of host b, are untouched. A std::set puts their IDs in ascending order
  // for the text.
  std::set<uint64_t> left = {ids[1], ids[3], ids[5]};
  EXPECT_EQ(IDs(fs.MeasurementSeriesIDIterator("cpu")), fmt::format("[{}]", fmt::join(left, ",")));
}

TEST_F(FileSetTest, TagKeysByExpr) {
  Model m;
  m.measurements["cpu"].keys["host"].values["a"] = {false, {ids[0]}};
  m.measurements["cpu"].keys["region"].values["west"] = {false, {ids[0]}};
  m.measurements["cpu"].keys["zone"].deleted = true;
  FileSet fs(nullptr, &sfile, Files{Index("L1-00000001.tsi", m)});
  // Keeps three outcomes apart as text: "none" when the expression says nothing about _tagKey, an
  // empty string when no key passes, and otherwise the keys in set order, each followed by a
  // space.
  auto keys = [&](std::string_view cond) -> std::string {
    vornql::ExprPtr expr;
    // An empty condition leaves expr null, which stands for no expression.
    if (!cond.empty()) {
      auto e = vornql::ParseExpr(cond);
      if (!e) return "parse: " + e.error().message();
      expr = *e;
    }
    auto r = fs.MeasurementTagKeysByExpr("cpu", expr);
    if (!r) return "error: " + r.error().message();
    if (!*r) return "none";
    std::string s;
    for (const std::string& k : **r) s += k + " ";
    return s;
  };
  struct {
    // A side that says nothing about _tagKey drops out of an AND: with region = 'x' the other side
    // alone decides and gives host. The pattern /o/ also fits zone, yet zone never shows because
    // it is deleted.
    std::string cond, want;
  } cases[] = {
      // zone is deleted: it passes no condition.
      {"", "host region "},
      {"_tagKey = 'x'", ""},
      {"_tagKey = 'host'", "host "},
      {"_tagKey = 'zone'", ""},
      {"_tagKey != 'host'", "region "},
      {"_tagKey =~ /o/", "host region "},
      {"_tagKey !~ /^h/", "region "},
      {"region = 'x'", "none"},
      {"_tagKey = 'host' AND region = 'x'", "host "},
      {"(_tagKey = 'host' OR _tagKey = 'zone')", "host "},
      {"_tagKey =~ /o/ AND _tagKey != 'zone'", "host region "},
      {"_tagKey > 'x'", "error: invalid operator"},
      {"_tagKey = 1", "error: right side of '=' must be a tag value string"},
      {"'x' = _tagKey", "error: left side of '=' must be a tag key"},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(c.cond), c.want) << c.cond;
  // Another kind of node fails naming its type.
  // The parser refuses a string after =~: build the node by hand.
  auto strRight = std::make_shared<vornql::BinaryExpr>(vornql::Token::EQREGEX,
                                                       std::make_shared<vornql::VarRef>("_tagKey"),
                                                       std::make_shared<vornql::StringLiteral>("x"));
  auto bad = fs.MeasurementTagKeysByExpr("cpu", strRight);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "right side of '=~' must be a regular expression");
  auto r = fs.MeasurementTagKeysByExpr("cpu", *vornql::ParseExpr("1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("IntegerLiteral"), std::string::npos) << r.error().message();
  EXPECT_EQ(keys("_tagKey = 'x'").size(), 0u);
}

TEST_F(FileSetTest, LevelRunsAndReplacement) {
  auto log = Log("L0-00000009.tsl", {}, {});
  auto f7 = Index("L1-00000007.tsi", Model{});
  auto f6 = Index("L2-00000006.tsi", Model{});
  auto f5 = Index("L1-00000005.tsi", Model{});
  auto f4 = Index("L1-00000004.tsi", Model{});
  auto f3 = Index("L2-00000003.tsi", Model{});
  // From the old end, f3 is level 2 and passed over, f4 and f5 are collected, and the log file
  // ends the run.
  EXPECT_EQ(FileSet(nullptr, &sfile, {log, f5, f4, f3}).LastContiguousIndexFilesByLevel(1).IDs(),
            (std::vector<int64_t>{5, 4}));
  // f5 is collected and f6, of level 2, ends the run, so f7 is not reached although it is level 1.
  EXPECT_EQ(FileSet(nullptr, &sfile, {f7, f6, f5}).LastContiguousIndexFilesByLevel(1).IDs(),
            (std::vector<int64_t>{5}));
  // A lower level at the old end ends the walk at once.
  EXPECT_TRUE(FileSet(nullptr, &sfile, {f7, f6, f5}).LastContiguousIndexFilesByLevel(2).empty());
  // The log file in the set makes no difference: level 0 has no index files to give.
  EXPECT_TRUE(FileSet(nullptr, &sfile, {log, f5}).LastContiguousIndexFilesByLevel(0).empty());

}

// Counts references and closes; answers nothing.
class CountingFile final : public File {
 public:
  explicit CountingFile(int64_t id = 1) : id_(id) {}
  // Gives the stored error and leaves refs alone, so closing and releasing can be checked apart.
  Error Close() override { return closeErr; }
  int64_t ID() const override { return id_; }
  int Level() const override { return 0; }
  std::string Path() const override { return ""; }
  void Retain() override { ++refs; }
  void Release() override { --refs; }
  int64_t Size() const override { return 0; }
  int64_t bytes() const override { return 0; }
  std::unique_ptr<MeasurementElem> Measurement(std::string_view) const override { return nullptr; }
  bool MeasurementHasSeries(const tsdb::SeriesIDSet&, std::string_view) const override { return false; }
  std::unique_ptr<tsi1::MeasurementIterator> MeasurementIterator() const override { return nullptr; }
  tsdb::SeriesIDIteratorPtr MeasurementSeriesIDIterator(std::string_view) const override { return nullptr; }
  Result<Sketches> MeasurementsSketches() const override { return Sketches{NewSketch(), NewSketch()}; }
  std::unique_ptr<TagKeyElem> TagKey(std::string_view, std::string_view) const override { return nullptr; }
  std::unique_ptr<tsi1::TagKeyIterator> TagKeyIterator(std::string_view) const override { return nullptr; }
  Result<tsdb::SeriesIDIteratorPtr> TagKeySeriesIDIterator(std::string_view, std::string_view) const override {
    return tsdb::SeriesIDIteratorPtr();
  }
  std::unique_ptr<TagValueElem> TagValue(std::string_view, std::string_view, std::string_view) const override {
    return nullptr;
  }
  std::unique_ptr<tsi1::TagValueIterator> TagValueIterator(std::string_view, std::string_view) const override {
    return nullptr;
  }
  Result<std::shared_ptr<tsdb::SeriesIDSet>> TagValueSeriesIDSet(std::string_view, std::string_view,
                                                                 std::string_view) const override {
    return std::shared_ptr<tsdb::SeriesIDSet>();
  }
  Result<std::shared_ptr<tsdb::SeriesIDSet>> SeriesIDSet() const override { return tsdb::NewSeriesIDSet(); }
  Result<std::shared_ptr<tsdb::SeriesIDSet>> TombstoneSeriesIDSet() const override { return tsdb::NewSeriesIDSet(); }
  Result<Sketches> SeriesSketches() const override { return Sketches{NewSketch(), NewSketch()}; }

  // Starts at 0, so it shows just the retains not yet matched by a release. Atomic because one
  // test releases from several threads.
  std::atomic<int> refs{0};
  // A success until a test sets it.
  Error closeErr;

 private:
  int64_t id_;
};

// Counts its closes.
class CountingIterator final : public tsdb::SeriesIDIterator {
 public:
  // The counter belongs to the test, so it can still be read after the iterator is gone.
  explicit CountingIterator(std::atomic<int>* closes) : closes_(closes) {}
  Result<tsdb::SeriesIDElem> Next() override { return tsdb::SeriesIDElem{}; }
  Error Close() override {
    ++*closes_;
    return Error();
  }

 private:
  std::atomic<int>* closes_;
};

// Files are compared by identity, so the stubs' IDs serve only to make the lists readable. Each
// call starts again from the list 7, 6, 5, 4.
TEST(FileSetReplace, RunsOfTheList) {
  std::shared_ptr<File> f7 = std::make_shared<CountingFile>(7), f6 = std::make_shared<CountingFile>(6),
                        f5 = std::make_shared<CountingFile>(5), f4 = std::make_shared<CountingFile>(4),
                        f3 = std::make_shared<CountingFile>(3), n = std::make_shared<CountingFile>(10);
  // Never opened: only its place in the new list is checked, so it needs no series file.
  auto log = std::make_shared<LogFile>(nullptr, "L0-00000009.tsl");
  FileSet fs(nullptr, nullptr, {f7, f6, f5, f4});
  EXPECT_EQ(fs.MustReplace({f6, f5}, n)->Files().IDs(), (std::vector<int64_t>{7, 10, 4}));
  // The replacement went into a new set; readers of the old one still see its four files.
  EXPECT_EQ(fs.Files().IDs(), (std::vector<int64_t>{7, 6, 5, 4}));
  EXPECT_EQ(fs.MustReplace({f4}, n)->Files().IDs(), (std::vector<int64_t>{7, 6, 5, 10}));
  auto prepended = fs.PrependLogFile(log);
  EXPECT_EQ(prepended->Files().size(), 5u);
  EXPECT_EQ(prepended->Files()[0], log);
  EXPECT_EQ(fs.Files().size(), 4u);

  // The two files are neighbours but given oldest first, which does not count as a run. The
  // brackets are escaped because the text is matched as a regular expression.
  EXPECT_DEATH(fs.MustReplace({f5, f6}, n),
               "cannot replace non-contiguous files: subset=\\[5 6\\], fileset=\\[7 6 5 4\\]");
  // The run starts at the last file and would go on past the end of the list.
  EXPECT_DEATH(fs.MustReplace({f4, f3}, n), "cannot replace non-contiguous files");
  EXPECT_DEATH(fs.MustReplace({}, n), "assert failed: cannot replace empty files");
  // f3 is not in the list at all, which is reported apart from a broken run.
  EXPECT_DEATH(fs.MustReplace({f3}, n), "first replacement file not found");
}

TEST(FileSetWrappers, ReleaseOnceCloseEveryTime) {
  auto f = std::make_shared<CountingFile>();
  auto fs = NewFileSet(nullptr, nullptr, Files{f});
  // The wrapper takes over this reference and adds none of its own, so the caller retains before
  // handing the set on. The count is therefore 1 once the wrapper exists.
  fs->Retain();
  std::atomic<int> closes{0};
  auto itr = newFileSetSeriesIDIterator(fs, std::make_unique<CountingIterator>(&closes));
  EXPECT_EQ(f->refs, 1);
  EXPECT_TRUE(itr->Close().ok());
  // The second Close reaches the wrapped iterator again but must not release again, or refs would
  // fall to -1.
  EXPECT_TRUE(itr->Close().ok());
  EXPECT_EQ(f->refs, 0);
  EXPECT_EQ(closes, 2);

  // A set iterator stays one; no iterator releases the set.
  fs->Retain();
  auto set = newFileSetSeriesIDIterator(fs, tsdb::NewSeriesIDSetIterator(tsdb::NewSeriesIDSet({4})));
  // A plain wrapper would hide the set from readers that look for one by this cast.
  auto* si = dynamic_cast<tsdb::SeriesIDSetIterator*>(set.get());
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(si->SeriesIDSet()->String(), "{4}");
  set.reset();  // dropped without Close: released all the same
  EXPECT_EQ(f->refs, 0);
  fs->Retain();
  // With nothing to wrap there is no later Close, so the reference has to be given back within the
  // call.
  EXPECT_EQ(newFileSetSeriesIDIterator(fs, nullptr), nullptr);
  EXPECT_EQ(f->refs, 0);

  fs->Retain();
  auto names = newFileSetTagKeyIterator(fs, tsdb::NewTagKeySliceIterator({"host"}));
  EXPECT_EQ(names->Next().value().value_or(""), "host");
  EXPECT_TRUE(names->Close().ok());
  EXPECT_EQ(f->refs, 0);

  // Close reports the first failure after closing every file.
  auto g = std::make_shared<CountingFile>();
  f->closeErr = NewError("first");
  g->closeErr = NewError("second");
  // Both files fail with different errors; the one from the front of the list is returned.
  EXPECT_EQ(NewFileSet(nullptr, nullptr, Files{f, g})->Close(), f->closeErr);
}

// Four threads close one iterator that holds a single reference. If two of them both released it,
// refs would end below 0.
TEST(FileSetWrappers, ConcurrentClosesReleaseOnce) {
  auto f = std::make_shared<CountingFile>();
  auto fs = NewFileSet(nullptr, nullptr, Files{f});
  for (int round = 0; round < 20; ++round) {
    fs->Retain();
    std::atomic<int> closes{0};
    auto itr = newFileSetMeasurementIterator(fs, tsdb::NewMeasurementSliceIterator({"cpu"}));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(itr->Close().ok()); });
    // All closes must be over before refs is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(f->refs, 0);
  }
}

}  // namespace
}  // namespace vorn::tsi1
