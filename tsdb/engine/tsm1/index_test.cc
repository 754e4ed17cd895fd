#include "tsdb/engine/tsm1/index.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/mmap/mmap.h"
#include "pkg/testutil/sanitizer.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"
#include "tsdb/engine/tsm1/writer.h"

namespace vorn::tsm1 {
namespace {

using testutil::MakeBlock;

struct BlockDesc {
  std::string key;
  int64_t min, max;
  uint8_t type = 1;
};

// The bytes of a TSM file holding one small block per description.
std::string BuildFile(const std::vector<BlockDesc>& blocks) {
  StringSink out;
  auto w = NewTSMWriter(&out);
  EXPECT_TRUE(w.has_value());
  for (const BlockDesc& b : blocks) EXPECT_TRUE((*w)->WriteBlock(b.key, b.min, b.max, MakeBlock(b.type, 9)).ok());
  EXPECT_TRUE((*w)->WriteIndex().ok());
  EXPECT_TRUE((*w)->Flush().ok());
  return out.data;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A file and its parsed index; the file owns the bytes the index views.
struct Opened {
  explicit Opened(const std::vector<BlockDesc>& blocks) : file(BuildFile(blocks)) {
    auto section = indexSection(Bytes(file));
    EXPECT_TRUE(section.has_value());
    bytes.assign(section->begin(), section->end());
    Error err = index.UnmarshalBinary(bytes);
    EXPECT_TRUE(err.ok()) << err.message();
  }
  std::string file;
  std::vector<uint8_t> bytes;
  indirectIndex index;
};

std::vector<std::string> Keys(const indirectIndex& idx) {
  std::vector<std::string> out;
  for (int i = 0; i < idx.KeyCount(); ++i) out.emplace_back(idx.KeyAt(i).first);
  return out;
}

TEST(IndirectIndex, EmptyIndex) {
  indirectIndex idx;
  ASSERT_TRUE(idx.UnmarshalBinary({}).ok());
  EXPECT_EQ(idx.KeyCount(), 0);
  EXPECT_EQ(idx.Seek("x"), 0);
  EXPECT_FALSE(idx.Contains("x"));
  EXPECT_TRUE(idx.Entries("x").empty());
  EXPECT_EQ(idx.KeyAt(0).first, "");
}

TEST(IndirectIndex, LookupsByKeyAndPosition) {
  Opened f({{"a", 1, 2, 0}, {"a", 3, 4, 0}, {"c", 10, 20, 3}});
  const indirectIndex& idx = f.index;
  ASSERT_EQ(idx.KeyCount(), 2);

  struct SeekCase {
    const char* key;
    int pos;
  } seeks[] = {{"", 0}, {"a", 0}, {"b", 1}, {"c", 1}, {"d", 2}};
  for (const SeekCase& c : seeks) EXPECT_EQ(idx.Seek(c.key), c.pos) << c.key;

  // "b" lies within the key range but is absent.
  EXPECT_TRUE(idx.ContainsKey("b"));
  EXPECT_FALSE(idx.Contains("b"));
  EXPECT_FALSE(idx.ContainsKey("d"));
  auto t = idx.Type("b");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "key does not exist: b");
  EXPECT_EQ(idx.Type("c").value(), 3);

  auto entries = idx.Entries("a");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (IndexEntry{1, 2, 5, 13}));
  EXPECT_EQ(entries[1], (IndexEntry{3, 4, 18, 13}));
  EXPECT_EQ(idx.Entry("a", 3)->Offset, 18);
  EXPECT_FALSE(idx.Entry("a", 5).has_value());

  // The reusable list keeps its storage.
  std::vector<IndexEntry> reuse;
  reuse.reserve(8);
  const IndexEntry* storage = reuse.data();
  idx.ReadEntries("c", &reuse);
  ASSERT_EQ(reuse.size(), 1u);
  EXPECT_EQ(reuse.data(), storage);

