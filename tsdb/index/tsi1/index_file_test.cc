#include "tsdb/index/tsi1/index_file.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/index/tsi1/index_file_test_util.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsi1 {
namespace {

using testutil::BuildIndexFile;
using testutil::DumpFile;
using testutil::Model;
using tsdb::testutil::Hex;
using tsdb::testutil::TempDir;
using tsdb::testutil::WriteFile;

// cpu with two keys (one deleted with its values), a tagless measurement,
// a deleted measurement, and a value whose series count is 0.
Model Fixture() {
  Model m;
  auto& cpu = m.measurements["cpu"];
  cpu.ids = {1, 2, 3};
  cpu.keys["host"].values["a"] = {false, {1, 2}};
  cpu.keys["host"].values["b"] = {true, {3}};
  cpu.keys["host"].values["c"] = {false, {}};
  cpu.keys["region"].deleted = true;
  cpu.keys["region"].values["west"] = {false, {2}};
  m.measurements["disk"].ids = {4};
  m.measurements["mem"].deleted = true;
  m.series = {1, 2, 4};
  m.tombstones = {3};
  m.seriesKeys = {"cpu,host=a", "disk"};
  m.tombstoneKeys = {"cpu,host=b"};
  return m;
}

// Writes bytes to a file named name in dir and opens it.
std::shared_ptr<IndexFile> OpenBytes(const TempDir& dir, const std::string& name, std::string_view bytes,
                                     Error* err) {
  const std::string path = dir.Join(name);
  WriteFile(path, bytes);
  auto f = NewIndexFile(nullptr);
  f->SetPath(path);
  *err = f->Open();
  return f;
}

TEST(IndexFileTrailer, BytesAndRead) {
  IndexFileTrailer t;
  t.MeasurementBlock = {4, 1};
  t.SeriesIDSet = {5, 2};
  t.TombstoneSeriesIDSet = {7, 3};
  t.SeriesSketch = {10, 4};
  t.TombstoneSeriesSketch = {14, 0x0102030405060708};
  bufio::StringSink out;
  int64_t n = 0;
  ASSERT_TRUE(t.WriteTo(out, &n).ok());
  std::string want;
  for (uint64_t v : std::initializer_list<uint64_t>{4, 1, 5, 2, 7, 3, 10, 4, 14, 0x0102030405060708}) binaryutil::AppendUint64BE(&want, v);
  want += std::string("\x00\x01", 2);
  EXPECT_EQ(Hex(out.data), Hex(want));
  EXPECT_EQ(n, IndexFileTrailerSize);

  IndexFileTrailer r;
  ASSERT_TRUE(ReadIndexFileTrailer(AsBytes(out.data), &r).ok());
  EXPECT_EQ(r.Version, 1);
  EXPECT_EQ(r.TombstoneSeriesSketch, t.TombstoneSeriesSketch);
  EXPECT_EQ(r.SeriesIDSet, t.SeriesIDSet);

  out.data.back() = 2;
  EXPECT_EQ(ReadIndexFileTrailer(AsBytes(out.data), &r), ErrUnsupportedIndexFileVersion);
  EXPECT_EQ(r.Version, 2);
  EXPECT_EQ(r.MeasurementBlock, TagBlockSection{});
}

TEST(IndexFile, OpensAndAnswersEveryRead) {
  TempDir dir;
  const std::string bytes = BuildIndexFile(Fixture());
  // The built file is what the layout tables describe.
  const auto walked = testutil::WalkIndexFile(bytes);
  EXPECT_EQ(walked.series, (std::vector<uint64_t>{1, 2, 4}));
  EXPECT_EQ(walked.tombstones, (std::vector<uint64_t>{3}));
  ASSERT_EQ(walked.tagBlocks.size(), 3u);
  EXPECT_TRUE(walked.tagBlocks.at("disk").empty());

  Error err;
  auto f = OpenBytes(dir, "L3-00000012.tsi", bytes, &err);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(f->Level(), 3);
  EXPECT_EQ(f->ID(), 12);
  EXPECT_EQ(f->Size(), int64_t(bytes.size()));
  EXPECT_EQ(f->Path(), dir.Join("L3-00000012.tsi"));
  EXPECT_EQ(f->MeasurementN(), 3u);
  EXPECT_GT(f->bytes(), int64_t(sizeof(IndexFile)));

  EXPECT_EQ(DumpFile(*f),
            "measurement cpu lookup=live series=[1,2,3] has-held=true\n"
            "  key host lookup=live series=[1,2,3]\n"
            "    value a lookup=live own=a series={1,2}\n"
            "    value b deleted lookup=deleted own=b series={3}\n"
            "    value c lookup=live own=c series=none\n"
            "  key region deleted lookup=deleted series=[2]\n"
            "    value west lookup=live own=west series={2}\n"
            "measurement disk lookup=live series=[4] has-held=true\n"
            "measurement mem deleted lookup=deleted series=[] has-held=false\n"
            "series {1,2,4}\n"
            "tombstones {3}\n"
            "measurement sketches 2 1\n"
            "series sketches 2 1\n");

  // Absent names.
  EXPECT_EQ(f->Measurement("gpu"), nullptr);
  EXPECT_EQ(f->TagKeyIterator("gpu"), nullptr);
  EXPECT_EQ(f->TagKey("cpu", "zone"), nullptr);
  EXPECT_EQ(f->TagValue("cpu", "host", "z"), nullptr);
  EXPECT_EQ(f->TagValueIterator("cpu", "zone"), nullptr);
  EXPECT_EQ(f->TagValueIterator("gpu", "host"), nullptr);
  auto none = f->TagValueSeriesIDSet("cpu", "host", "z");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  auto noKey = f->TagKeySeriesIDIterator("cpu", "zone");
  ASSERT_TRUE(noKey.has_value());
  EXPECT_EQ(*noKey, nullptr);
  auto gpu = f->MeasurementSeriesIDIterator("gpu");
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(gpu->Next()->SeriesID, 0u);
  EXPECT_FALSE(f->MeasurementHasSeries(*tsdb::NewSeriesIDSet({1}), "gpu"));
  EXPECT_FALSE(f->MeasurementHasSeries(*tsdb::NewSeriesIDSet({4, 9}), "cpu"));
  EXPECT_TRUE(f->MeasurementHasSeries(*tsdb::NewSeriesIDSet({3}), "cpu"));

  // A tagless measurement has a tag block without keys.
  ASSERT_NE(f->tblk("disk"), nullptr);
  auto disk = f->TagKeyIterator("disk");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->Next(), nullptr);

