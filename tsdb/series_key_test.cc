/*
 * Checks the key encoder and decoders against hand-written bytes, against each other on random
 * input, and against damaged keys. The fixed cases pin the layout, the varint boundaries and the
 * hash values, which a round trip alone could not, as an encoder and decoder that changed together
 * would still agree. The damaged keys are held in buffers without spare bytes and must fail with
 * an exact field name and offset. The death tests cover preconditions that stop the program
 * instead of returning an error.
 */
#include "tsdb/series_key.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "tsdb/series_test_util.h"

namespace vorn::tsdb {
namespace {

using models::Tag;
using models::Tags;
using testutil::Hex;
using testutil::Unhex;

// A copy of s in a buffer of exactly its length, so that the sanitizers see
// any read past its end.
class Exact {
 public:
  // Empty input still gets one byte of storage, while view() reports the true length of 0.
  explicit Exact(std::string_view s) : p_(new char[s.size() == 0 ? 1 : s.size()]), n_(s.size()) {
    std::memcpy(p_.get(), s.data(), s.size());
  }
  std::string_view view() const { return {p_.get(), n_}; }

 private:
  std::unique_ptr<char[]> p_;
  size_t n_;
};

TEST(SeriesKey, EncodesTheLayout) {
  struct Case {
    std::string name;
    Tags tags;
    std::string hex;
  } cases[] = {
      {"cpu", {}, "06 0003 637075 00"},
      {"cpu", {Tag{"host", "a"}}, "0f 0003 637075 01 0004 686f7374 0001 61"},
      // A tag with an empty value is written too.
      {"cpu", {Tag{"host", "a"}, Tag{"region", ""}}, "19 0003 637075 02 0004 686f7374 0001 61 0006 726567696f6e 0000"},
  };
  for (const Case& c : cases) {
    std::string key = AppendSeriesKey("", c.name, c.tags);
    // The expected text goes through Unhex and Hex as well, so the spaces that group its fields do
    // not affect the comparison.
    EXPECT_EQ(Hex(key), Hex(Unhex(c.hex))) << c.name;
    EXPECT_EQ(SeriesKeySize(c.name, c.tags), key.size());
    auto parsed = ParseSeriesKey(key);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->first, c.name);
    EXPECT_TRUE(parsed->second.Equal(c.tags));
  }
  // The body is 0x19 = 25 bytes and the size field adds one.
  EXPECT_EQ(AppendSeriesKey("", "cpu", {Tag{"host", "a"}, Tag{"region", ""}}).size(), 26u);
  // Appending keeps what dst held.
  EXPECT_EQ(AppendSeriesKey("xy", "cpu", {}), "xy" + Unhex("0600 03637075 00"));
}

// The body of a key without tags is the name plus 3 bytes, so 124 gives 127, the largest one-byte
// varint, and 125 gives 128, the first that needs two. One more name byte therefore makes the key
// two bytes longer.
TEST(SeriesKey, SizeFieldGrowsAt128) {
  std::string k124 = AppendSeriesKey("", std::string(124, 'm'), {});
  ASSERT_EQ(k124.size(), 128u);
  EXPECT_EQ(uint8_t(k124[0]), 0x7f);
  std::string k125 = AppendSeriesKey("", std::string(125, 'm'), {});
  ASSERT_EQ(k125.size(), 130u);
  // 128 has its low seven bits clear, so the first byte is only the continuation bit and the
  // second carries 1, worth 1 << 7.
  EXPECT_EQ(uint8_t(k125[0]), 0x80);
  EXPECT_EQ(uint8_t(k125[1]), 0x01);
  auto len = ReadSeriesKeyLen(k125);
  ASSERT_TRUE(len.has_value());
  EXPECT_EQ(len->first, 128u);
  EXPECT_EQ(len->second.size(), 128u);
}

TEST(SeriesKey, PartitionsAgreeWithXXH64) {
  // xxhsum -H64 of the two keys: aad8b9967640f07d and 9d2296e4f1ac67de.
  const std::string cpu = Unhex("06 0003 637075 00");
  const std::string host = Unhex("0f 0003 637075 01 0004 686f7374 0001 61");
  EXPECT_EQ(XXH64(cpu.data(), cpu.size(), 0), 0xaad8b9967640f07dULL);
  EXPECT_EQ(XXH64(host.data(), host.size(), 0), 0x9d2296e4f1ac67deULL);
  // The last hex digits decide: 0xd ends in binary 101, which is 5, and 0xe ends in 110, which is
  // 6.
  EXPECT_EQ(SeriesKeyPartitionID(cpu), 5);
  EXPECT_EQ(SeriesKeyPartitionID(host), 6);
  std::vector<std::string_view> keys = {host, cpu, host};
  // Results follow input order, and a repeated key gets its own entry each time.
  EXPECT_EQ(SeriesKeysPartitionIDs(keys), (std::vector<int>{6, 5, 6}));

  // IDs that differ by 8 share a partition: 1, 9 and 17 all give 0. For 0 the subtraction wraps to
  // the largest 64-bit value, whose remainder is 7.
  struct {
    uint64_t id;
    int partition;
  } ids[] = {{1, 0}, {9, 0}, {17, 0}, {6, 5}, {7, 6}, {8, 7}, {16, 7}, {0, 7}};
  for (auto c : ids) EXPECT_EQ(SeriesIDPartitionID(c.id), c.partition) << c.id;
}

TEST(SeriesKey, SizesMatchWhatIsAppendedOnRandomInput) {
  // A fixed seed repeats the same input on each run, so a failing index can be reproduced.
  std::mt19937_64 rng(7);
  auto text = [&rng](size_t max) {
    // The length ranges from 0 to max inclusive, so empty parts occur too, and the characters are
    // arbitrary bytes, including zero and non-ASCII ones.
    std::string s(rng() % (max + 1), '\0');
    for (char& c : s) c = char(rng());
    return s;
  };
  std::vector<std::string> names;
  std::vector<Tags> tags;
  for (int i = 0; i < 300; ++i) {
    // Long parts push the size field past one and two bytes.
    names.push_back(text(i % 50 == 0 ? 20000 : 40));
    Tags t;
    // Every tenth key may have up to 199 tags, enough for a two-byte count; the others have at
    // most 4. The text is a temporary, so Own is used to let each tag outlive it. The tags are
    // left unsorted, and Equal below relies on their order surviving.
    for (uint64_t n = rng() % (i % 10 == 0 ? 200 : 5); n > 0; --n) t.push_back(Tag{models::Slice::Own(text(12)), models::Slice::Own(text(i % 7 == 0 ? 300 : 12))});
    tags.push_back(std::move(t));
  }
  // Taken only once names is complete, because growing the vector would move the strings and could
  // leave the views dangling.
  std::vector<std::string_view> views(names.begin(), names.end());
  size_t total = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string k = AppendSeriesKey("", names[i], tags[i]);
    ASSERT_EQ(SeriesKeySize(names[i], tags[i]), k.size()) << i;
    total += k.size();
    auto parsed = ParseSeriesKey(k);
    ASSERT_TRUE(parsed.has_value()) << i;
    EXPECT_EQ(parsed->first, names[i]);
    EXPECT_TRUE(parsed->second.Equal(tags[i]));
  }
  EXPECT_EQ(SeriesKeysSize(views, tags), total);