  auto [key, type] = idx.Key(1, &reuse);
  EXPECT_EQ(key, "c");
  EXPECT_EQ(type, 3);
  EXPECT_EQ(reuse.size(), 1u);
  for (int bad : {-1, 2}) {
    auto [k, ty] = idx.Key(bad, &reuse);
    EXPECT_EQ(k, "");
    EXPECT_EQ(ty, 0);
    EXPECT_TRUE(reuse.empty());
    EXPECT_EQ(idx.KeyAt(bad).first, "");
  }

  EXPECT_EQ(idx.KeyRange(), (std::pair<std::string_view, std::string_view>("a", "c")));
  EXPECT_EQ(idx.TimeRange(), (std::pair<int64_t, int64_t>(1, 20)));
  EXPECT_EQ(idx.Size(), f.bytes.size());
  EXPECT_TRUE(idx.OverlapsKeyRange("b", "b"));
  EXPECT_FALSE(idx.OverlapsKeyRange("d", "e"));
  EXPECT_TRUE(idx.OverlapsTimeRange(20, 30));
  EXPECT_FALSE(idx.OverlapsTimeRange(21, 30));
}

// A file of many keys with varying key lengths, block counts and block
// types: the index agrees with the layout reader on every key, and Seek
// finds every key and every gap between keys.
TEST(IndirectIndex, AgreesWithTheLayoutReader) {
  std::mt19937 rng(7);
  std::vector<BlockDesc> blocks;
  std::set<std::string> names;
  while (names.size() < 300) names.insert(std::string(1 + rng() % 40, char('a' + rng() % 26)) + std::to_string(rng()));
  for (const std::string& name : names) {
    const int n = 1 + int(rng() % 5);
    const uint8_t type = uint8_t(rng() % 5);
    for (int b = 0; b < n; ++b) blocks.push_back({name, b * 100, b * 100 + int64_t(rng() % 100), type});
  }
  Opened f(blocks);
  auto layout = testutil::ReadLayout(f.file);
  ASSERT_EQ(layout.size(), names.size());
  ASSERT_EQ(f.index.KeyCount(), int(names.size()));
  std::vector<IndexEntry> entries;
  for (size_t i = 0; i < layout.size(); ++i) {
    const auto& want = layout[i];
    auto [key, type] = f.index.Key(int(i), &entries);
    EXPECT_EQ(key, want.key);
    EXPECT_EQ(type, want.type);
    ASSERT_EQ(entries.size(), want.entries.size());
    for (size_t e = 0; e < entries.size(); ++e) {
      EXPECT_EQ(entries[e], (IndexEntry{want.entries[e].min, want.entries[e].max, want.entries[e].offset,
                                        want.entries[e].size}));
    }
    EXPECT_EQ(f.index.Entries(want.key), entries);
    EXPECT_EQ(f.index.Seek(want.key), int(i));
    EXPECT_EQ(f.index.Seek(want.key + '\0'), int(i + 1));
    EXPECT_EQ(f.index.Type(want.key).value(), want.type);
  }
}

TEST(IndirectIndex, MaxTimeStartsAtZero) {
  Opened f({{"a", -20, -10}, {"b", -5, -1}});
  EXPECT_EQ(f.index.TimeRange(), (std::pair<int64_t, int64_t>(-20, 0)));
}

TEST(IndirectIndex, DeleteKeys) {
  Opened f({{"a", 0, 1}, {"b", 0, 1}, {"c", 0, 1}, {"d", 0, 1}});
  indirectIndex& idx = f.index;
  std::vector<std::string> keys = {"c", "a", "zz"};
  idx.Delete(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "zz"}));
  EXPECT_EQ(Keys(idx), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(idx.Seek("d"), 1);
  EXPECT_FALSE(idx.Contains("a"));
  EXPECT_FALSE(idx.Type("c").has_value());
  // The key range stays that of the file as parsed.
  EXPECT_EQ(idx.KeyRange().first, "a");

  std::vector<std::string> absent = {"bb"};
  idx.Delete(absent);
  std::vector<std::string> none;
  idx.Delete(none);
  EXPECT_EQ(Keys(idx), (std::vector<std::string>{"b", "d"}));

  std::vector<std::string> last = {"d"};
  idx.Delete(last);
  EXPECT_EQ(Keys(idx), (std::vector<std::string>{"b"}));
  EXPECT_EQ(idx.KeyRange().second, "d");
}