  // The typed elements of the blocks, for the summary of a file.
  MeasurementBlockElem e;
  ASSERT_TRUE(f->mblk().Elem("cpu", &e));
  EXPECT_EQ(e.SeriesN(), 3u);
  auto v = f->tblk("cpu")->TagValueElem("host", "a");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->SeriesN(), 2u);
  EXPECT_GT(v->Size(), 0);
  EXPECT_TRUE(f->Close().ok());
}

TEST(IndexFile, NameWithoutLevelAndID) {
  TempDir dir;
  Error err;
  auto f = OpenBytes(dir, "index.tsi", BuildIndexFile(Model{}), &err);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(f->Level(), 0);
  EXPECT_EQ(f->ID(), 0);
  EXPECT_EQ(f->MeasurementIterator()->Next(), nullptr);
  EXPECT_EQ(DumpFile(*f),
            "series {}\ntombstones {}\nmeasurement sketches 0 0\nseries sketches 0 0\n");
}

TEST(IndexFile, OpenFailures) {
  TempDir dir;
  const std::string good = BuildIndexFile(Fixture());
  std::string version = good;
  version[version.size() - 1] = 2;
  // The measurement block's offset, the first field of the trailer, past
  // the end of the file.
  std::string past = good;
  const size_t at = past.size() - size_t(IndexFileTrailerSize);
  std::string off;
  binaryutil::AppendUint64BE(&off, good.size() + 10);
  past.replace(at, 8, off);
  std::string shortTrailer = "TSI1" + std::string(10, '\0') + std::string("\x00\x01", 2);

  struct Case {
    std::string name, bytes, want;
    bool prefix = false;
  } cases[] = {
      {"empty", "", dir.Join("L1-00000001.tsi") + ": short buffer"},
      {"three bytes", "TSI", dir.Join("L1-00000001.tsi") + ": short buffer"},
      {"other magic", "TSI2" + good.substr(4), dir.Join("L1-00000001.tsi") + ": invalid index file"},
      {"version 2", version, dir.Join("L1-00000001.tsi") + ": unsupported index file version"},
      {"block past the end", past, "[Index file: " + dir.Join("L1-00000001.tsi") + "] measurement block at offset ",
       true},
      {"trailer cut", shortTrailer, "[Index file: " + dir.Join("L1-00000001.tsi") + "] file of 16 bytes", true},
  };
  for (const Case& c : cases) {
    Error err;
    auto f = OpenBytes(dir, "L1-00000001.tsi", c.bytes, &err);
    ASSERT_FALSE(err.ok()) << c.name;
    if (c.prefix) {
      EXPECT_EQ(err.message().substr(0, c.want.size()), c.want) << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want) << c.name;
    }
    EXPECT_TRUE(f->Close().ok());
  }
  auto f = NewIndexFile(nullptr);
  f->SetPath(dir.Join("missing.tsi"));
  EXPECT_FALSE(f->Open().ok());
}