  SeriesKeyList list = GenerateSeriesKeys(views, tags);
  ASSERT_EQ(list.size, total);
  ASSERT_EQ(list.keys.size(), names.size());
  // Walks the buffer by the key lengths, so a gap, an overlap or a change of order shows up at the
  // first key affected.
  const char* at = list.buf.get();
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(list.keys[i].data(), at) << i;  // end to end in one buffer
    EXPECT_EQ(list.keys[i], AppendSeriesKey("", names[i], tags[i]));
    at += list.keys[i].size();
  }
  EXPECT_EQ(at, list.buf.get() + total);
}

TEST(SeriesKey, ParseIntoReusesTheCallersStorage) {
  const std::string two = AppendSeriesKey("", "cpu", {Tag{"a", "1"}, Tag{"b", "2"}});
  Tags buf;
  buf.reserve(4);
  // Remembered before the move: moving a vector hands over its allocation, so an equal address
  // afterwards shows that nothing was reallocated.
  const Tag* storage = buf.vec().data();
  auto r = ParseSeriesKeyInto(two, std::move(buf));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->second.size(), 2u);
  EXPECT_EQ(r->second.capacity(), 4u);
  EXPECT_EQ(r->second.vec().data(), storage);
  // Views of the key's own bytes.
  EXPECT_EQ(r->first.data(), two.data() + 3);
  // The name starts after one size byte and two length bytes, hence the 3 above, and the last
  // tag's one-byte value is the final byte of the key.
  EXPECT_EQ(r->second[1].Value.data(), two.data() + two.size() - 1);

  const std::string three = AppendSeriesKey("", "cpu", {Tag{"a", "1"}, Tag{"b", "2"}, Tag{"c", "3"}});
  Tags small;
  // Room for one tag is too little for three, so this takes the branch that grows the storage.
  small.reserve(1);
  auto g = ParseSeriesKeyInto(three, std::move(small));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->second.size(), 3u);
  EXPECT_GE(g->second.capacity(), 3u);
  EXPECT_EQ(g->second[2].Key, "c");

  // More room than tags: the list is cut to the key's tags.
  Tags big;
  // The old entries hold x and y, so reading a back as the first key shows that they were
  // overwritten, not just cut off.
  for (int i = 0; i < 5; ++i) big.push_back(Tag{"x", "y"});
  auto c = ParseSeriesKeyInto(two, std::move(big));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->second.size(), 2u);
  EXPECT_EQ(c->second[0].Key, "a");
}