TEST(IndirectIndex, DeleteRangeCoversKeysStepByStep) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Opened f({{"k", 10, 20}, {"k", 30, 40}, {"other", 10, 40}});
  indirectIndex& idx = f.index;
  auto del = [&](std::vector<std::string> keys, int64_t min, int64_t max) { idx.DeleteRange(keys, min, max); };

  // Outside the file's time range: nothing happens.
  del({"k"}, 41, 50);
  EXPECT_TRUE(idx.TombstoneRange("k").empty());

  del({"k"}, 15, 35);
  EXPECT_TRUE(idx.Contains("k"));
  EXPECT_FALSE(idx.ContainsValue("k", 15));  // inside a recorded range, though a block holds it
  EXPECT_TRUE(idx.ContainsValue("k", 14));
  EXPECT_FALSE(idx.ContainsValue("k", 25));  // no block holds it

  // Adjacent ranges join (15 = 14 + 1) but do not reach 40 yet.
  del({"k"}, 5, 14);
  EXPECT_TRUE(idx.Contains("k"));
  EXPECT_EQ(idx.TombstoneRange("k"), (std::vector<TimeRange>{{5, 14}, {15, 35}}));

  // The third range completes the cover: the key goes, its ranges stay.
  del({"k"}, 36, 45);
  EXPECT_FALSE(idx.Contains("k"));
  EXPECT_EQ(idx.TombstoneRange("k").size(), 3u);
  EXPECT_EQ(Keys(idx), (std::vector<std::string>{"other"}));

  // A range covering the key's blocks removes it at once.
  del({"other"}, 5, 45);
  EXPECT_EQ(idx.KeyCount(), 0);

  Opened g({{"a", 0, 1}, {"b", 0, 1}});
  std::vector<std::string> keys = {"b", "a"};
  g.index.DeleteRange(keys, kMin, kMax);
  EXPECT_EQ(g.index.KeyCount(), 0);
  EXPECT_TRUE(g.index.TombstoneRange("a").empty());
}

TEST(IndirectIndex, DeleteRangeSeesTheWholeSpanOfOverlappingBlocks) {
  // The first block reaches past the last one: a delete after the last
  // block's end still falls inside the key's data and must be recorded.
  Opened f({{"k", 0, 100}, {"k", 10, 20}});
  std::vector<std::string> keys = {"k"};
  f.index.DeleteRange(keys, 50, 60);
  EXPECT_EQ(f.index.TombstoneRange("k"), (std::vector<TimeRange>{{50, 60}}));
  EXPECT_FALSE(f.index.ContainsValue("k", 55));
  // A range over the whole span removes the key.
  f.index.DeleteRange(keys, 0, 100);
  EXPECT_FALSE(f.index.Contains("k"));
}

TEST(IndirectIndex, DeleteRangeComparesEachRangeWithItsPredecessor) {
  Opened f({{"k", 0, 100}, {"k", 101, 200}});
  for (auto [min, max] : std::vector<std::pair<int64_t, int64_t>>{{10, 20}, {0, 150}, {140, 200}}) {
    std::vector<std::string> keys = {"k"};
    f.index.DeleteRange(keys, min, max);
  }
  EXPECT_TRUE(f.index.Contains("k"));
  EXPECT_EQ(f.index.TombstoneRange("k"), (std::vector<TimeRange>{{0, 150}, {10, 20}, {140, 200}}));
}