// Sections read after Open name the file and their offset when they do not
// decode: the sets, the sketches and a tag value's series.
TEST(IndexFile, DamagedSectionsNameTheFileAndOffset) {
  TempDir dir;
  const std::string good = BuildIndexFile(Fixture());
  Error err;
  auto f = OpenBytes(dir, "L1-00000001.tsi", good, &err);
  ASSERT_TRUE(err.ok()) << err.message();
  const IndexFileTrailer t = f->trailer();
  const int64_t aSeries = f->tblk("cpu")->TagValueElem("host", "a")->seriesIDSetData.data() - f->data().data();
  ASSERT_TRUE(f->Close().ok());

  std::string bad = good;
  for (const auto& s : {t.SeriesIDSet, t.TombstoneSeriesIDSet, t.SeriesSketch, t.TombstoneSeriesSketch}) {
    bad.replace(size_t(s.Offset), 4, "\xff\xff\xff\xff");
  }
  // After the set's cookie: its container count.
  bad.replace(size_t(aSeries) + 4, 4, "\xff\xff\xff\xff");
  const std::string path = dir.Join("L1-00000001.tsi");
  f = OpenBytes(dir, "L1-00000001.tsi", bad, &err);
  ASSERT_TRUE(err.ok()) << err.message();
  auto at = [&](std::string_view what, int64_t offset) {
    return fmt::format("{}: {} at offset {}: ", path, what, offset);
  };
  auto starts = [](const Error& e, const std::string& want) {
    EXPECT_EQ(e.message().substr(0, want.size()), want) << e.message();
  };
  starts(f->SeriesIDSet().error(), at("series-ID set", t.SeriesIDSet.Offset));
  starts(f->TombstoneSeriesIDSet().error(), at("tombstone series-ID set", t.TombstoneSeriesIDSet.Offset));
  starts(f->SeriesSketches().error(), at("series sketch", t.SeriesSketch.Offset));
  starts(f->TagValueSeriesIDSet("cpu", "host", "a").error(), at("series of tag value \"a\"", aSeries));
  starts(f->TagKeySeriesIDIterator("cpu", "host").error(), at("series of tag value \"a\"", aSeries));
  ASSERT_TRUE(f->Close().ok());
}