TEST(SeriesKey, ReadersTakeTheKeyApartField) {
  const std::string key = AppendSeriesKey("", "cpu", {Tag{"host", "a"}});
  const std::string withRest = key + "rest";
  auto k = ReadSeriesKey(withRest);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->first, key);
  EXPECT_EQ(k->second, "rest");
  auto len = ReadSeriesKeyLen(key);
  ASSERT_TRUE(len.has_value());
  EXPECT_EQ(len->first, 15u);
  // Each reader is given the rest left by the one before. The name reader expects the bytes after
  // the size field, which is why it starts from len and not from the key itself.
  auto name = ReadSeriesKeyMeasurement(len->second);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->first, "cpu");
  auto n = ReadSeriesKeyTagN(name->second);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->first, 1u);
  auto tag = ReadSeriesKeyTag(n->second);
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(tag->key, "host");
  EXPECT_EQ(tag->value, "a");
  EXPECT_TRUE(tag->rest.empty());
  // Bytes after the last tag that the size field counts are ignored.
  auto extra = ParseSeriesKey(Unhex("10 0003 637075 01 0004 686f7374 0001 61 ff"));
  // 0x10 counts 16 bytes where the fields use 15, so the ff lies inside the key.
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->second.size(), 1u);
}

// Every cut of a whole key fails without reading past the cut.
TEST(SeriesKey, EveryCutOfAKeyIsMalformed) {
  const std::string key = AppendSeriesKey("", "cpu", {Tag{"host", "a"}, Tag{"r", ""}});
  // With no bytes the size field itself is missing; from one byte on, it reads as 20 and exceeds
  // what is left. Both are reported at offset 0.
  for (size_t n = 0; n < key.size(); ++n) {
    Exact cut(key.substr(0, n));
    auto r = ReadSeriesKey(cut.view());
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_TRUE(r.error().Is(ErrSeriesDataMalformed)) << r.error().message();
    auto p = ParseSeriesKey(cut.view());
    ASSERT_FALSE(p.has_value()) << n;
    EXPECT_TRUE(p.error().Is(ErrSeriesDataMalformed));
    EXPECT_NE(p.error().message().find("at offset 0 runs past the end of the data"), std::string::npos)
        << p.error().message();
  }
}