TEST(IndirectIndex, RejectsMalformedIndexes) {
  std::string file = BuildFile({{"a", 0, 1}, {"b", 2, 3}});
  auto section = indexSection(Bytes(file));
  ASSERT_TRUE(section.has_value());
  const std::string good(reinterpret_cast<const char*>(section->data()), section->size());
  const size_t rec = good.size() / 2;  // two records of equal length
  ASSERT_EQ(rec, 2u + 1 + 1 + 2 + 28);

  auto withByte = [&](size_t pos, char v) {
    std::string s = good;
    s[pos] = v;
    return s;
  };
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"two bytes", good.substr(0, 2), "indirectIndex: not enough data for key length value"},
      {"no count", good.substr(0, 5), "indirectIndex: not enough data for index entries count"},
      {"no min time", good.substr(0, 14), "indirectIndex: not enough data for min time"},
      {"no max time", good.substr(0, 22), "indirectIndex: not enough data for max time"},
      {"entry cut short", good.substr(0, rec - 1),
       "indirectIndex: entries of key record at offset 0 end at 34, past the index of 33 bytes"},
      {"count 0", withByte(5, 0), "indirectIndex: key record at offset 0 has no entries"},
      {"count too large", withByte(rec + 5, 2), "indirectIndex: not enough data for max time"},
      {"duplicate key", withByte(rec + 2, 'a'), "indirectIndex: key record at offset 34 is not above the key before it"},
      {"descending keys", withByte(2, 'c'), "indirectIndex: key record at offset 34 is not above the key before it"},
  };
  for (const Case& c : cases) {
    indirectIndex idx;
    EXPECT_EQ(idx.UnmarshalBinary(Bytes(c.bytes)).message(), c.want) << c.name;
  }

  // Every prefix either fails or, cut at a record boundary, holds the whole
  // records before the cut.
  for (size_t n = 1; n <= good.size(); ++n) {
    std::string prefix = good.substr(0, n);
    indirectIndex idx;
    Error err = idx.UnmarshalBinary(Bytes(prefix));
    if (n % rec == 0) {
      EXPECT_TRUE(err.ok()) << n;
      EXPECT_EQ(idx.KeyCount(), int(n / rec));
    } else {
      EXPECT_FALSE(err.ok()) << n;
    }
  }
}

TEST(IndirectIndex, IndexSectionMustFitTheFile) {
  std::string file = BuildFile({{"a", 0, 1}});
  auto good = indexSection(Bytes(file));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->size(), 34u);

  auto withFooter = [&](uint64_t start) {
    std::string s = file;
    for (int i = 0; i < 8; ++i) s[s.size() - 1 - size_t(i)] = char(start >> (8 * i));
    return s;
  };
  EXPECT_EQ(indexSection(Bytes(std::string(7, '\0'))).error().message(),
            "mmapAccessor: byte slice too small for indirectIndex");
  for (uint64_t start : {uint64_t(0), uint64_t(4), uint64_t(file.size() - 8), ~uint64_t(0)}) {
    std::string bad = withFooter(start);
    auto r = indexSection(Bytes(bad));
    ASSERT_FALSE(r.has_value()) << start;
    EXPECT_EQ(r.error().message().rfind("mmapAccessor: invalid indexStart: " + std::to_string(start), 0), 0u);
  }
}

// One key record of an index built by hand.
struct RawRecord {
  std::string key;
  uint8_t type = 0;
  std::vector<std::array<int64_t, 2>> times;  // MinTime, MaxTime of each entry
};

std::string IndexBytes(const std::vector<RawRecord>& records) {
  std::string out;
  int64_t offset = 5;
  for (const RawRecord& r : records) {
    binaryutil::AppendUint16BE(&out, uint16_t(r.key.size()));
    out += r.key;
    out += char(r.type);
    binaryutil::AppendUint16BE(&out, uint16_t(r.times.size()));
    for (const auto& t : r.times) {
      binaryutil::AppendUint64BE(&out, uint64_t(t[0]));
      binaryutil::AppendUint64BE(&out, uint64_t(t[1]));
      binaryutil::AppendUint64BE(&out, uint64_t(offset));
      binaryutil::AppendUint32BE(&out, 17);
      offset += 17;
    }
  }
  return out;
}

