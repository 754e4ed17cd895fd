/*
 * Checks measurement blocks from two sides: the writer's output is compared with bytes built by
 * hand or read by the test decoder, and the same bytes are then looked up, iterated and walked
 * through MeasurementBlock. Write() turns a list of adds into a block, and Drain() empties a
 * series iterator into a vector that can be compared. Blocks in the older series form are put
 * together by hand, as the writer's own elements carry a different flag. The last tests feed
 * random input and damaged bytes, where a lookup may fail but has to come back.
 */
#include "tsdb/index/tsi1/measurement_block.h"

#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/index/tsi1/block_test_util.h"
#include "tsdb/index/tsi1/encoding.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsi1 {
namespace {

using tsdb::testutil::Hex;

// The arguments of one Add call. The ids may be unsorted and repeated, as SeededRoundTrips makes
// them; the writer has to sort and unite them.
struct M {
  std::string name;
  bool deleted = false;
  int64_t offset = 0, size = 0;
  std::vector<uint64_t> ids;
};

// Makes one Add per entry in the given order, so a name listed twice reaches the writer twice. The
// length WriteTo reports must match what the sink received.
std::string Write(const std::vector<M>& ms) {
  MeasurementBlockWriter w;
  for (const M& m : ms) w.Add(m.name, m.deleted, m.offset, m.size, m.ids);
  bufio::StringSink out;
  int64_t n = 0;
  EXPECT_TRUE(w.WriteTo(out, &n).ok());
  EXPECT_EQ(n, int64_t(out.data.size()));
  return out.data;
}

using Block = testutil::Parsed<MeasurementBlock>;

std::string EmptySketch() { return *NewSketch()->MarshalBinary(); }

// Collects IDs until the iterator gives ID 0, which marks its end. An error fails the expectation
// and also ends the loop, so an iterator that keeps failing cannot hang the test.
std::vector<uint64_t> Drain(tsdb::SeriesIDIterator* itr) {
  std::vector<uint64_t> out;
  for (;;) {
    auto e = itr->Next();
    EXPECT_TRUE(e.has_value());
    if (!e || e->SeriesID == 0) return out;
    out.push_back(e->SeriesID);
  }
}

// Pins the layout of a block without elements: one zero byte, the hash index at 1, the two
// sketches from 25 on, then the trailer. The index is 24 bytes long, a capacity of 2 and two empty
// slots of 8 bytes.
TEST(MeasurementBlock, EmptyBlockBytes) {
  const std::string b = Write({});
  const std::string sk = EmptySketch();
  std::string want("\x00", 1);
  for (uint64_t v : {2, 0, 0}) binaryutil::AppendUint64BE(&want, v);
  want += sk + sk;
  // Four pairs of offset and size: data (0, 1), hash index (1, 24) and the two sketches. With the
  // two-byte version after them the trailer takes 8 * 8 + 2 = 66 bytes.
  for (uint64_t v : {uint64_t(0), uint64_t(1), uint64_t(1), uint64_t(24), uint64_t(25), uint64_t(sk.size()),
                     uint64_t(25 + sk.size()), uint64_t(sk.size())}) {
    binaryutil::AppendUint64BE(&want, v);
  }
  binaryutil::AppendUint16BE(&want, 1);
  EXPECT_EQ(Hex(b), Hex(want));

  Block blk(b);
  EXPECT_EQ(blk.blk.Iterator()->Next(), nullptr);
  MeasurementBlockElem e;
  EXPECT_FALSE(blk.blk.Elem("cpu", &e));
  auto sketches = blk.blk.Sketches();
  ASSERT_TRUE(sketches.has_value());
  EXPECT_EQ(sketches->sketch->Count(), 0u);
  EXPECT_EQ(sketches->tombstone->Count(), 0u);
}

// The second add replaces the flag, offset and size, while the series of both adds are united: {1,
// 2} and {2, 3} give {1, 2, 3}.
TEST(MeasurementBlock, SecondAddUnitesSeriesAndTakesTheLastFlag) {
  const std::string b = Write({{"cpu", false, 10, 20, {1, 2}}, {"cpu", true, 30, 40, {2, 3}}});
  const auto decoded = testutil::DecodeMeasurementBlock(b);
  ASSERT_EQ(decoded.measurements.size(), 1u);
  const auto& m = decoded.measurements[0];
  EXPECT_EQ(m.flag, 0x03);
  EXPECT_EQ(m.ids, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(m.tagBlockOffset, 30u);
  EXPECT_EQ(m.tagBlockSize, 40u);

  Block blk(b);
  auto sk = blk.blk.Sketches();
  ASSERT_TRUE(sk.has_value());
  // The name was added once live and once deleted, and both sketches count it.
  EXPECT_EQ(sk->sketch->Count(), 1u);
  EXPECT_EQ(sk->tombstone->Count(), 1u);
  MeasurementBlockElem e;
  ASSERT_TRUE(blk.blk.Elem("cpu", &e));
  EXPECT_TRUE(e.Deleted());
  EXPECT_EQ(e.TagBlockOffset(), 30);
  EXPECT_EQ(e.TagBlockSize(), 40);
  EXPECT_EQ(*e.SeriesIDs(), (std::vector<uint64_t>{1, 2, 3}));
  // The writer's form keeps no delta-coded bytes for the element to show; OlderSeriesForm checks
  // the opposite case.
  EXPECT_TRUE(e.SeriesData().empty());
  EXPECT_EQ(Drain(blk.blk.SeriesIDIterator("cpu").get()), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(MeasurementBlock, PositionsAndCapacities) {
  auto names = [](int n) {
    std::vector<M> out;
    // IDs start at 1 because an iterator uses 0 for its end.
    for (int i = 0; i < n; ++i) out.push_back({"m" + std::to_string(i), false, 0, 0, {uint64_t(i + 1)}});
    return out;
  };
  struct Case {
    int n;
    // The capacity is a power of two that grows before the table is full: six names fit in 8
    // slots, seven already need 16, and 26 take 64 rather than 32.
    uint64_t capacity;
  } cases[] = {{1, 2}, {4, 8}, {5, 8}, {6, 8}, {7, 16}, {26, 64}};
  for (const Case& c : cases) {
    const std::string b = Write(names(c.n));
    const auto decoded = testutil::DecodeMeasurementBlock(b);
    EXPECT_EQ(binaryutil::Uint64BE(reinterpret_cast<const uint8_t*>(b.data()) + decoded.hashOffset), c.capacity)
        << c.n;
  }
  // The first element sits at position 1.
  const std::string b = Write(names(1));
  const uint8_t* p = reinterpret_cast<const uint8_t*>(b.data());
  // The trailer is the last 66 bytes, and its third field, 16 bytes in, is the offset of the hash
  // index.
  const uint64_t hashAt = binaryutil::Uint64BE(p + b.size() - 66 + 16);
  // One of the two slots holds the element's position and the other is 0, so the sum is that
  // position whichever slot the hash picks. Position 0 could not be used, since it means an empty
  // slot.
  EXPECT_EQ(binaryutil::Uint64BE(p + hashAt + 8) + binaryutil::Uint64BE(p + hashAt + 16), 1u);
}

TEST(MeasurementBlock, DeletedAndLiveElements) {
  const std::string b = Write({{"a", true, 1, 2, {5}}, {"b", false, 3, 4, {6}}});
  const auto decoded = testutil::DecodeMeasurementBlock(b);
  // Bit 0x01 follows the deleted flag, while 0x02 is set on the live element as well.
  EXPECT_EQ(decoded.measurements[0].flag, 0x03);
  EXPECT_EQ(decoded.measurements[1].flag, 0x02);
  Block blk(b);
  auto itr = blk.blk.Iterator();
  std::vector<std::string> got;
  while (const MeasurementElem* e = itr->Next()) got.push_back(std::string(e->Name()) + (e->Deleted() ? "!" : ""));
  // Iteration gives deleted elements too; a caller has to ask Deleted() itself.
  EXPECT_EQ(got, (std::vector<std::string>{"a!", "b"}));
  EXPECT_EQ(itr->Next(), nullptr);
  MeasurementBlockElem e;
  ASSERT_TRUE(blk.blk.Elem("a", &e));
  EXPECT_TRUE(e.Deleted());
  EXPECT_TRUE(e.HasSeries());
  ASSERT_TRUE(blk.blk.Elem("b", &e));
  EXPECT_FALSE(e.Deleted());

  // An absent name has an empty series iterator, never none.
  auto none = blk.blk.SeriesIDIterator("c");
  ASSERT_NE(none, nullptr);
  auto first = none->Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->SeriesID, 0u);
}

// A block of one older-form element "cpu" of `count` series, written by
// hand from the layout.
std::string OlderFormBlock(size_t count, const std::string& data) {
  // The leading zero byte keeps the element off position 0, which the hash index reads as an empty
  // slot.
  std::string b("\x00", 1);
  b.push_back('\x00');
  binaryutil::AppendUint64BE(&b, 100);
  binaryutil::AppendUint64BE(&b, 200);
  binaryutil::AppendUvarint(&b, 3);
  b += "cpu";
  // The count and the data are written as given, without a check against each other, so that a
  // test can make them disagree.
  binaryutil::AppendUvarint(&b, count);
  binaryutil::AppendUvarint(&b, data.size());
  b += data;
  const uint64_t dataSize = b.size();
  binaryutil::AppendUint64BE(&b, 2);
  const int64_t h = testutil::Hash("cpu");
  // With two slots the lowest bit of the hash names the slot; it gets position 1 and the other
  // stays empty.
  for (int i = 0; i < 2; ++i) binaryutil::AppendUint64BE(&b, uint64_t(h & 1) == uint64_t(i) ? 1 : 0);
  const std::string sk = EmptySketch();
  b += sk + sk;
  for (uint64_t v : {uint64_t(0), dataSize, dataSize, uint64_t(24), dataSize + 24, uint64_t(sk.size()),
                     dataSize + 24 + sk.size(), uint64_t(sk.size())}) {
    binaryutil::AppendUint64BE(&b, v);
  }
  binaryutil::AppendUint16BE(&b, 1);
  return b;
}

// Codes the IDs as differences from the one before: {3, 1, 4} stands for the IDs 3, 4 and 8. These
// small values take one byte each.
std::string OlderFormBlock(std::initializer_list<uint64_t> deltas) {
  std::string data;
  for (uint64_t d : deltas) binaryutil::AppendUvarint(&data, d);
  return OlderFormBlock(deltas.size(), data);
}

TEST(MeasurementBlock, OlderSeriesForm) {
  Block blk(OlderFormBlock({3, 1, 4}));
  EXPECT_EQ(testutil::DecodeMeasurementBlock(*blk.bytes).measurements[0].ids, (std::vector<uint64_t>{3, 4, 8}));
  MeasurementBlockElem e;
  ASSERT_TRUE(blk.blk.Elem("cpu", &e));
  EXPECT_EQ(e.SeriesN(), 3u);
  EXPECT_EQ(e.SeriesData().size(), 3u);
  EXPECT_EQ(e.seriesIDSet, nullptr);
  std::vector<uint64_t> walked;
  ASSERT_TRUE(e.ForEachSeriesID([&](uint64_t id) {
                 walked.push_back(id);
                 return Error();
               }).ok());
  EXPECT_EQ(walked, (std::vector<uint64_t>{3, 4, 8}));
  EXPECT_EQ(*e.SeriesIDs(), (std::vector<uint64_t>{3, 4, 8}));
  EXPECT_EQ(Drain(blk.blk.SeriesIDIterator("cpu").get()), (std::vector<uint64_t>{3, 4, 8}));

  // fn's error ends the walk.
  const Error stop = NewError("stop");
  int calls = 0;
  EXPECT_EQ(e.ForEachSeriesID([&](uint64_t) {
    ++calls;
    return stop;
  }),
            stop);
  EXPECT_EQ(calls, 1);

  // Damaged data ends every walk with the error of the IDs' walk
  // (encoding_test has them all): its set is never taken quietly, since
  // the series iterator is no set iterator.
  for (const auto& [data, count, err] : {std::tuple{std::string("\x03\x80", 2), 2, std::string("short buffer")},
                                         std::tuple{std::string("\x03\x01", 2), 3,
                                                    std::string("the series data holds 2 IDs where its element "
                                                                "counts 3")}}) {
    SCOPED_TRACE(err);
    // In the first case 0x80 announces a further byte that is not there, so the walk breaks after
    // ID 3. In the second the data is well formed but gives 3 and 4 where three IDs are counted.
    Block cut(OlderFormBlock(size_t(count), data));
    // The lookup still succeeds, because the damage comes to light when the IDs are walked.
    ASSERT_TRUE(cut.blk.Elem("cpu", &e));
    EXPECT_EQ(e.SeriesIDs().error().message(), err);
    auto raw = cut.blk.SeriesIDIterator("cpu");
    EXPECT_EQ(tsdb::AsSeriesIDSetIterator(raw.get()), nullptr);
    EXPECT_EQ(raw->Next()->SeriesID, 3u);
    if (count == 3) {
      EXPECT_EQ(raw->Next()->SeriesID, 4u);
    }
    EXPECT_EQ(raw->Next().error().message(), err);
    // The error repeats on a further call instead of turning into a normal end.
    EXPECT_EQ(raw->Next().error().message(), err);
  }
}

TEST(MeasurementBlock, RefusedBlocks) {
  std::string b = Write({{"cpu", false, 0, 0, {1}}});
  // The version is big-endian and ends the block, so this byte turns version 1 into 2.
  b[b.size() - 1] = 2;
  MeasurementBlockTrailer t;
  EXPECT_EQ(ReadMeasurementBlockTrailer(AsBytes(b), &t), ErrUnsupportedIndexFileVersion);
  EXPECT_EQ(t.Version, 2);
  MeasurementBlock blk;
  Error err = blk.UnmarshalBinary(AsBytes(b), nullptr);
  EXPECT_EQ(err, ErrUnsupportedIndexFileVersion);
  EXPECT_EQ(err.message(), "unsupported index file version");
  // With the version valid again, the 30 bytes kept below fail for being shorter than the 66-byte
  // trailer.
  b[b.size() - 1] = 1;
  EXPECT_TRUE(blk.UnmarshalBinary(AsBytes(std::string_view(b).substr(b.size() - 30)), nullptr)
                  .Is(ErrMeasurementBlockDamaged));
}

// Random blocks: every name found with its series, absent names not found,
// iteration ascending and then null; CRoaring reads every series section.
TEST(MeasurementBlock, SeededRoundTrips) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    // Being ordered by name, the map gives the order in which the block has to iterate.
    std::map<std::string, M> want;
    const int n = int(rng() % 40);
    std::vector<M> adds;
    for (int i = 0; i < n; ++i) {
      // Up to 39 adds draw from m0 to m59, so repeated names are likely and "m60" is sure to be
      // absent.
      M m{"m" + std::to_string(rng() % 60), rng() % 5 == 0, int64_t(rng() % 1000), int64_t(rng() % 1000), {}};
      for (int k = int(rng() % 50); k > 0; --k) m.ids.push_back(1 + rng() % 200000);
      adds.push_back(m);
      // The model follows the rule for repeated names: the last flag, offset and size win, and the
      // series add up until the set below sorts them and drops duplicates.
      M& w = want[m.name];
      w.name = m.name;
      w.deleted = m.deleted;
      w.offset = m.offset;
      w.size = m.size;
      w.ids.insert(w.ids.end(), m.ids.begin(), m.ids.end());
    }
    for (auto& [name, m] : want) {
      std::set<uint64_t> s(m.ids.begin(), m.ids.end());
      m.ids.assign(s.begin(), s.end());
    }
    const std::string b = Write(adds);
    const auto decoded = testutil::DecodeMeasurementBlock(b);
    ASSERT_EQ(decoded.measurements.size(), want.size());
    Block blk(b);
    auto itr = blk.blk.Iterator();
    size_t i = 0;
    for (const auto& [name, m] : want) {
      EXPECT_EQ(decoded.measurements[i].name, name);
      EXPECT_EQ(decoded.measurements[i].ids, m.ids);
      ++i;
      const MeasurementElem* e = itr->Next();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Name(), name);
      MeasurementBlockElem found;
      ASSERT_TRUE(blk.blk.Elem(name, &found)) << name;
      EXPECT_EQ(found.Deleted(), m.deleted);
      EXPECT_EQ(found.TagBlockOffset(), m.offset);
      EXPECT_EQ(found.TagBlockSize(), m.size);
      EXPECT_EQ(*found.SeriesIDs(), m.ids);
      EXPECT_EQ(Drain(blk.blk.SeriesIDIterator(name).get()), m.ids);
    }
    EXPECT_EQ(itr->Next(), nullptr);
    EXPECT_EQ(itr->Next(), nullptr);
    MeasurementBlockElem e;
    EXPECT_FALSE(blk.blk.Elem("m60", &e));
    EXPECT_FALSE(blk.blk.Elem("", &e));
  }
}