// After Open, a walk that meets a damaged element stops there with an error
// naming the file and the element's offset: the key walk, the value walk of
// a key (also one found by name), and a key whose values no longer end
// where their hash index starts (a size cut to an element boundary, which
// would otherwise just shorten the walk).
TEST(IndexFile, DamagedElementsStopWalksNamingFileAndOffset) {
  TempDir dir;
  const std::string good = BuildIndexFile(Fixture());
  Error err;
  auto f = OpenBytes(dir, "L1-00000001.tsi", good, &err);
  ASSERT_TRUE(err.ok()) << err.message();
  const TagBlock* blk = f->tblk("cpu");
  const int64_t block = blk->data().data() - f->data().data();
  const int64_t hostKey = block + blk->trailer().KeyData.Offset;
  auto host = blk->TagKeyElem("host");
  ASSERT_NE(host, nullptr);
  const int64_t firstValue = block + host->data.offset;
  host.reset();
  ASSERT_TRUE(f->Close().ok());
  const std::string path = dir.Join("L1-00000001.tsi");

  // A value length running past the key's values.
  std::string bad = good;
  bad[size_t(firstValue) + 1] = '\x7f';
  f = OpenBytes(dir, "L1-00000001.tsi", bad, &err);
  ASSERT_TRUE(err.ok()) << err.message();
  const std::string want = fmt::format("{}: tag value element at offset {}: short buffer", path, firstValue);
  auto keys = f->TagKeyIterator("cpu");
  const TagKeyElem* k = keys->Next();
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->Key(), "host");
  auto vitr = k->TagValueIterator();
  EXPECT_EQ(vitr->Next(), nullptr);
  EXPECT_EQ(vitr->Err().message(), want);
  auto byName = f->TagValueIterator("cpu", "host");
  EXPECT_EQ(byName->Next(), nullptr);
  EXPECT_EQ(byName->Err().message(), want);
  EXPECT_EQ(f->TagKeySeriesIDIterator("cpu", "host").error().message(), want);
  ASSERT_TRUE(f->Close().ok());

  // host's second value named as its first: out of order.
  {
    auto e = OpenBytes(dir, "L1-00000001.tsi", good, &err);
    ASSERT_TRUE(err.ok()) << err.message();
    auto k = e->tblk("cpu")->TagKeyElem("host");
    tagBlockValueIterator vi(k->data.buf, k->owner);
    const auto* first = static_cast<const TagBlockValueElem*>(vi.Next());
    ASSERT_NE(first, nullptr);
    const size_t second = size_t(firstValue) + size_t(first->Size());
    k.reset();
    ASSERT_TRUE(e->Close().ok());
    bad = good;
    bad[second + 2] = 'a';  // flag, length 1, then the value "b"
    e = OpenBytes(dir, "L1-00000001.tsi", bad, &err);
    ASSERT_TRUE(err.ok()) << err.message();
    auto values = e->TagValueIterator("cpu", "host");
    ASSERT_NE(values->Next(), nullptr);
    EXPECT_EQ(values->Next(), nullptr);
    EXPECT_EQ(values->Err().message(),
              fmt::format("{}: tag value element at offset {}: value \"a\" does not sort after \"a\": damaged tag "
                          "block",
                          path, second));
    ASSERT_TRUE(e->Close().ok());
  }

  // host's value data size one byte short of its values.
  bad = good;
  const size_t sizeField = size_t(hostKey) + 1 + 8;
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size = (size << 8) | uint8_t(bad[sizeField + size_t(i)]);
  bad[sizeField + 7] = char(uint8_t(size - 1));
  f = OpenBytes(dir, "L1-00000001.tsi", bad, &err);
  ASSERT_TRUE(err.ok()) << err.message();
  keys = f->TagKeyIterator("cpu");
  EXPECT_EQ(keys->Next(), nullptr);
  const std::string prefix = fmt::format("{}: tag key element at offset {}: key element", path, hostKey);
  EXPECT_EQ(keys->Err().message().substr(0, prefix.size()), prefix);
  EXPECT_NE(keys->Err().message().find("not where their hash index starts"), std::string::npos)
      << keys->Err().message();
  ASSERT_TRUE(f->Close().ok());
}

