#include "tsdb/index/tsi1/tag_block.h"

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/index/tsi1/block_test_util.h"
#include "tsdb/index/tsi1/encoding.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsi1 {
namespace {

using tsdb::testutil::Hex;

struct Value {
  std::string value;
  bool deleted = false;
  std::vector<uint64_t> ids;
};
struct Key {
  std::string key;
  bool deleted = false;
  std::vector<Value> values;
};

// Encodes keys (already in order) into one block.
std::string Encode(const std::vector<Key>& keys) {
  bufio::StringSink out;
  TagBlockEncoder enc(&out);
  for (const Key& k : keys) {
    EXPECT_TRUE(enc.EncodeKey(k.key, k.deleted).ok());
    for (const Value& v : k.values) {
      auto ss = tsdb::NewSeriesIDSet(v.ids);
      EXPECT_TRUE(enc.EncodeValue(v.value, v.deleted, *ss).ok());
    }
  }
  EXPECT_TRUE(enc.Close().ok());
  EXPECT_EQ(enc.N(), int64_t(out.data.size()));
  return out.data;
}

using Block = testutil::Parsed<TagBlock>;

std::vector<std::string> Values(TagValueIterator* itr) {
  std::vector<std::string> out;
  while (const TagValueElem* e = itr->Next()) out.push_back(std::string(e->Value()) + (e->Deleted() ? "!" : ""));
  return out;
}

TEST(TagBlock, EmptyBlockBytes) {
  const std::string b = Encode({});
  // 0x00, a key hash index of capacity 2 with empty slots, the trailer.
  std::string want("\x00", 1);
  for (uint64_t v : {2, 0, 0, /*trailer*/ 1, 0, 1, 0, 1, 24, 83}) binaryutil::AppendUint64BE(&want, v);
  binaryutil::AppendUint16BE(&want, 1);
  EXPECT_EQ(b.size(), 83u);
  EXPECT_EQ(Hex(b), Hex(want));

  Block blk(b);
  EXPECT_EQ(blk.blk.TagKeyIterator()->Next(), nullptr);
  EXPECT_EQ(blk.blk.TagKeyElem("k"), nullptr);
  TagBlockTrailer t;
  ASSERT_TRUE(ReadTagBlockTrailer(AsBytes(b), &t).ok());
  EXPECT_EQ(t.ValueData, (TagBlockSection{1, 0}));
  EXPECT_EQ(t.KeyData, (TagBlockSection{1, 0}));
  EXPECT_EQ(t.HashIndex, (TagBlockSection{1, 24}));
  EXPECT_EQ(t.Size, 83);
  EXPECT_EQ(t.Version, 1);
}

TEST(TagBlock, KeyWithoutValues) {
  Block blk(Encode({{"host", false, {}}}));
  auto k = blk.blk.TagKeyElem("host");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->data.offset, 1);
  EXPECT_EQ(k->data.size, 0);
  EXPECT_EQ(k->hashIndex.offset, 1);
  EXPECT_EQ(k->hashIndex.size, 24);
  EXPECT_EQ(Hex(AsString(k->hashIndex.buf)), Hex(std::string("\0\0\0\0\0\0\0\x02", 8) + std::string(16, '\0')));
  EXPECT_EQ(blk.blk.TagValueElem("host", "a"), nullptr);
  EXPECT_TRUE(Values(k->TagValueIterator().get()).empty());
}

