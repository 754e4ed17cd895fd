#include "tsdb/index/tsi1/index_files.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/points.h"
#include "tsdb/index/tsi1/file_set.h"
#include "tsdb/index/tsi1/index_file_test_util.h"
#include "tsdb/series_file.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsi1 {
namespace {

using testutil::BuildIndexFile;
using testutil::DumpFile;
using testutil::Model;
using tsdb::testutil::ReadFile;
using tsdb::testutil::TempDir;
using tsdb::testutil::WriteFile;

// A series file with a few series, and index files written from models
// into the same directory.
class Merge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sfile.Open().ok());
    std::vector<std::string_view> names = {"cpu", "cpu", "mem", "cpu", "cpu"};
    std::vector<models::Tags> tags = {{models::NewTag("host", "a")}, {models::NewTag("host", "b")}, {},
                                      {models::NewTag("host", "c")}, {models::NewTag("host", "d")}};
    auto ids = sfile.CreateSeriesListIfNotExists(names, tags);
    ASSERT_TRUE(ids.has_value()) << ids.error().message();
    a1 = (*ids)[0], a2 = (*ids)[1], m1 = (*ids)[2], s3 = (*ids)[3], s4 = (*ids)[4];
  }
  void TearDown() override {
    for (auto& f : opened) EXPECT_TRUE(f->Close().ok());
    EXPECT_TRUE(sfile.Close().ok());
  }

  std::shared_ptr<IndexFile> Open(const std::string& name, const std::string& bytes) {
    WriteFile(dir.Join(name), bytes);
    auto f = NewIndexFile(&sfile);
    f->SetPath(dir.Join(name));
    Error err = f->Open();
    EXPECT_TRUE(err.ok()) << err.message();
    opened.push_back(f);
    return f;
  }

  // Merges files into a new file L2-<id>.tsi and opens it.
  std::shared_ptr<IndexFile> MergeToFile(const IndexFiles& files, const std::string& name, std::string* bytes) {
    auto sink = bufio::FileSink::Create(dir.Join(name));
    EXPECT_TRUE(sink.has_value());
    int64_t n = -1;
    Error err = files.CompactTo(sink->get(), &sfile, 0, 0, nullptr, &n);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE((*sink)->Close().ok());
    *bytes = ReadFile(dir.Join(name));
    EXPECT_EQ(n, int64_t(bytes->size()));
    auto f = NewIndexFile(&sfile);
    f->SetPath(dir.Join(name));
    err = f->Open();
    EXPECT_TRUE(err.ok()) << err.message();
    opened.push_back(f);
    return f;
  }

  // The older file of the merge.
  Model Older() const {
    Model m;
    auto& cpu = m.measurements["cpu"];
    cpu.ids = {a1, a2, s3};
    cpu.keys["host"].values["a"] = {false, {a1}};
    cpu.keys["host"].values["b"] = {false, {a2}};
    cpu.keys["region"].values["west"] = {false, {a1}};
    m.measurements["mem"].ids = {m1};
    m.series = {a1, a2, m1, s3};
    m.tombstones = {s4};
    return m;
  }
  // The newer file: deletes the value host=a, the key region and the
  // measurement mem; adds disk.
  Model Newer() const {
    Model m;
    auto& cpu = m.measurements["cpu"];
    cpu.ids = {s4, 1000};
    cpu.keys["host"].values["a"] = {true, {s4}};
    cpu.keys["host"].values["c"] = {false, {1000}};
    cpu.keys["region"].deleted = true;
    cpu.keys["region"].values["east"] = {false, {s4}};
    m.measurements["mem"].deleted = true;
    m.measurements["disk"].ids = {};
    m.series = {s4, 1000};
    m.tombstones = {s3, 1000};
    return m;
  }

  TempDir dir;
  tsdb::SeriesFile sfile{dir.Join("_series")};
  std::vector<std::shared_ptr<IndexFile>> opened;
  uint64_t a1 = 0, a2 = 0, m1 = 0, s3 = 0, s4 = 0;
};

// The IDs ascending, comma-separated.
std::string Join(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s;
}

