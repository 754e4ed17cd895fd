/*
 * Checks the merging iterator end to end: a test writes small TSM files into a scratch directory,
 * opens them, runs the iterator over them and compares the blocks that come out. The order of the
 * Add calls is the input order, which decides whose value survives an equal timestamp. Most tests
 * empty the iterator through Drain, which copies and decodes each block so that the results
 * outlive the iterator's views. Hand-built cases pin single rules, and the last test compares
 * random inputs with a merge done in nested maps.
 */
#include "tsdb/engine/tsm1/tsm_key_iterator.h"

#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1 {
namespace {

using testutil::TempDir;

// A delete from kMin to kMax covers every timestamp a key can have, whatever its blocks hold.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// One stored block: its key and its encoded bytes (type byte first).
struct InBlock {
  std::string key;
  std::vector<uint8_t> bytes;
};

// A failed encoding marks the test as failed and goes on with an empty block, since the ASSERT
// macros cannot leave a function that returns a value.
std::vector<uint8_t> Enc(const Values& v) {
  auto b = Encode(v);
  EXPECT_TRUE(b.has_value()) << b.error().message();
  return b ? *b : std::vector<uint8_t>{};
}

// Point i has time from + i * step and value base + i: Floats(3, 5, 100) gives the times 3 to 7
// with the values 100 to 104.
Values Floats(int64_t from, int64_t n, double base = 0, int64_t step = 1) {
  Values v;
  for (int64_t i = 0; i < n; ++i) v.push_back(NewFloatValue(from + i * step, base + double(i)));
  return v;
}

// The input files of one test, opened; closed when the fixture goes.
class Inputs {
 public:
  // Writes one TSM file of the blocks (keys ascending), each indexed with
  // the times of its first and last point, and opens it.
  TSMReader* Add(const std::vector<InBlock>& blocks) {
    std::vector<RawBlock> raw;
    for (const InBlock& b : blocks) {
      // The index times are taken from the decoded points, so a block that does not decode, or
      // whose index must disagree with its points, goes through AddRaw instead.
      Values v;
      DecodeBlock(b.bytes, &v);
      raw.push_back({b.key, v.empty() ? 0 : v.front().UnixNano(), v.empty() ? 0 : v.back().UnixNano(), b.bytes});
    }
    return AddRaw(raw);
  }
  // The same with the index times given, whatever the blocks hold.
  struct RawBlock {
    std::string key;
    int64_t min, max;
    std::vector<uint8_t> bytes;
  };
  TSMReader* AddRaw(const std::vector<RawBlock>& blocks) {
    // The files are named 1.tsm, 2.tsm and so on. paths_ and readers_ each grow by one per call,
    // so a position means the same file in both, as the iterator requires.
    std::string path = dir_.Join(std::to_string(paths_.size() + 1) + ".tsm");
    auto sink = FileSink::Create(path);
    EXPECT_TRUE(sink.has_value());
    // The writer gets a plain pointer; the sink is declared first and so outlives it. The blocks,
    // the index and Close have to come in this order before the file is opened for reading.
    auto w = NewTSMWriter(sink->get());
    EXPECT_TRUE(w.has_value());
    for (const RawBlock& b : blocks) EXPECT_TRUE((*w)->WriteBlock(b.key, b.min, b.max, b.bytes).ok());
    EXPECT_TRUE((*w)->WriteIndex().ok());
    EXPECT_TRUE((*w)->Close().ok());
    auto f = OSFile::Open(path);
    EXPECT_TRUE(f.has_value());
    auto r = NewTSMReader(std::move(*f));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    paths_.push_back(path);
    readers_.push_back(std::move(*r));
    // The pointer stays good when more files are added: a growing vector moves the owning
    // pointers, not the readers. Tests use it to delete ranges after the file is written.
    return readers_.back().get();
  }