TEST(TagBlock, Capacities) {
  auto values = [](int n) {
    std::vector<Value> out;
    for (int i = 0; i < n; ++i) out.push_back({fmt::format("v{:02d}", i), false, {uint64_t(i + 1)}});
    return out;
  };
  struct Case {
    int values;
    int64_t capacity;
  } cases[] = {{0, 2}, {1, 2}, {2, 4}, {3, 4}, {6, 8}, {7, 16}, {12, 16}, {13, 32}};
  for (const Case& c : cases) {
    Block blk(Encode({{"k", false, values(c.values)}}));
    auto k = blk.blk.TagKeyElem("k");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(int64_t(binaryutil::Uint64BE(k->hashIndex.buf.data())), c.capacity) << c.values;
  }
  Block four(Encode({{"a", false, {}}, {"b", false, {}}, {"c", false, {}}, {"d", false, {}}}));
  EXPECT_EQ(binaryutil::Uint64BE(four.blk.hashData().data()), 8u);

  // The first value element of the first key sits at position 1.
  Block one(Encode({{"k", false, values(1)}}));
  TagBlockKeyElem k;
  ASSERT_TRUE(one.blk.DecodeTagKeyElem("k", &k));
  EXPECT_EQ(k.data.offset, 1);
  EXPECT_EQ(binaryutil::Uint64BE(k.hashIndex.buf.data() + 8) + binaryutil::Uint64BE(k.hashIndex.buf.data() + 16), 1u);
}

TEST(TagBlock, DeletedKeysAndValues) {
  const std::string b = Encode({{"dead", true, {}}, {"live", false, {{"gone", true, {4}}, {"here", false, {5}}}}});
  const auto decoded = testutil::DecodeTagBlock(b);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].flag, 0x01);
  EXPECT_EQ(decoded[1].flag, 0x00);
  EXPECT_EQ(decoded[1].values[0].flag, 0x03);
  EXPECT_EQ(decoded[1].values[1].flag, 0x02);

  Block blk(b);
  auto dead = blk.blk.TagKeyElem("dead");
  ASSERT_NE(dead, nullptr);
  EXPECT_TRUE(dead->Deleted());
  auto gone = blk.blk.TagValueElem("live", "gone");
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(gone->Deleted());
  EXPECT_EQ(*gone->SeriesIDs(), std::vector<uint64_t>{4});
  EXPECT_FALSE(blk.blk.TagValueElem("live", "here")->Deleted());

  auto itr = blk.blk.TagKeyIterator();
  const TagKeyElem* e = itr->Next();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Key(), "dead");
  EXPECT_TRUE(e->Deleted());
  e = itr->Next();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->Deleted());
  EXPECT_EQ(Values(e->TagValueIterator().get()), (std::vector<std::string>{"gone!", "here"}));
  EXPECT_EQ(itr->Next(), nullptr);
  EXPECT_EQ(itr->Next(), nullptr);
}

// A block with one key whose single value has older-form series data,
// written by hand from the layout.
std::string OlderFormBlock(std::initializer_list<uint64_t> deltas) {
  std::string data;
  for (uint64_t d : deltas) binaryutil::AppendUvarint(&data, d);
  std::string b("\x00", 1);
  const uint64_t valueAt = b.size();
  b.push_back('\x00');  // live, not set-encoded
  binaryutil::AppendUvarint(&b, 1);
  b += "v";
  binaryutil::AppendUvarint(&b, deltas.size());
  binaryutil::AppendUvarint(&b, data.size());
  b += data;
  const uint64_t valueSize = b.size() - valueAt;
  // Value hash index: capacity 2, the element in its home slot.
  const uint64_t vIndexAt = b.size();
  binaryutil::AppendUint64BE(&b, 2);
  const int64_t h = testutil::Hash("v");
  for (int i = 0; i < 2; ++i) binaryutil::AppendUint64BE(&b, uint64_t(h & 1) == uint64_t(i) ? valueAt : 0);
  const uint64_t keyAt = b.size();
  b.push_back('\x00');
  for (uint64_t v : {valueAt, valueSize, vIndexAt, uint64_t(24)}) binaryutil::AppendUint64BE(&b, v);
  binaryutil::AppendUvarint(&b, 1);
  b += "k";
  const uint64_t hashAt = b.size();
  binaryutil::AppendUint64BE(&b, 2);
  const int64_t hk = testutil::Hash("k");
  for (int i = 0; i < 2; ++i) binaryutil::AppendUint64BE(&b, uint64_t(hk & 1) == uint64_t(i) ? keyAt : 0);
  for (uint64_t v : {uint64_t(1), keyAt - 1, keyAt, hashAt - keyAt, hashAt, uint64_t(24), b.size() + 58}) {
    binaryutil::AppendUint64BE(&b, v);
  }
  binaryutil::AppendUint16BE(&b, 1);
  return b;
}