// Sections that lie inside the file but not back to back, as the writers
// lay them, fail the open: a size or offset changed that way would
// otherwise shorten a walk or hide names.
TEST(IndexFile, SectionsOutOfPlaceFailTheOpen) {
  TempDir dir;
  const std::string good = BuildIndexFile(Fixture());
  const size_t trailer = good.size() - size_t(IndexFileTrailerSize);
  auto u64 = [](const std::string& b, size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
    return v;
  };
  auto put = [](std::string b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + size_t(i)] = char(v >> (8 * (7 - i)));
    return b;
  };
  // The series-ID set's size one less; the measurement block's offset one
  // more (and its size one less, so that it ends where it did).
  const std::string shortSet = put(good, trailer + 24, u64(good, trailer + 24) - 1);
  std::string movedBlock = put(good, trailer, u64(good, trailer) + 1);
  movedBlock = put(movedBlock, trailer + 8, u64(good, trailer + 8) - 1);
  for (const std::string& bad : {shortSet, movedBlock}) {
    Error err;
    auto f = OpenBytes(dir, "L1-00000001.tsi", bad, &err);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.message().substr(0, dir.Join("L1-00000001.tsi").size() + 14),
              "[Index file: " + dir.Join("L1-00000001.tsi") + "]")
        << err.message();
    EXPECT_TRUE(f->Close().ok());
  }
}

// Every cut and flipped byte of a valid file either fails to parse or
// gives reads that stay inside the bytes (ASan checks the buffers, each of
// exactly its size).
TEST(IndexFile, DamagedFilesFailOrReadInside) {
  const std::string good = BuildIndexFile(Fixture());
  int opened = 0;
  testutil::ForEachDamagedCopy(good, [&](std::shared_ptr<std::vector<uint8_t>> b) {
    IndexFile f(nullptr);
    if (!f.UnmarshalBinary(std::span<const uint8_t>(*b), b).ok()) return;
    ++opened;
    (void)DumpFile(f);
    (void)f.TagKeySeriesIDIterator("cpu", "host");
    (void)f.MeasurementHasSeries(*tsdb::NewSeriesIDSet({1, 2, 3, 4}), "cpu");
    EXPECT_TRUE(f.Close().ok());
  });
  EXPECT_GT(opened, 0);
}

TEST(IndexFile, CloseWaitsForEveryHolder) {
  TempDir dir;
  Error err;
  auto f = OpenBytes(dir, "L1-00000001.tsi", BuildIndexFile(Fixture()), &err);
  ASSERT_TRUE(err.ok()) << err.message();
  f->Retain();
  f->Retain();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(f->Close().ok());
    closed = true;
  });
  f->Release();
  EXPECT_FALSE(closed.load());
  f->Release();
  closer.join();
  EXPECT_TRUE(closed.load());
}

// Sets decoded in place hold the mapping: they stay readable after Close.
TEST(IndexFile, SetsDecodedInPlaceOutliveClose) {
  TempDir dir;
  Error err;
  auto f = OpenBytes(dir, "L1-00000001.tsi", BuildIndexFile(Fixture()), &err);
  ASSERT_TRUE(err.ok()) << err.message();
  auto t = f->TombstoneSeriesIDSet();
  auto v = f->TagValueSeriesIDSet("cpu", "host", "a");
  ASSERT_TRUE(t.has_value() && v.has_value());
  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ((*t)->String(), "{3}");
  EXPECT_EQ((*v)->String(), "{1,2}");
}

}  // namespace
}  // namespace vorn::tsi1