  // Covers the files added so far and lends their readers, so the Inputs object has to outlive the
  // iterator.
  std::unique_ptr<KeyIterator> Iter(int size, bool fast, Interrupt sig = nullptr) {
    std::vector<TSMReader*> rs;
    for (auto& r : readers_) rs.push_back(r.get());
    return NewTSMBatchKeyIterator(size, fast, std::move(sig), paths_, rs);
  }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  // Members are destroyed in reverse order, so the readers go before the directory that holds
  // their files.
  TempDir dir_;
  std::vector<std::string> paths_;
  std::vector<std::unique_ptr<TSMReader>> readers_;
};

struct OutBlock {
  std::string key;
  int64_t minTime, maxTime;
  std::vector<uint8_t> bytes;
  Values values;
};

std::vector<OutBlock> Drain(KeyIterator& it) {
  std::vector<OutBlock> out;
  while (it.Next()) {
    KeyBlock b = it.Read();
    // The key and the bytes are copied because a block that passes through is only a view; the
    // copy can be compared after the iterator has moved on or is gone.
    OutBlock o{std::string(b.key), b.minTime, b.maxTime, {b.block.begin(), b.block.end()}, {}};
    EXPECT_TRUE(DecodeBlock(o.bytes, &o.values).ok()) << o.key;
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<size_t> Counts(const std::vector<OutBlock>& out) {
  std::vector<size_t> n;
  for (const auto& b : out) n.push_back(b.values.size());
  return n;
}

// Deleting the only key over all times leaves nothing to iterate: the first Next is already false,
// and that does not count as an error.
TEST(TSMBatchKeyIterator, InputWithoutKeys) {
  Inputs in;
  TSMReader* r = in.Add({{"a", Enc(Floats(0, 5))}});
  ASSERT_TRUE(r->DeleteRange({"a"}, kMin, kMax).ok());
  auto it = in.Iter(1000, false);
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(it->Err().ok());
}

TEST(TSMBatchKeyIterator, CleanFullBlocksPassAsStored) {
  Inputs in;
  // The input order is the reverse of a's time order, so the iterator has to sort by time across
  // files. With 1200 points b2 is above the size of 1000 and must still come out whole, not split.
  auto b1 = Enc(Floats(0, 1000)), b2 = Enc(Floats(1000, 1200)), b3 = Enc(Floats(5000, 1000));
  in.Add({{"a", b2}, {"b", b3}});  // a's later blocks in the first input
  in.Add({{"a", b1}});
  auto it = in.Iter(1000, false);
  auto out = Drain(*it);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].key, "a");
  EXPECT_EQ(out[0].bytes, b1);
  EXPECT_EQ(out[0].minTime, 0);
  EXPECT_EQ(out[0].maxTime, 999);
  EXPECT_EQ(out[1].bytes, b2);
  EXPECT_EQ(out[1].minTime, 1000);
  EXPECT_EQ(out[1].maxTime, 2199);
  EXPECT_EQ(out[2].key, "b");
  EXPECT_EQ(out[2].bytes, b3);
  EXPECT_TRUE(it->Err().ok());
}

TEST(TSMBatchKeyIterator, OverlapKeepsTheLaterInputsValue) {
  Inputs in;
  // Time 5 is in both files and the second Add wins it with -5.0, so 3 + 2 points become 4, all in
  // one block.
  in.Add({{"a", Enc({NewFloatValue(1, 1.0), NewFloatValue(5, 5.0), NewFloatValue(9, 9.0)})}});
  in.Add({{"a", Enc({NewFloatValue(5, -5.0), NewFloatValue(7, 7.0)})}});
  auto out = Drain(*in.Iter(1000, false));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].values, (Values{NewFloatValue(1, 1.0), NewFloatValue(5, -5.0), NewFloatValue(7, 7.0),
                                   NewFloatValue(9, 9.0)}));
  EXPECT_EQ(out[0].minTime, 1);
  EXPECT_EQ(out[0].maxTime, 9);
}