TEST(TagBlock, OlderSeriesForm) {
  Block blk(OlderFormBlock({5, 3, 10}));
  const auto decoded = testutil::DecodeTagBlock(*blk.bytes);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].values[0].ids, (std::vector<uint64_t>{5, 8, 18}));

  auto v = blk.blk.TagValueElem("k", "v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->SeriesN(), 3u);
  EXPECT_EQ(v->SeriesData().size(), 3u);
  EXPECT_EQ(*v->SeriesIDs(), (std::vector<uint64_t>{5, 8, 18}));
  EXPECT_EQ((*v->SeriesIDSet())->Slice(), (std::vector<uint64_t>{5, 8, 18}));

  // A set-encoded value has no older-form data.
  Block set(Encode({{"k", false, {{"v", false, {5, 8}}}}}));
  EXPECT_TRUE(set.blk.TagValueElem("k", "v")->SeriesData().empty());

  // A cut uvarint in the older form is reported by both readers.
  std::string cut = OlderFormBlock({5, 300});
  Block damaged(cut);
  auto dv = damaged.blk.TagValueElem("k", "v");
  ASSERT_NE(dv, nullptr);
  // Make the last byte of the 2-byte uvarint 300 a continuation byte.
  std::string bytes = *damaged.bytes;
  const size_t at = 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1;  // header, flag, len, "v", count, data len, 5, first byte of 300
  ASSERT_EQ(uint8_t(bytes[at]), 0x02);
  bytes[at] = char(0x82);
  Block broken(bytes);
  EXPECT_EQ(broken.blk.TagValueElem("k", "v")->SeriesIDs().error(), ErrShortBuffer);
  EXPECT_EQ(broken.blk.TagValueElem("k", "v")->SeriesIDSet().error(), ErrShortBuffer);

  // An ID that no set holds is refused by both, not taken as its low bits.
  Block large(OlderFormBlock({(uint64_t(1) << 32) + 2, 1}));
  const std::string tooLarge = "series ID is too large: 4294967298 (max 4294967295). Corrupted series file?";
  EXPECT_EQ(large.blk.TagValueElem("k", "v")->SeriesIDs().error().message(), tooLarge);
  EXPECT_EQ(large.blk.TagValueElem("k", "v")->SeriesIDSet().error().message(), tooLarge);
}

TEST(TagBlock, RefusedBlocks) {
  const std::string good = Encode({{"k", false, {{"v", false, {1}}}}});
  std::string v2 = good;
  v2[v2.size() - 1] = 2;
  TagBlock blk;
  TagBlockTrailer t;
  EXPECT_EQ(ReadTagBlockTrailer(AsBytes(v2), &t), ErrUnsupportedTagBlockVersion);
  EXPECT_EQ(t.Version, 2);
  EXPECT_EQ(t.Size, 0);
  EXPECT_EQ(blk.UnmarshalBinary(AsBytes(v2), nullptr), ErrUnsupportedTagBlockVersion);
  EXPECT_EQ(blk.UnmarshalBinary(AsBytes(std::string("\x00", 1) + good), nullptr), ErrTagBlockSizeMismatch);
  EXPECT_EQ(blk.UnmarshalBinary(AsBytes(std::string_view(good).substr(good.size() - 40)), nullptr).message(),
            "tag block of 40 bytes is shorter than its trailer: damaged tag block");
  EXPECT_EQ(ErrTagBlockSizeMismatch.message(), "tag block size mismatch");
  EXPECT_EQ(ErrUnsupportedTagBlockVersion.message(), "unsupported tag block version");
}