// Keys whose size field counts fewer bytes than their fields need: the error
// names the field that runs past the key, with its offset.
TEST(SeriesKey, ShortBodiesNameTheFieldAndOffset) {
  const std::string body = Unhex("0003 637075 01 0004 686f7374 0001 61");
  // keep is both the value of the size field and the number of body bytes kept, so the check on
  // the whole key passes and the failure comes from a field inside. With 9, three bytes follow the
  // count, fewer than the four a tag needs, so the tags are refused; with 10 the count passes and
  // the tag key at offset 9 finds two of its four bytes.
  struct Case {
    size_t keep;
    std::string want;
  } cases[] = {
      {0, "name length at offset 1 runs past the end of the data (1 bytes)"},
      {1, "name length at offset 1 runs past the end of the data (2 bytes)"},
      {2, "name at offset 3 runs past the end of the data (3 bytes)"},
      {4, "name at offset 3 runs past the end of the data (5 bytes)"},
      {5, "tag count at offset 6 runs past the end of the data (6 bytes)"},
      {6, "tags at offset 6 runs past the end of the data (7 bytes)"},
      {9, "tags at offset 6 runs past the end of the data (10 bytes)"},
      {10, "tag key at offset 9 runs past the end of the data (11 bytes)"},
      {12, "tag value length at offset 13 runs past the end of the data (13 bytes)"},
      {13, "tag value length at offset 13 runs past the end of the data (14 bytes)"},
      {14, "tag value at offset 15 runs past the end of the data (15 bytes)"},
  };
  for (const Case& c : cases) {
    // One char is a complete size field here because each keep is below 128.
    Exact key(std::string(1, char(c.keep)) + body.substr(0, c.keep));
    auto p = ParseSeriesKey(key.view());
    ASSERT_FALSE(p.has_value()) << c.keep;
    EXPECT_EQ(p.error().message(), c.want + ": malformed series data");
    EXPECT_TRUE(p.error().Is(ErrSeriesDataMalformed));
  }
  // A tag count no byte string could hold is refused before any storage is
  // made for it.
  auto huge = ParseSeriesKey(Unhex("0e 0003 637075 ffffffffffffffff7f"));
  // The nine count bytes decode to 2^63 - 1 and end the key, leaving no room for even one tag.
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), "tags at offset 6 runs past the end of the data (15 bytes): malformed series data");
  // A size field of more than 64 bits.
  auto wide = ReadSeriesKey(Unhex("ffffffffffffffffffff01"));
  // A 64-bit varint takes at most ten bytes, and here the tenth still asks for another. The cursor
  // words every failed varint read the same way, so this also reads as running past the end.
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message(), "key size at offset 0 runs past the end of the data (11 bytes): malformed series data");
}

TEST(SeriesKey, TooLongPartsAreRefused) {
  const std::string bigText(65536, 'x'), maxText(65535, 'x');
  const std::string_view big = bigText, max = maxText;
  EXPECT_TRUE(CheckSeriesKey(max, {Tag{max, max}}).ok());
  EXPECT_EQ(CheckSeriesKey(big, {}).message(), "series key: measurement name of 65536 bytes is longer than 65535 bytes");
  EXPECT_EQ(CheckSeriesKey("m", {Tag{big, "v"}}).message(), "series key: tag key of 65536 bytes is longer than 65535 bytes");
  EXPECT_EQ(CheckSeriesKey("m", {Tag{"k", big}}).message(),
            "series key: value of tag key k of 65536 bytes is longer than 65535 bytes");
  // The body is 65538 bytes, beyond the 16383 that two varint bytes can hold, so the size field
  // takes the final 3.
  EXPECT_EQ(AppendSeriesKey("", max, {}).size(), 65535u + 2 + 1 + 3);
}

TEST(SeriesKeyDeathTest, BrokenPreconditionsStopTheProgram) {
  // This style runs the test binary afresh for each death check instead of continuing in a plain
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(AppendSeriesKey("", std::string(65536, 'x'), {}),
               "panic: series key: measurement name of 65536 bytes is longer than 65535 bytes");
  std::string_view name = "m";
  const std::string longValue(70000, 'v');
  Tags tags{Tag{"k", std::string_view(longValue)}};
  EXPECT_DEATH(GenerateSeriesKeys({&name, 1}, {&tags, 1}), "panic: series key: value of tag key k");
  // Called directly with lengths that disagree. The view is given its length of 2 because a plain
  // C string would end at the zero byte and lose it from the hex.
  EXPECT_DEATH(detail::CheckAppendedLength(6, 7, std::string_view("\x06\x00", 2)),
               "panic: series key encoding does not match calculated total length: actual=6, exp=7, key=0600");
}

}  // namespace
}  // namespace vorn::tsdb