TEST(TSMBatchKeyIterator, TombstonedKeyIsLeftOut) {
  Inputs in;
  TSMReader* r = in.Add({{"a", Enc(Floats(0, 10))}, {"a", Enc(Floats(20, 10))}, {"b", Enc(Floats(0, 3))}});
  // Neither range covers all of a's times, 0 to 29, but together they hit each of its points. The
  // key must then give no block at all, not even an empty one, while b loses just its middle
  // point.
  ASSERT_TRUE(r->DeleteRange({"a"}, 0, 9).ok());
  ASSERT_TRUE(r->DeleteRange({"a"}, 20, 29).ok());
  ASSERT_TRUE(r->DeleteRange({"b"}, 1, 1).ok());
  auto out = Drain(*in.Iter(1000, false));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key, "b");
  EXPECT_EQ(out[0].values, (Values{NewFloatValue(0, 0.0), NewFloatValue(2, 2.0)}));
}

TEST(TSMBatchKeyIterator, BlockSizesOnTheCleanPath) {
  struct Case {
    std::string name;
    std::vector<int64_t> blocks;  // point counts of consecutive blocks of one key
    bool fast;
    std::vector<size_t> want;
    bool passThrough;  // every output block is an input block, in order
  } cases[] = {
      {"small then full, re-encoded", {300, 1000}, false, {1000, 300}, false},
      {"small then full, fast", {300, 1000}, true, {300, 1000}, true},
      {"full blocks then one small last", {1000, 1000, 10}, false, {1000, 1000, 10}, true},
      {"a single small block", {7}, false, {7}, true},
      {"small blocks merged", {400, 400, 400}, false, {1000, 200}, false},
  };
  // With a size of 1000, 300 + 1000 points are re-encoded as 1000 and 300, and three times 400 as
  // 1000 and 200. A small block with nothing after it has no partner to merge with, so it is
  // expected back unchanged.
  for (const Case& c : cases) {
    Inputs in;
    std::vector<InBlock> blocks;
    int64_t t = 0;
    for (int64_t n : c.blocks) {
      // Base and start are both t, so each point's value equals its time and the joined output
      // must equal Floats(0, t) however the points were split.
      blocks.push_back({"k", Enc(Floats(t, n, double(t)))});
      t += n;
    }
    in.Add(blocks);
    auto out = Drain(*in.Iter(1000, c.fast));
    EXPECT_EQ(Counts(out), c.want) << c.name;
    Values all;
    for (const auto& b : out) all.insert(all.end(), b.values.begin(), b.values.end());
    EXPECT_EQ(all, Floats(0, t)) << c.name;
    if (c.passThrough) {
      ASSERT_EQ(out.size(), blocks.size()) << c.name;
      // Comparing bytes rather than values also rules out a block that was decoded and encoded
      // again into something different.
      for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].bytes, blocks[i].bytes) << c.name;
    }
  }
}

TEST(TSMBatchKeyIterator, PendingPointsLeaveOneBlockPerNext) {
  Inputs in;
  TSMReader* r = in.Add({{"a", Enc(Floats(0, 2501))}, {"b", Enc(Floats(0, 1))}});
  // Without the tombstone the 2501 points would pass as one stored block. With it 2500 are left,
  // which leave as 1000, 1000 and 500 before b gets its turn.
  ASSERT_TRUE(r->DeleteRange({"a"}, 2500, 2500).ok());  // forces the decoding path
  auto it = in.Iter(1000, false);
  std::vector<std::pair<std::string, size_t>> got;
  while (it->Next()) {
    KeyBlock b = it->Read();
    Values v;
    ASSERT_TRUE(DecodeBlock(b.block, &v).ok());
    got.emplace_back(std::string(b.key), v.size());
    // The times must be those of the chunk, not of the source block: the second chunk runs from
    // 1000 to 1999.
    EXPECT_EQ(b.minTime, v.front().UnixNano());
    EXPECT_EQ(b.maxTime, v.back().UnixNano());
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, size_t>>{{"a", 1000}, {"a", 1000}, {"a", 500}, {"b", 1}}));
}