TEST(TagBlockEncoder, Errors) {
  auto ss = tsdb::NewSeriesIDSet({1});
  struct Case {
    std::string name;
    std::function<Error(TagBlockEncoder&)> run;
    std::string want;
  } cases[] = {
      {"value first", [&](TagBlockEncoder& e) { return e.EncodeValue("v", false, *ss); },
       "tag key must be encoded before encoding values"},
      {"empty value",
       [&](TagBlockEncoder& e) {
         (void)e.EncodeKey("k", false);
         return e.EncodeValue("", false, *ss);
       },
       "zero length tag value not allowed"},
      {"value twice",
       [&](TagBlockEncoder& e) {
         (void)e.EncodeKey("k", false);
         (void)e.EncodeValue("v", false, *ss);
         return e.EncodeValue("v", false, *ss);
       },
       "tag value already encoded: v"},
      {"values out of order",
       [&](TagBlockEncoder& e) {
         (void)e.EncodeKey("k", false);
         (void)e.EncodeValue("b", false, *ss);
         return e.EncodeValue("a", false, *ss);
       },
       "tag value out of order: prev=b, new=a"},
      {"keys out of order",
       [&](TagBlockEncoder& e) {
         (void)e.EncodeKey("b", false);
         return e.EncodeKey("a", false);
       },
       "tag key out of order: prev=b, new=a"},
      {"key twice",
       [&](TagBlockEncoder& e) {
         (void)e.EncodeKey("k", false);
         return e.EncodeKey("k", false);
       },
       "tag key already encoded: k"},
  };
  for (const Case& c : cases) {
    bufio::StringSink out;
    TagBlockEncoder enc(&out);
    EXPECT_EQ(c.run(enc).message(), c.want) << c.name;
  }
  // One value under two keys is accepted.
  Block blk(Encode({{"a", false, {{"v", false, {1}}}}, {"b", false, {{"v", false, {2}}}}}));
  EXPECT_EQ(*blk.blk.TagValueElem("b", "v")->SeriesIDs(), std::vector<uint64_t>{2});
}

TEST(TagBlockEncoder, CountsWhatAFailingSinkTook) {
  class Limited : public bufio::WriteSink {
   public:
    Error Write(std::span<const uint8_t> p) override {
      size_t n = 0;
      return WriteCounted(p, &n);
    }
    Error WriteCounted(std::span<const uint8_t> p, size_t* accepted) override {
      *accepted = std::min(p.size(), room);
      room -= *accepted;
      return *accepted == p.size() ? Error() : err;
    }
    size_t room = 0;
    Error err = NewError("full");
  };
  const std::string whole = Encode({{"k", false, {{"v", false, {1}}}}});
  for (size_t room = 0; room < whole.size(); ++room) {
    Limited sink;
    sink.room = room;
    TagBlockEncoder enc(&sink);
    auto ss = tsdb::NewSeriesIDSet({1});
    Error err = enc.EncodeKey("k", false);
    if (!err) err = enc.EncodeValue("v", false, *ss);
    if (!err) err = enc.Close();
    EXPECT_EQ(err, sink.err) << room;
    // The header write is counted only when it succeeds.
    EXPECT_EQ(enc.N(), room == 0 ? 0 : int64_t(room)) << room;
  }
}