TEST_F(Merge, UnionOfEntriesNewestFlagsAndSeriesSets) {
  IndexFiles files{Open("L1-00000002.tsi", BuildIndexFile(Newer())), Open("L1-00000001.tsi", BuildIndexFile(Older()))};
  EXPECT_EQ(files.IDs(), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(files.Files().IDs(), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(files.MeasurementNames(), (std::vector<std::string>{"cpu", "disk", "mem"}));

  std::string bytes;
  auto f = MergeToFile(files, "L2-00000003.tsi", &bytes);
  EXPECT_EQ(f->Level(), 2);
  EXPECT_EQ(DumpFile(*f),
            fmt::format("measurement cpu lookup=live series=[{}] has-held=true\n"
                        "  key host lookup=live series=[{}]\n"
                        "    value a deleted lookup=deleted own=a series={{{}}}\n"
                        "    value b lookup=live own=b series={{{}}}\n"
                        "    value c lookup=live own=c series={{1000}}\n"
                        "  key region deleted lookup=deleted series=[{}]\n"
                        "    value east lookup=live own=east series={{{}}}\n"
                        "measurement disk lookup=live series=[] has-held=false\n"
                        "measurement mem deleted lookup=deleted series=[{}] has-held=true\n"
                        "series {{{}}}\n"
                        "tombstones {{{}}}\n"
                        "measurement sketches 2 1\n"
                        "series sketches 4 1\n",
                        Join({a1, a2, s3, s4, 1000}), Join({a1, a2, s4, 1000}), Join({a1, s4}), a2, s4, s4, m1,
                        Join({a1, a2, m1, s4, 1000}), s3));

  // The layout, read independently; the sketches hold the text keys of
  // the series the series file knows (1000 it does not).
  const auto walked = testutil::WalkIndexFile(bytes);
  EXPECT_EQ(walked.series.size(), 5u);
  // Keys are added in ID order.
  std::map<uint64_t, std::string> keys = {{a1, "cpu,host=a"}, {a2, "cpu,host=b"}, {m1, "mem"}, {s4, "cpu,host=d"}};
  auto want = NewSketch();
  for (const auto& [id, k] : keys) want->Add(k);
  EXPECT_EQ(walked.sketch, want->MarshalBinary().value());
  auto wantT = NewSketch();
  wantT->Add("cpu,host=c");
  EXPECT_EQ(walked.tSketch, wantT->MarshalBinary().value());
}

TEST_F(Merge, SeriesSetsFollowTheNewestFileThatMentionsASeries) {
  // Added in the older and deleted in the newer file: T only. Deleted in
  // the older and added in the newer: S only. Added and deleted in the
  // newer: S only. The oldest file's sets are taken as they are.
  Model older, newer, newest;
  older.series = {1, 2, 7};
  older.tombstones = {3, 7};
  newer.series = {3, 4};
  newer.tombstones = {1, 4};
  newest.series = {5};
  newest.tombstones = {5, 6};
  IndexFiles files{Open("L1-00000003.tsi", BuildIndexFile(newest)), Open("L1-00000002.tsi", BuildIndexFile(newer)),
                   Open("L1-00000001.tsi", BuildIndexFile(older))};
  std::string bytes;
  auto f = MergeToFile(files, "L2-00000004.tsi", &bytes);
  EXPECT_EQ(f->SeriesIDSet().value()->String(), "{2,3,4,5,7}");
  EXPECT_EQ(f->TombstoneSeriesIDSet().value()->String(), "{1,6,7}");
}

TEST_F(Merge, EmptyListWritesAValidFile) {
  std::string bytes;
  auto f = MergeToFile(IndexFiles{}, "L2-00000001.tsi", &bytes);
  EXPECT_EQ(DumpFile(*f), "series {}\ntombstones {}\nmeasurement sketches 0 0\nseries sketches 0 0\n");
  const auto walked = testutil::WalkIndexFile(bytes);
  EXPECT_TRUE(walked.mblk.measurements.empty());
  EXPECT_EQ(bytes, BuildIndexFile(Model{}));
}

TEST_F(Merge, ReadsAcrossFiles) {
  IndexFiles files{Open("L1-00000002.tsi", BuildIndexFile(Newer())), Open("L1-00000001.tsi", BuildIndexFile(Older()))};
  EXPECT_EQ(IndexFiles{}.MeasurementIterator(), nullptr);
  auto none = files.TagKeyIterator("gpu");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  auto a = files.TagValueSeriesIDSet("cpu", "host", "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->String(), "{" + Join({a1, s4}) + "}");
  auto absent = files.TagValueSeriesIDSet("cpu", "host", "z");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ((*absent)->Cardinality(), 0u);
  auto cpu = files.MeasurementSeriesIDIterator("cpu");
  EXPECT_EQ(testutil::IDs(cpu.get()), "[" + Join({a1, a2, s3, s4, 1000}) + "]");

  files.Retain();
  files.Release();

  auto st = files.Stat();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Size, files[0]->Size() + files[1]->Size());
  EXPECT_EQ(st->MaxSize, std::max(files[0]->Size(), files[1]->Size()));
  EXPECT_GT(st->ModTime, 0);
  // A file removed meanwhile is skipped.
  std::filesystem::remove(files[0]->Path());
  st = files.Stat();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Size, files[1]->Size());
}

// The lines of a dump that tell of one measurement.
std::string DumpOf(const std::string& dump, std::string_view name) {
  const std::string head = fmt::format("measurement {} ", name);
  std::string out;
  bool in = false;
  for (size_t at = 0; at < dump.size();) {
    const size_t end = dump.find('\n', at) + 1;
    const std::string_view line(dump.data() + at, end - at);
    if (!line.starts_with(' ')) in = line.starts_with(head);
    if (in) out += line;
    at = end;
  }
  return out;
}

// The flag bytes of cpu's element, keys and values, read by the
// independent walker: "cpu 2: host 0 (a 3, d 2)".
std::string FlagsOf(const testutil::WalkedIndexFile& f, const std::string& name) {
  std::string s;
  for (const auto& m : f.mblk.measurements) {
    if (m.name == name) s = fmt::format("{} {}:", name, m.flag);
  }
  auto blk = f.tagBlocks.find(name);
  if (blk == f.tagBlocks.end()) return s;
  for (const testutil::DecodedKey& k : blk->second) {
    std::vector<std::string> values;
    for (const testutil::DecodedValue& v : k.values) values.push_back(fmt::format("{} {}", v.value, v.flag));
    s += fmt::format(" {} {} ({})", k.key, k.flag, fmt::join(values, ", "));
  }
  return s;
}

// What a file set answers of cpu: its live keys, by iterator and by
// expression, and for host and region the key lookup, the live values and
// the value lookups.
std::string Shown(const FileSet& fs) {
  std::string s = "keys";
  auto kitr = fs.TagKeyIterator("cpu");
  while (const TagKeyElem* k = kitr ? kitr->Next() : nullptr) {
    if (!k->Deleted()) s += fmt::format(" {}", k->Key());
  }
  auto byExpr = fs.MeasurementTagKeysByExpr("cpu", nullptr);
  s += fmt::format(" expr {}", byExpr && *byExpr ? fmt::format("{}", fmt::join(**byExpr, " ")) : "failed");
  for (const char* key : {"host", "region"}) {
    s += fmt::format(" | {} has={} values", key, fs.HasTagKey("cpu", key));
    auto vitr = fs.TagValueIterator("cpu", key);
    while (const TagValueElem* v = vitr ? vitr->Next() : nullptr) {
      if (!v->Deleted()) s += fmt::format(" {}", v->Value());
    }
    s += " has";
    for (const char* value : {"a", "b", "d", "west"}) {
      if (fs.HasTagValue("cpu", key, value)) s += fmt::format(" {}", value);
    }
  }
  return s;
}

// A merge writes what its files show together with the older files
// outside it: a drop of cpu leaves out the keys and values that it and
// older files of the merge hold; where a newer file of the merge lists cpu
// again, what the outside files hold under cpu (down to their own drop) is
// written deleted. The merged file answers, beside the outside files, what
// the merged ones did.
TEST_F(Merge, ADropLeavesOutWhatItHides) {
  Model dropped;
  dropped.measurements["cpu"].deleted = true;
  dropped.tombstones = {a1, a2, s3};
  // A drop as earlier merges carried keys under it.
  Model carried = dropped;
  carried.measurements["cpu"].keys["host"].values["a"] = {false, {a1}};
  Model again;
  again.measurements["cpu"].ids = {s4};
  again.measurements["cpu"].keys["host"].values["d"] = {false, {s4}};
  again.series = {s4};
  auto older = Open("L2-00000001.tsi", BuildIndexFile(Older()));
  auto olderDrop = Open("L2-00000002.tsi", BuildIndexFile(dropped));
  auto drop = Open("L1-00000003.tsi", BuildIndexFile(dropped));
  auto carrying = Open("L1-00000004.tsi", BuildIndexFile(carried));
  auto newer = Open("L1-00000005.tsi", BuildIndexFile(again));

  const std::string live = fmt::format("measurement cpu lookup=live series=[{}] has-held=true\n", s4);
  const std::string onlyD = fmt::format("  key host lookup=live series=[{}]\n"
                                        "    value d lookup=live own=d series={{{}}}\n",
                                        s4, s4);
  struct Case {
    const char* name;
    IndexFiles merged, outside;
    std::string cpu, flags, shown;
  };
  const std::string noCPU = "keys expr  | host has=false values has | region has=false values has";
  const std::string onlyHostD = "keys host expr host | host has=true values d has d | region has=false values has";
  const Case cases[] = {
      // The drop merged with the file it hides: nothing of cpu is left
      // but the tombstone, so no later merge can bring it back.
      {"drop over the files it hides", {drop, older}, {},
       fmt::format("measurement cpu deleted lookup=deleted series=[{}] has-held=false\n", Join({a1, a2, s3})),
       "cpu 3:", noCPU},
      {"rewrite over the drop, nothing outside", {newer, drop}, {}, live + onlyD, "cpu 2: host 0 (d 2)", onlyHostD},
      {"rewrite over a drop that carries keys", {newer, carrying}, {}, live + onlyD, "cpu 2: host 0 (d 2)",
       onlyHostD},
      // host=a, host=b and region=west of the outside file are written
      // deleted, with no series.
      {"rewrite over the drop, an older file outside", {newer, drop}, {older},
       live +
           fmt::format("  key host lookup=live series=[{}]\n"
                       "    value a deleted lookup=deleted own=a series=none\n"
                       "    value b deleted lookup=deleted own=b series=none\n"
                       "    value d lookup=live own=d series={{{}}}\n"
                       "  key region deleted lookup=deleted series=[]\n"
                       "    value west deleted lookup=deleted own=west series=none\n",
                       s4, s4),
       "cpu 2: host 0 (a 3, b 3, d 2) region 1 (west 3)", onlyHostD},
      // Behind a drop of their own, the outside file's keys stay hidden.
      {"rewrite over the drop, an older drop outside", {newer, drop}, {olderDrop, older}, live + onlyD,
       "cpu 2: host 0 (d 2)", onlyHostD},
  };
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bufio::StringSink out;
    int64_t n = -1;
    Error err = c.merged.CompactTo(&out, &sfile, 0, 0, nullptr, &n, c.outside);
    ASSERT_TRUE(err.ok()) << err.message();
    auto merged = Open(fmt::format("L2-{:08}.tsi", ++id), out.data);
    const std::string dump = DumpFile(*merged);
    EXPECT_EQ(DumpOf(dump, "cpu"), c.cpu);
    // mem is untouched by the drop.
    EXPECT_EQ(DumpOf(dump, "mem"), DumpOf(DumpFile(*c.merged.back()), "mem"));
    EXPECT_EQ(FlagsOf(testutil::WalkIndexFile(out.data), "cpu"), c.flags);

    Files before(c.merged.begin(), c.merged.end()), after{merged};
    before.insert(before.end(), c.outside.begin(), c.outside.end());
    after.insert(after.end(), c.outside.begin(), c.outside.end());
    EXPECT_EQ(Shown(FileSet(nullptr, &sfile, before)), c.shown);
    EXPECT_EQ(Shown(FileSet(nullptr, &sfile, after)), c.shown);
  }
}