TEST(TSMBatchKeyIterator, InterruptAbortsEveryLaterRead) {
  Inputs in;
  in.Add({{"a", Enc(Floats(0, 5))}, {"b", Enc(Floats(0, 5))}});
  auto sig = std::make_shared<pool::Signal>();
  auto it = in.Iter(1000, false, sig);
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Read().key, "a");
  sig->Fire();
  // The same block was read without error a moment ago; once the signal has fired, Read must give
  // the error and neither key nor data.
  KeyBlock b = it->Read();
  EXPECT_EQ(b.err, errCompactionAborted);
  EXPECT_EQ(b.err.message(), "compaction aborted");
  EXPECT_TRUE(b.key.empty());
  EXPECT_TRUE(b.block.empty());
  // Next still returns true after the abort, so a caller that loops on Next alone does not stop;
  // it has to look at the err of each block.
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Read().err, errCompactionAborted);
}

// A block cut after its timestamp section: the points can be counted, but
// the block does not decode.
std::vector<uint8_t> Undecodable(const Values& v) {
  auto b = Enc(v);
  // unpackBlock takes the bytes behind the type byte. Only the length of the values section is
  // used, to cut that many bytes off the end and leave the type and the timestamps in place.
  auto sec = unpackBlock(std::span<const uint8_t>(b).subspan(1));
  EXPECT_TRUE(sec.has_value());
  b.resize(b.size() - sec->values.size());
  return b;
}

TEST(TSMBatchKeyIterator, DecodeFailuresAreRecordedAndDropped) {
  Inputs in;
  // Key a mixes a bad block with a good one, which must survive. Key c needs two bad blocks: a
  // single small block would pass as stored, never be decoded, and so raise no error.
  in.AddRaw({{"a", 0, 4, Undecodable(Floats(0, 5))},
             {"a", 10, 14, Enc(Floats(10, 5))},
             {"b", 0, 1, Enc(Floats(0, 2))},
             {"c", 0, 2, Undecodable(Floats(0, 3))},
             {"c", 5, 7, Undecodable(Floats(5, 3))}});
  auto it = in.Iter(1000, false);
  auto out = Drain(*it);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key, "a");
  EXPECT_EQ(out[0].values, Floats(10, 5));
  EXPECT_EQ(out[1].key, "b");
  const std::string prefix = "block read error on " + in.paths()[0] + ": decode error: unable to decompress block type float for key '";
  // The error is kept in a variable because msg refers to its text.
  Error err = it->Err();
  const std::string& msg = err.message();
  // One error per dropped block, joined by ", ".
  size_t n = 0;
  // Expects three matches: one for a and two for c.
  for (size_t pos = msg.find(prefix); pos != std::string::npos; pos = msg.find(prefix, pos + 1)) ++n;
  EXPECT_EQ(n, 3u) << msg;
  // A match searched only at position 0 means that the text starts with a's error, so errors keep
  // the order in which they occurred.
  EXPECT_EQ(msg.rfind(prefix + "a'", 0), 0u) << msg;
  EXPECT_NE(msg.find(", " + prefix + "c'"), std::string::npos) << msg;
}

TEST(TSMBatchKeyIterator, FailedInputIsRecordedOnceAndTheOthersGoOn) {
  Inputs in;
  TSMReader* r = in.Add({{"a", Enc(Floats(0, 2))}, {"b", Enc(Floats(0, 2))}, {"c", Enc(Floats(0, 2))}});
  in.Add({{"b", Enc(Floats(10, 2))}, {"d", Enc(Floats(0, 2))}});
  auto it = in.Iter(1000, false);
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Read().key, "a");
  // The delete falls between two steps of the iteration and takes the first input from three keys
  // to two. That input drops out with an error, while b and d are still delivered because the
  // second input has them.
  ASSERT_TRUE(r->DeleteRange({"c"}, kMin, kMax).ok());  // the first input's key count changes
  std::vector<std::string> keys;
  while (it->Next()) keys.emplace_back(it->Read().key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "d"}));
  // Comparing the whole text also proves that the error is recorded once, as a second one would be
  // joined on behind it.
  EXPECT_EQ(it->Err().message(), "block read error on " + in.paths()[0] + ": delete during iteration");
}