// Random blocks of N keys with up to M values each: every key and value is
// found, no absent one is, and iteration is ascending and then null.
TEST(TagBlock, SeededRoundTrips) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 40; ++round) {
    const int nkeys = int(rng() % 20);
    std::set<std::string> keyNames;
    while (int(keyNames.size()) < nkeys) keyNames.insert(std::string(1 + rng() % 6, char('a' + rng() % 4)) + std::to_string(rng() % 50));
    std::vector<Key> keys;
    for (const std::string& kn : keyNames) {
      Key k{kn, rng() % 7 == 0, {}};
      std::set<std::string> vals;
      const int nvals = int(rng() % 30);
      while (int(vals.size()) < nvals) vals.insert("v" + std::to_string(rng() % 1000));
      for (const std::string& vn : vals) {
        Value v{vn, rng() % 9 == 0, {}};
        std::set<uint64_t> ids;
        for (int i = int(rng() % 40); i > 0; --i) ids.insert(1 + rng() % 100000);
        v.ids.assign(ids.begin(), ids.end());
        k.values.push_back(v);
      }
      keys.push_back(k);
    }
    const std::string b = Encode(keys);
    const auto decoded = testutil::DecodeTagBlock(b);
    ASSERT_EQ(decoded.size(), keys.size());
    Block blk(b);
    auto itr = blk.blk.TagKeyIterator();
    for (size_t i = 0; i < keys.size(); ++i) {
      const Key& k = keys[i];
      EXPECT_EQ(decoded[i].key, k.key);
      ASSERT_EQ(decoded[i].values.size(), k.values.size());
      const TagKeyElem* e = itr->Next();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Key(), k.key);
      EXPECT_EQ(e->Deleted(), k.deleted);
      auto vitr = e->TagValueIterator();
      for (size_t j = 0; j < k.values.size(); ++j) {
        const Value& v = k.values[j];
        EXPECT_EQ(decoded[i].values[j].ids, v.ids);
        const TagValueElem* ve = vitr->Next();
        ASSERT_NE(ve, nullptr);
        EXPECT_EQ(ve->Value(), v.value);
        auto found = blk.blk.TagValueElem(k.key, v.value);
        ASSERT_NE(found, nullptr) << k.key << " " << v.value;
        EXPECT_EQ(found->Deleted(), v.deleted);
        EXPECT_EQ(*found->SeriesIDs(), v.ids);
        EXPECT_EQ(found->SeriesN(), v.ids.size());
      }
      EXPECT_EQ(vitr->Next(), nullptr);
      EXPECT_EQ(vitr->Next(), nullptr);
      EXPECT_EQ(blk.blk.TagValueElem(k.key, "absent"), nullptr);
      EXPECT_EQ(blk.blk.TagValueElem(k.key, "v1000"), nullptr);
      ASSERT_NE(blk.blk.TagKeyElem(k.key), nullptr);
    }
    EXPECT_EQ(itr->Next(), nullptr);
    EXPECT_EQ(itr->Next(), nullptr);
    EXPECT_EQ(blk.blk.TagKeyElem("zzz-absent"), nullptr);
    EXPECT_EQ(blk.blk.TagKeyElem(""), nullptr);
  }
}

// A set read from a block stays valid after the block's bytes were given up
// by everyone else: a large one holds their owner, a small one is a copy.
TEST(TagBlock, SetsHoldTheOwner) {
  for (uint64_t n : {uint64_t(300), uint64_t(30000)}) {
    SCOPED_TRACE(n);
    std::shared_ptr<tsdb::SeriesIDSet> ss;
    std::weak_ptr<std::string> weak;
    std::vector<uint64_t> ids;
    for (uint64_t i = 1; i < n; i += 3) ids.push_back(i);
    {
      Block blk(Encode({{"k", false, {{"v", false, ids}}}}));
      weak = blk.bytes;
      ss = *blk.blk.TagValueElem("k", "v")->SeriesIDSet();
    }
    const bool viewed = n == 30000;
    EXPECT_EQ(weak.expired(), !viewed);
    EXPECT_EQ(ss->Slice(), ids);
    ss->Add(2);  // copies a viewed container; the bytes never change
    EXPECT_TRUE(ss->Contains(2));
    ss.reset();
    EXPECT_TRUE(weak.expired());
  }
}