TEST(MeasurementBlock, DamageStaysInsideTheBlock) {
  const std::string good = Write({{"cpu", false, 1, 2, {1, 2}}, {"mem", true, 3, 4, {3}}, {"disk", false, 5, 6, {}}});
  const auto decoded = testutil::DecodeMeasurementBlock(good);
  const size_t hashAt = size_t(decoded.hashOffset);
  // Capacities no writer makes: zero, not a power of two, negative when read as signed, and one
  // whose slots of 8 bytes wrap around, as 2^62 * 8 is 0 in 64 bits. The block still opens, and
  // the lookup reports the name as absent.
  for (uint64_t cap : {uint64_t(0), uint64_t(3), uint64_t(-8), uint64_t(1) << 62}) {
    auto b = std::make_shared<std::vector<uint8_t>>(good.begin(), good.end());
    binaryutil::PutUint64BE(b->data() + hashAt, cap);
    MeasurementBlock blk;
    ASSERT_TRUE(blk.UnmarshalBinary(*b, b).ok());
    MeasurementBlockElem e;
    EXPECT_FALSE(blk.Elem("cpu", &e)) << cap;
    EXPECT_EQ(blk.SeriesIDIterator("cpu")->Next()->SeriesID, 0u);
  }
  // Expects no particular result, since damaged bytes may decode to something else; the calls just
  // have to return. The bounds of 100 stop a walk that damage has made endless.
  auto exercise = [](const MeasurementBlock& blk) {
    MeasurementBlockElem e;
    for (const char* n : {"cpu", "mem", "disk", "x"}) {
      if (blk.Elem(n, &e)) (void)e.SeriesIDs();
      auto itr = blk.SeriesIDIterator(n);
      for (int i = 0; i < 100; ++i) {
        auto id = itr->Next();
        if (!id || id->SeriesID == 0) break;
      }
    }
    auto itr = blk.Iterator();
    for (int i = 0; i < 100 && itr->Next() != nullptr; ++i) {
    }
    (void)blk.Sketches();
  };
  testutil::ForEachDamagedCopy(good, [&](const std::shared_ptr<std::vector<uint8_t>>& b) {
    MeasurementBlock blk;
    if (blk.UnmarshalBinary(*b, b).ok()) exercise(blk);
  });
}

}  // namespace
}  // namespace vorn::tsi1