TEST(TSMBatchKeyIterator, ErrorTexts) {
  TSMErrors errs;
  EXPECT_TRUE(errs.AsError().ok());
  errs.push_back(NewError("one"));
  errs.push_back(NewError("two"));
  EXPECT_EQ(errs.AsError().message(), "one, two");
  // An empty Error as the cause leaves the fixed text without a trailing colon, and
  // compactionAborted then equals errCompactionAborted, so callers can compare against that value.
  EXPECT_EQ(errBlockRead("f.tsm", Error()).message(), "block read error on f.tsm");
  EXPECT_EQ(errBlockRead("f.tsm", NewError("bad")).message(), "block read error on f.tsm: bad");
  EXPECT_EQ(compactionAborted(NewError("x")).message(), "compaction aborted: x");
  EXPECT_EQ(compactionAborted(Error()), errCompactionAborted);
}

TEST(TSMBatchKeyIterator, IndexTimesThatClaimMoreThanTheBlockHolds) {
  // Each first input's block is indexed wider than its points; a second
  // block overlaps it. The merge corrects the times, takes every point once
  // and records no error.
  struct Case {
    std::string name;
    int64_t indexMin, indexMax;
  } cases[] = {{"end too late", 0, 100}, {"start too early", -50, 4}, {"both", -50, 100}};
  for (const Case& c : cases) {
    Inputs in;
    in.AddRaw({{"a", c.indexMin, c.indexMax, Enc(Floats(0, 5))}});
    in.Add({{"a", Enc(Floats(3, 5, 100))}});
    auto it = in.Iter(1000, false);
    Values all;
    for (const auto& b : Drain(*it)) all.insert(all.end(), b.values.begin(), b.values.end());
    // The first input really holds the times 0 to 4 and the second 3 to 7. Times 0 to 2 keep the
    // first input's values; 3 and 4 come from the second as 100 and 101.
    Values want = Floats(0, 3);
    auto tail = Floats(3, 5, 100);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(all, want) << c.name;
    EXPECT_TRUE(it->Err().ok()) << c.name << ": " << it->Err().message();
  }
}

TEST(TSMBatchKeyIterator, EstimatedIndexSizeIsTheMeanOfTheInputs) {
  Inputs in;
  TSMReader* a = in.Add({{"a", Enc(Floats(0, 5))}});
  // The second file has more and longer keys, so the two index sizes differ and the mean cannot be
  // mistaken for either of them.
  TSMReader* b = in.Add({{"abcdefgh", Enc(Floats(0, 5))}, {"b", Enc(Floats(0, 5))}});
  auto it = in.Iter(1000, false);
  // The sum is formed in 64 bits, and the division rounds down.
  EXPECT_EQ(it->EstimatedIndexSize(), int64_t((uint64_t(a->IndexSize()) + b->IndexSize()) / 2));
}

// ---- Differential test against a naive merge -------------------------------------

Value RandomValue(uint8_t kind, int64_t t, std::mt19937_64& rng) {
  switch (kind) {
    // Multiples of 1/8 are exact in binary, so the value and its text come through the merge
    // unchanged.
    case BlockFloat64: return NewFloatValue(t, double(rng() % 1000) / 8);
    // The remainder is made signed before 1000 is subtracted; in unsigned arithmetic the negative
    // half of the range would wrap.
    case BlockInteger: return NewIntegerValue(t, int64_t(rng() % 2000) - 1000);
    case BlockBoolean: return NewBooleanValue(t, rng() % 2 == 0);
    case BlockString: return NewStringValue(t, std::string(rng() % 5, char('a' + rng() % 26)));
    default: return NewUnsignedValue(t, rng());
  }
}