// A walk finds each key and value by its name through the hash index that
// its lookups use: a key the index cannot find ends the walk there; the
// values are checked together once the walk has met them all, so a value
// the index cannot find (the index's capacity zeroed, or a value altered
// that still sorts in order) ends the walk with its error after the last.
TEST(TagBlock, WalksEndAtANameTheirHashIndexCannotFind) {
  const std::string good =
      Encode({{"host", false, {{"a", false, {1}}, {"c", false, {2}}}}, {"zone", false, {{"z", false, {3}}}}});
  Block ref(good);
  TagBlockKeyElem host;
  ASSERT_TRUE(ref.blk.DecodeTagKeyElem("host", &host));
  TagBlockValueElem a;
  ASSERT_TRUE(ref.blk.DecodeTagValueElem("host", "a", &a));
  const size_t cAt = size_t(host.data.offset) + size_t(a.size) + 2;  // after c's flag and length
  ASSERT_EQ(good[cAt], 'c');
  // Every name each walk yields, then the walk's error.
  auto walk = [](const TagBlock& blk) {
    std::string out;
    auto keys = blk.TagKeyIterator();
    while (const TagKeyElem* k = keys->Next()) {
      out += std::string(k->Key()) + ":";
      auto values = k->TagValueIterator();
      while (const TagValueElem* v = values->Next()) out += " " + std::string(v->Value());
      if (Error err = values->Err()) return out + " | " + err.message();
      out += "; ";
    }
    return out + (keys->Err() ? "| " + keys->Err().message() : "");
  };
  EXPECT_EQ(walk(ref.blk), "host: a c; zone: z; ");
  struct Case {
    std::string name;
    size_t at;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"value hash index of capacity 0", size_t(host.hashIndex.offset), std::string(8, '\0'),
       "host: a c | value \"a\" is not found through its key's value hash index: damaged tag block"},
      {"a value altered in order", cAt, "d",
       "host: a d | value \"d\" is not found through its key's value hash index: damaged tag block"},
      {"key hash index of capacity 0", size_t(ref.blk.trailer().HashIndex.Offset), std::string(8, '\0'),
       "| key \"host\" is not found through the key hash index: damaged tag block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    bytes.replace(c.at, c.bytes.size(), c.bytes);
    Block blk(bytes);
    EXPECT_EQ(walk(blk.blk), c.want);
  }
}