// Random ascending keys of 1 to 40 bytes (a few far longer), 1 to 4 entries
// (a few 150), times anywhere in the 64-bit range.
std::vector<RawRecord> RandomRecords(std::mt19937_64& rng, size_t n, bool knownTypes) {
  std::set<std::string> keys;
  while (keys.size() < n) {
    const size_t len = rng() % 16 == 0 ? 200 + rng() % 400 : 1 + rng() % 40;
    std::string k(len, '\0');
    for (char& c : k) c = char(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 3);
    keys.insert(k);
  }
  std::vector<RawRecord> out;
  for (const std::string& k : keys) {
    RawRecord r{k, uint8_t(knownTypes ? rng() % 5 : 5 + rng() % 250), {}};
    const size_t count = rng() % 20 == 0 ? 150 : 1 + rng() % 4;
    for (size_t e = 0; e < count; ++e) {
      const int64_t a = int64_t(rng()) >> (rng() % 40), b = int64_t(rng()) >> (rng() % 40);
      r.times.push_back({std::min(a, b), std::max(a, b)});
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Everything a parse leaves behind: the error, or the keys in order with
// their types and entries, the key range and the time range.
struct ParseResult {
  std::string err;
  std::vector<std::string> records;
  std::string minKey, maxKey;
  std::pair<int64_t, int64_t> times;
  bool operator==(const ParseResult&) const = default;
  friend void PrintTo(const ParseResult& r, std::ostream* os) {
    *os << "{err \"" << r.err << "\", " << r.records.size() << " records, keys " << testing::PrintToString(r.minKey)
        << ".." << testing::PrintToString(r.maxKey) << ", times " << r.times.first << ".." << r.times.second << "}";
  }
};

// Parses with the index split into `parts` (1: in one piece). With
// releaseBytes the bytes are parsed from a mapping of a file holding them,
// letting their pages go after every releaseBytes.
ParseResult ParseSplit(const std::string& bytes, size_t parts, size_t releaseBytes = 0) {
  const detail::IndexSplit saved = detail::indexSplit;
  detail::indexSplit = parts == 1 ? detail::IndexSplit{std::numeric_limits<size_t>::max(), 1, 1}
                                  : detail::IndexSplit{0, 1, parts};
  mmap::Mapping mapped;
  std::span<const uint8_t> b = Bytes(bytes);
  if (releaseBytes > 0) {
    detail::indexSplit.releaseBytes = releaseBytes;
    tsm1::testutil::TempDir dir;
    const std::string path = dir.Join("index");
    std::ofstream(path, std::ios::binary) << bytes;
    auto m = mmap::Mapping::FromPath(path);
    EXPECT_TRUE(m.has_value());
    mapped = std::move(*m);
    b = mapped.bytes();
  }
  indirectIndex idx;
  const Error err = idx.UnmarshalBinary(b, releaseBytes > 0);
  detail::indexSplit = saved;
  ParseResult r;
  if (err) {
    r.err = err.message();
    return r;
  }
  std::vector<IndexEntry> entries;
  for (int i = 0; i < idx.KeyCount(); ++i) {
    auto [key, type] = idx.Key(i, &entries);
    std::string rec = std::string(key) + "|" + std::to_string(type);
    for (const IndexEntry& e : entries) rec += fmt::format("|{},{},{},{}", e.MinTime, e.MaxTime, e.Offset, e.Size);
    r.records.push_back(std::move(rec));
  }
  r.minKey = idx.KeyRange().first;
  r.maxKey = idx.KeyRange().second;
  r.times = idx.TimeRange();
  return r;
}

constexpr size_t kPartCounts[] = {2, 3, 5, 8, 16};

// A parse in parts gives what one parse gives, on valid indexes of every
// shape (records that span whole parts, block types no probe takes for a
// record's start).
TEST(IndirectIndexInParts, ValidIndexesParseAsInOnePiece) {
  std::mt19937_64 rng(82);
  // Fewer under ThreadSanitizer, where each parse in parts is slow.
  const int rounds = vorn::testutil::kUnderThreadSanitizer ? 8 : 40;
  for (int round = 0; round < rounds; ++round) {
    const std::string bytes = IndexBytes(RandomRecords(rng, 1 + rng() % 120, round % 8 != 7));
    const ParseResult whole = ParseSplit(bytes, 1);
    ASSERT_EQ(whole.err, "") << round;
    for (size_t parts : kPartCounts) EXPECT_EQ(ParseSplit(bytes, parts), whole) << round << " in " << parts;
  }
}

// An index large enough that the crew's threads take parts while the caller
// parses its own.
TEST(IndirectIndexInParts, LargeIndexParsesAsInOnePiece) {
  std::vector<RawRecord> records;
  for (int i = 0; i < 20000; ++i) {
    records.push_back({fmt::format("cpu,host=server{:07d}#!~#usage", i), uint8_t(i % 5), {{i, i + 1}}});
  }
  const std::string bytes = IndexBytes(records);
  const ParseResult whole = ParseSplit(bytes, 1);
  ASSERT_EQ(whole.records.size(), records.size());
  for (size_t parts : {size_t(3), size_t(8)}) EXPECT_EQ(ParseSplit(bytes, parts), whole) << parts;
}

// A parse that lets the pages of its bytes go as it goes, in one piece or in
// parts, runs after run: the same records, ranges and first failure.
TEST(IndirectIndexInParts, ReleasingPagesParsesAlike) {
  std::vector<RawRecord> records;
  for (int i = 0; i < 20000; ++i) {
    records.push_back({fmt::format("cpu,host=server{:07d}#!~#usage", i), uint8_t(i % 5), {{i, i + 1}}});
  }
  const std::string good = IndexBytes(records);
  std::string damaged = good;
  damaged[damaged.size() * 2 / 3] ^= char(0x5A);
  for (const std::string& bytes : {good, damaged}) {
    const ParseResult whole = ParseSplit(bytes, 1);
    // Runs of a few pages and of one byte (a run per record).
    for (size_t every : {size_t(3 * 4096 + 17), size_t(1)}) {
      for (size_t parts : {size_t(1), size_t(3), size_t(8)}) {
        EXPECT_EQ(ParseSplit(bytes, parts, every), whole) << parts << " parts, runs of " << every << ": " << whole.err;
      }
    }
  }
}

// The same on damaged indexes: the first failing record in order decides the
// error, wherever the parts begin.
TEST(IndirectIndexInParts, DamagedIndexesFailAsInOnePiece) {
  std::mt19937_64 rng(1982);
  const int rounds = vorn::testutil::kUnderThreadSanitizer ? 2 : 12;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<RawRecord> records = RandomRecords(rng, 20 + rng() % 60, true);
    const std::string good = IndexBytes(records);
    const size_t L = good.size();
    std::vector<std::string> damaged;
    for (int i = 0; i < 12; ++i) {
      std::string s = good;
      for (int f = 0, flips = 1 + int(rng() % 3); f < flips; ++f) s[rng() % L] ^= char(1 + rng() % 255);
      damaged.push_back(std::move(s));
    }
    for (int i = 0; i < 4; ++i) damaged.push_back(good.substr(0, 1 + rng() % (L - 1)));
    for (size_t parts : {size_t(2), size_t(3), size_t(5)}) {
      for (size_t k = 1; k < parts; ++k) {
        // Bytes around the place where part k begins.
        const size_t at = L * k / parts;
        for (int i = 0; i < 3; ++i) {
          std::string s = good;
          s[std::min(L - 1, at - std::min<size_t>(at, 40) + rng() % 80)] ^= char(1 + rng() % 255);
          damaged.push_back(std::move(s));
        }
        damaged.push_back(good.substr(0, at + rng() % 3));
      }
    }
    // Keys out of order where the records swapped lie on either side of a
    // part's beginning.
    size_t pos = 0;
    for (size_t r = 0; r + 1 < records.size(); ++r) {
      const size_t next = pos + IndexBytes({records[r]}).size();
      if (pos < L / 2 && L / 2 <= next) {
        std::vector<RawRecord> swapped = records;
        std::swap(swapped[r], swapped[r + 1]);
        damaged.push_back(IndexBytes(swapped));
      }
      pos = next;
    }
    for (size_t d = 0; d < damaged.size(); ++d) {
      const ParseResult whole = ParseSplit(damaged[d], 1);
      for (size_t parts : kPartCounts) {
        EXPECT_EQ(ParseSplit(damaged[d], parts), whole) << round << "/" << d << " in " << parts << ": " << whole.err;
      }
    }
  }
}

// A record whose key holds what looks like a record chain: the part that
// begins inside that key takes a false start, whose chain meets the true one
// at the record after. The false record's times must not count (its entry,
// the long record's second, would lower the smallest MinTime to -5).
TEST(IndirectIndexInParts, FalseStartJoinsTheTrueChain) {
  std::vector<RawRecord> before, after;
  for (int i = 0; i < 40; ++i) before.push_back({fmt::format("a{:03d}", i), 1, {{10, 20}}});
  for (int i = 0; i < 40; ++i) after.push_back({fmt::format("m{:03d}", i), 1, {{30, 40}}});
  // The long record: key "k", 'a' x 3000, then the false record's key length
  // and a key of zero bytes that reaches into the record's own last entry,
  // whose last 31 bytes then read as type 0, one entry and that entry.
  RawRecord longRec{"k" + std::string(3000, 'a'), 1, {{50, 60}, {-5, 70}}};
  const size_t prefix = IndexBytes(before).size();
  const size_t fakeAt = prefix + 2 + longRec.key.size();
  // The false key runs from after its length to the last entry's last 31
  // bytes: 2 more key bytes + 2 zero key bytes, type, count, first entry
  // less 3 bytes.
  const size_t fakeKeyLen = 2 + 1 + 2 + 28 - 3;
  longRec.key += std::string(1, char(fakeKeyLen >> 8)) + char(fakeKeyLen & 0xFF);
  longRec.key += std::string(2, '\0');
  std::vector<RawRecord> records = before;
  records.push_back(longRec);
  records.insert(records.end(), after.begin(), after.end());
  std::string bytes = IndexBytes(records);
  // The first entry's Size (17 = 00 00 00 11) ends in the false record's type
  // byte and count: make it 00 00 00 | 00 01 ... by writing Size 1.
  const size_t longEnd = fakeAt + 2 + 2 + 1 + 2 + 2 * 28;
  bytes[longEnd - 28 - 1] = 1;
  bytes[longEnd - 28 - 2] = 0;
  bytes[longEnd - 28 - 3] = 0;
  const ParseResult whole = ParseSplit(bytes, 1);
  ASSERT_EQ(whole.err, "");
  ASSERT_EQ(whole.records.size(), 81u);
  EXPECT_EQ(whole.times, (std::pair<int64_t, int64_t>{10, 70}));
  // Two parts: the second begins inside the long key, before the false start.
  const size_t L = bytes.size();
  ASSERT_GT(L / 2, prefix);
  ASSERT_LT(L / 2, fakeAt);
  EXPECT_EQ(ParseSplit(bytes, 2), whole);
}

}  // namespace
}  // namespace vorn::tsm1