// Counts writes and fails every write from the nth on; optionally fires a
// signal at its first write instead.
class TestSink : public bufio::WriteSink {
 public:
  Error Write(std::span<const uint8_t> p) override {
    ++writes;
    if (fire != nullptr) fire->Fire();
    if (failFrom > 0 && writes >= failFrom) return err;
    data.append(reinterpret_cast<const char*>(p.data()), p.size());
    return Error();
  }
  int writes = 0;
  int failFrom = 0;
  pool::Signal* fire = nullptr;
  Error err = NewError("disk full");
  std::string data;
};

TEST_F(Merge, CancellationAndSinkFailures) {
  // A measurement whose tag block is far larger than the 4096-byte buffer.
  Model big;
  auto& cpu = big.measurements["cpu"];
  for (uint64_t i = 1; i <= 600; ++i) cpu.keys["host"].values[fmt::format("host-{:04}", i)] = {false, {i}};
  big.measurements["mem"];
  IndexFiles files{Open("L1-00000001.tsi", BuildIndexFile(big))};

  {  // Fired before the call: nothing written.
    pool::Signal cancel;
    cancel.Fire();
    TestSink sink;
    int64_t n = -1;
    EXPECT_EQ(files.CompactTo(&sink, &sfile, 0, 0, &cancel, &n), ErrCompactionInterrupted);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(sink.writes, 0);
  }
  {  // Fired by the flush of the magic: the first tag block stops.
    pool::Signal cancel;
    TestSink sink;
    sink.fire = &cancel;
    int64_t n = -1;
    EXPECT_EQ(files.CompactTo(&sink, &sfile, 0, 0, &cancel, &n), ErrCompactionInterrupted);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(sink.data, "TSI1");
  }
  {  // The sink fails inside cpu's tag block: the merge stops with its error.
    TestSink sink;
    sink.failFrom = 2;
    int64_t n = -1;
    Error err = files.CompactTo(&sink, &sfile, 0, 0, nullptr, &n);
    EXPECT_EQ(err, sink.err);
    EXPECT_EQ(sink.writes, 2);
    EXPECT_EQ(sink.data, "TSI1");
    EXPECT_GT(n, 4096);
    EXPECT_LT(n, int64_t(files[0]->Size()));
  }
  {  // A buffered writer of at least 4096 bytes is written to directly.
    TestSink sink;
    bufio::BufferedWriter bw(&sink, 1 << 20);
    int64_t n = -1;
    ASSERT_TRUE(files.CompactTo(&bw, &sfile, 0, 0, nullptr, &n).ok());
    EXPECT_EQ(bw.buffered(), 0u);
    EXPECT_EQ(sink.writes, 2);  // the magic, then the rest at the final flush
    EXPECT_EQ(n, int64_t(sink.data.size()));
  }
}

// A merge over a file whose value walk stops at a damaged element fails
// with that error instead of writing a file without what came after it.
TEST_F(Merge, ADamagedElementFailsTheMerge) {
  std::string older = BuildIndexFile(Older());
  auto probe = Open("L1-00000001.tsi", older);
  const TagBlock* blk = probe->tblk("cpu");
  auto host = blk->TagKeyElem("host");
  ASSERT_NE(host, nullptr);
  // The length of host's first value, running past its values.
  const size_t at = size_t(blk->data().data() - probe->data().data() + host->data.offset + 1);
  older[at] = '\x7f';
  IndexFiles files{Open("L1-00000002.tsi", BuildIndexFile(Newer())), Open("L1-00000003.tsi", older)};
  bufio::StringSink out;
  int64_t n = -1;
  Error err = files.CompactTo(&out, &sfile, 0, 0, nullptr, &n);
  EXPECT_EQ(err.message(),
            fmt::format("{}: tag value element at offset {}: short buffer", dir.Join("L1-00000003.tsi"), at - 1));
}

}  // namespace
}  // namespace vorn::tsi1