// The sweep that proves a hash index finds every element: slots as the
// Robin Hood rule places them pass; anything a lookup would not get past,
// and a full table, which the sweep does not follow, do not.
TEST(TagBlock, HashIndexHoldsAll) {
  // Elements at positions 10, 20, 30, ... with the given home slots.
  auto elems = [](std::vector<uint32_t> homes) {
    std::vector<HomedElem> out;
    for (size_t i = 0; i < homes.size(); ++i) out.push_back({homes[i], uint32_t(10 * (i + 1))});
    return out;
  };
  auto index = [](std::vector<uint64_t> slots) {
    std::string b;
    binaryutil::AppendUint64BE(&b, slots.size());
    for (uint64_t s : slots) binaryutil::AppendUint64BE(&b, s);
    return b;
  };
  struct Case {
    std::string name;
    std::vector<uint32_t> homes;
    std::vector<uint64_t> slots;
    bool want;
  } cases[] = {
      {"none", {}, {0, 0, 0, 0}, true},
      {"each at its home", {0, 2}, {10, 0, 20, 0}, true},
      {"one home, in a run", {1, 1, 1}, {0, 20, 30, 10}, true},
      {"a later home after an earlier one", {0, 0, 1}, {10, 20, 30, 0}, true},
      {"the run crosses the last slot", {3, 3}, {20, 0, 0, 10}, true},
      {"a later home before an earlier one", {0, 1}, {0, 20, 10, 0}, false},
      {"a hole before its slot", {0}, {0, 0, 10, 0}, false},
      {"before its home", {2}, {0, 10, 0, 0}, false},
      {"a slot of no element", {0}, {10, 15, 0, 0}, false},
      {"in two slots", {0}, {10, 10, 0, 0}, false},
      {"in no slot", {0, 2}, {10, 0, 0, 0}, false},
      {"a full table", {0, 1, 2, 3}, {10, 20, 30, 40}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string b = index(c.slots);
    const std::vector<HomedElem> e = elems(c.homes);
    EXPECT_EQ(hashIndexHoldsAll(AsBytes(b), e), c.want);
  }
  const std::vector<HomedElem> one = elems({0});
  for (const std::string& b : {std::string(), index({10}), index({10, 0, 0}), index({10, 0}).substr(0, 20)}) {
    EXPECT_FALSE(hashIndexHoldsAll(AsBytes(b), one)) << b.size();
  }
  EXPECT_FALSE(hashIndexHoldsAll(AsBytes(index({10, 0})), elems({0, 1, 0})));  // more elements than slots
  EXPECT_FALSE(hashIndexHoldsAll(AsBytes(index({10, 0})), elems({2})));        // a home outside

  // A full table that a lookup of each value gets through is no damage.
  const std::string good = Encode({{"k", false, {{"a", false, {1}}, {"b", false, {2}}}}});
  Block ref(good);
  TagBlockKeyElem k;
  ASSERT_TRUE(ref.blk.DecodeTagKeyElem("k", &k));
  TagBlockValueElem a;
  ASSERT_TRUE(ref.blk.DecodeTagValueElem("k", "a", &a));
  const uint64_t at[2] = {uint64_t(k.data.offset), uint64_t(k.data.offset + a.size)};
  const uint64_t homeA = uint64_t(testutil::Hash("a")) & 1, homeB = uint64_t(testutil::Hash("b")) & 1;
  uint64_t slots[2];
  slots[homeA] = at[0];
  slots[homeA == homeB ? 1 - homeA : homeB] = at[1];
  std::string full = good;
  full.replace(size_t(k.hashIndex.offset), 24, index({slots[0], slots[1]}));
  Block blk(full);
  auto values = blk.blk.TagKeyElem("k")->TagValueIterator();
  EXPECT_EQ(Values(values.get()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(values->Err().ok()) << values->Err().message();
}

// Damaged hash indexes, positions and cuts: lookups report absent names and
// nothing is read outside the block (ASan watches the exact-size copies).
TEST(TagBlock, DamageStaysInsideTheBlock) {
  const std::string good = Encode({{"host", false, {{"a", false, {1}}, {"b", false, {2}}}}, {"region", true, {}}});
  Block ref(good);
  const size_t hashAt = size_t(ref.blk.trailer().HashIndex.Offset);
  auto withCapacity = [&](uint64_t cap) {
    std::string b = good;
    std::string c;
    binaryutil::AppendUint64BE(&c, cap);
    b.replace(hashAt, 8, c);
    return b;
  };
  for (uint64_t cap : {uint64_t(0), uint64_t(1), uint64_t(3), uint64_t(-8), uint64_t(1) << 62, uint64_t(1024)}) {
    Block blk(withCapacity(cap));
    EXPECT_EQ(blk.blk.TagKeyElem("host"), nullptr) << cap;
    EXPECT_EQ(blk.blk.TagValueElem("host", "a"), nullptr) << cap;
  }
  // Slots pointing at the trailer, past the end, at 0x00 bytes, or into the
  // middle of an element.
  for (uint64_t pos : {uint64_t(good.size() - 10), uint64_t(good.size()), uint64_t(-1), uint64_t(2)}) {
    std::string b = good;
    for (size_t s = hashAt + 8; s < hashAt + 8 + 8 * 4; s += 8) {
      std::string p;
      binaryutil::AppendUint64BE(&p, pos);
      b.replace(s, 8, p);
    }
    Block blk(b);
    EXPECT_EQ(blk.blk.TagKeyElem("host"), nullptr) << pos;
    EXPECT_EQ(blk.blk.TagKeyElem("region"), nullptr) << pos;
  }
  // Every slot pointing at one element, so that no probe meets an empty
  // slot: a lookup of an absent key stops after capacity + 1 slots.
  {
    const auto* g = reinterpret_cast<const uint8_t*>(good.data());
    const uint64_t cap = binaryutil::Uint64BE(g + hashAt);
    std::string first;
    for (uint64_t i = 0; i < cap && first.empty(); ++i) {
      if (binaryutil::Uint64BE(g + hashAt + 8 + 8 * i) != 0) first = good.substr(hashAt + 8 + 8 * i, 8);
    }
    std::string b = good;
    for (uint64_t i = 0; i < cap; ++i) b.replace(hashAt + 8 + 8 * i, 8, first);
    Block blk(b);
    EXPECT_EQ(blk.blk.TagKeyElem("absent-key"), nullptr);
  }
  // Every cut and every single flipped byte, in buffers of exactly the
  // block's size: parses fail, or lookups and walks stay inside.
  auto exercise = [](const TagBlock& blk) {
    for (const char* k : {"host", "region", "x"}) {
      if (auto e = blk.TagKeyElem(k)) {
        auto vi = e->TagValueIterator();
        while (const TagValueElem* v = vi->Next()) (void)v->Value();
      }
      if (auto v = blk.TagValueElem(k, "a")) (void)v->SeriesIDs();
    }
    auto itr = blk.TagKeyIterator();
    for (int steps = 0; steps < 100; ++steps) {
      const TagKeyElem* e = itr->Next();
      if (!e) break;
      auto vi = e->TagValueIterator();
      while (vi->Next() != nullptr) {
      }
    }
  };
  testutil::ForEachDamagedCopy(good, [&](const std::shared_ptr<std::vector<uint8_t>>& b) {
    TagBlock blk;
    if (blk.UnmarshalBinary(*b, b).ok()) exercise(blk);
  });
}

TEST(TagBlock, IterationEndsAtADamagedElement) {
  // Key data whose second key has length 0, and a value of length 0.
  const std::string good = Encode({{"a", false, {{"x", false, {1}}, {"y", false, {2}}}}, {"b", false, {}}});
  Block ref(good);
  TagBlockKeyElem b;
  ASSERT_TRUE(ref.blk.DecodeTagKeyElem("b", &b));
  TagBlockKeyElem a;
  ASSERT_TRUE(ref.blk.DecodeTagKeyElem("a", &a));
  {
    std::string bytes = good;
    const size_t keyLenAt = size_t(ref.blk.trailer().KeyData.Offset) + size_t(a.size) + tagKeyElemHeaderSize;
    ASSERT_EQ(bytes[keyLenAt], 1);
    bytes[keyLenAt] = 0;
    Block blk(bytes);
    auto itr = blk.blk.TagKeyIterator();
    ASSERT_NE(itr->Next(), nullptr);
    EXPECT_EQ(itr->Next(), nullptr);
    EXPECT_EQ(itr->Err(), ErrInvalidZeroLengthTagKey);
    EXPECT_EQ(itr->Err().message(), "invalid zero-length tag key");
    EXPECT_EQ(itr->Next(), nullptr);
  }
  {
    // The second value of "a" gets length 0.
    std::string bytes = good;
    TagBlockValueElem x;
    ASSERT_TRUE(ref.blk.DecodeTagValueElem("a", "x", &x));
    const size_t at = size_t(a.data.offset) + size_t(x.size) + 1;
    ASSERT_EQ(bytes[at], 1);
    bytes[at] = 0;
    Block blk(bytes);
    auto k = blk.blk.TagKeyElem("a");
    ASSERT_NE(k, nullptr);
    auto vi = k->TagValueIterator();
    ASSERT_NE(vi->Next(), nullptr);
    EXPECT_EQ(vi->Next(), nullptr);
    auto* raw = dynamic_cast<tagBlockValueIterator*>(vi.get());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->Err().message(), "invalid zero-length tag value");
  }
}

}  // namespace
}  // namespace vorn::tsi1