// "key: time=value ..." per key, for readable differences.
std::string Show(const std::map<std::string, Values>& m) {
  std::string s;
  for (const auto& [k, vs] : m) {
    s += k + ":";
    for (const Value& v : vs) {
      std::string str = v.String();
      // Value::String puts the local time in front of the value. The random strings hold no
      // blanks, so the last blank is the one before the value; an empty string shows as nothing
      // after the "=".
      s += " " + std::to_string(v.UnixNano()) + "=" + str.substr(str.rfind(' ') + 1);
    }
    s += "\n";
  }
  return s;
}

TEST(TSMBatchKeyIterator, MatchesANaiveMerge) {
  constexpr int kSize = 10;
  // The fixed seed draws the same rounds in each run, so the round number in a failure message is
  // enough to find the case again.
  std::mt19937_64 rng(20261221);
  for (int round = 0; round < 200; ++round) {
    Inputs in;
    const bool fast = round % 4 == 3;
    const int files = 1 + int(rng() % 4);
    const int keys = 1 + int(rng() % 5);
    std::map<std::string, std::map<int64_t, Value>> want;
    // Input blocks of each key in time order of their first point, and
    // whether the key had tombstones or overlaps anywhere.
    std::map<std::string, std::vector<std::vector<uint8_t>>> stored;
    std::map<std::string, bool> dirty;
    for (int f = 0; f < files; ++f) {
      std::vector<InBlock> blocks;
      std::vector<std::pair<std::string, Values>> decoded;
      for (int k = 0; k < keys; ++k) {
        // Leaves a key out of about a quarter of the files, so that the inputs hold different sets
        // of keys.
        if (rng() % 4 == 0) continue;
        std::string key = "k" + std::to_string(k);
        int64_t t = int64_t(rng() % 40);
        for (int nb = 1 + int(rng() % 3); nb > 0; --nb) {
          Values v;
          // Favours blocks of exactly kSize points, which random lengths from 1 to 10 would seldom
          // give and which the check for copied blocks depends on.
          int64_t n = rng() % 3 == 0 ? kSize : 1 + int64_t(rng() % kSize);
          for (int64_t i = 0; i < n; ++i) {
            // The type depends on the key number alone, so a key has one type in all files.
            v.push_back(RandomValue(uint8_t(k % 5), t, rng));
            t += 1 + int64_t(rng() % 3);
          }
          // Sometimes the next block starts inside this one (after its
          // start, so that the file's index keeps the blocks in this order).
          if (rng() % 3 == 0) t = std::max(v.front().UnixNano() + 1, t - int64_t(rng() % 20));
          blocks.push_back({key, Enc(v)});
          decoded.emplace_back(key, std::move(v));
        }
      }
      if (blocks.empty()) {  // a file holds at least one block
        // Type 0 is what k0 has in the other files too, so this filler block cannot mix types
        // under one key.
        Values v{RandomValue(0, 1, rng)};
        blocks.push_back({"k0", Enc(v)});
        decoded.emplace_back("k0", std::move(v));
      }
      TSMReader* r = in.Add(blocks);
      for (int k = 0; k < keys; ++k) {
        if (rng() % 3 != 0) continue;
        // The range starts at 0 to 59 and spans up to 15 timestamps. The key may be one that this
        // file left out; the delete must succeed all the same.
        int64_t a = int64_t(rng() % 60), b = a + int64_t(rng() % 15);
        std::string key = "k" + std::to_string(k);
        ASSERT_TRUE(r->DeleteRange({key}, a, b).ok());
      }
      // What is deleted is what the reader reports: a key it dropped, or the
      // ranges it keeps for the key.
      for (size_t i = 0; i < decoded.size(); ++i) {
        const auto& [key, v] = decoded[i];
        if (!r->Contains(key)) continue;
        stored[key].push_back(blocks[i].bytes);
        const std::vector<TimeRange> ranges = r->TombstoneRange(key);
        dirty[key] = dirty[key] || !ranges.empty();
        for (const Value& x : v) {
          bool deleted = false;
          // A tombstone cuts only the points of its own file. If another input has a point at the
          // same time, that one stays and is expected in the output.
          for (const TimeRange& t : ranges) deleted |= x.UnixNano() >= t.Min && x.UnixNano() <= t.Max;
          // The files are handled in input order, so plain assignment lets the later input, or the
          // later block of one file, win a timestamp.
          if (!deleted) want[key][x.UnixNano()] = x;
        }
      }
    }
    // A key is clean when no two of its blocks overlap and it has no
    // tombstones; its full blocks in front of any small one pass as stored.
    std::map<std::string, std::vector<std::vector<uint8_t>>> mustCopy;
    for (auto& [key, bl] : stored) {
      std::vector<Values> vs;
      for (const auto& b : bl) {
        Values v;
        DecodeBlock(b, &v);
        vs.push_back(std::move(v));
      }
      std::vector<size_t> order(vs.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(),
                [&](size_t a, size_t b) { return vs[a].front().UnixNano() < vs[b].front().UnixNano(); });
      bool clean = !dirty[key];
      for (size_t i = 1; i < order.size(); ++i) {
        // In time order it is enough to compare neighbours. Blocks that share just one timestamp
        // count as overlapping, hence the strict comparison.
        clean &= vs[order[i - 1]].back().UnixNano() < vs[order[i]].front().UnixNano();
      }
      if (!clean || fast) continue;
      for (size_t i : order) {
        // Full blocks behind a small one may be merged with it: of the sizes 10, 10, 4, 10 only
        // the first two must come back as stored.
        if (vs[i].size() < size_t(kSize)) break;
        mustCopy[key].push_back(bl[i]);
      }
    }

    auto it = in.Iter(kSize, fast);
    auto out = Drain(*it);
    ASSERT_TRUE(it->Err().ok()) << it->Err().message();
    std::map<std::string, Values> got;
    std::string last;
    for (size_t i = 0; i < out.size(); ++i) {
      const OutBlock& b = out[i];
      ASSERT_FALSE(b.values.empty());
      if (b.key != last) {
        // Keys must strictly ascend, so a key whose blocks have ended can never return later.
        ASSERT_TRUE(last.empty() || last < b.key) << "round " << round << ": " << last << " then " << b.key;
        last = b.key;
      }
      EXPECT_EQ(b.minTime, b.values.front().UnixNano()) << "round " << round;
      EXPECT_EQ(b.maxTime, b.values.back().UnixNano()) << "round " << round;
      bool keysLast = i + 1 == out.size() || out[i + 1].key != b.key;
      // Only the last block of a key may be short. No input block has more than kSize points, so a
      // block copied as stored meets the exact count too.
      if (!fast && !keysLast) {
        EXPECT_EQ(b.values.size(), size_t(kSize)) << "round " << round << " key " << b.key;
      }
      Values& g = got[b.key];
      if (!g.empty()) {
        // Strictly less, so that no timestamp appears in two blocks of a key.
        ASSERT_LT(g.back().UnixNano(), b.values.front().UnixNano()) << "round " << round;
      }
      g.insert(g.end(), b.values.begin(), b.values.end());
    }
    std::map<std::string, Values> wantValues;
    // A key enters want only with a surviving point, so a key deleted completely is missing here
    // just as it must be missing from the output.
    for (const auto& [key, m] : want) {
      for (const auto& [t, v] : m) wantValues[key].push_back(v);
    }
    ASSERT_EQ(Show(got), Show(wantValues)) << "round " << round;
    for (const auto& [key, copies] : mustCopy) {
      for (const auto& bytes : copies) {
        bool found = false;
        for (const auto& b : out) found |= b.key == key && b.bytes == bytes;
        EXPECT_TRUE(found) << "round " << round << ": a clean full block of " << key << " was re-encoded";
      }
    }
  }
}

}  // namespace
}  // namespace vorn::tsm1
