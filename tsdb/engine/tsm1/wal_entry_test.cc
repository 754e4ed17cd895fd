/*
 * Pins the payload bytes of the three WAL entries against hand-written hex and checks that
 * decoding restores what was encoded. Most tests encode through MarshalBinary or Encode, compare
 * the bytes or the size, and decode into a second entry. Damaged payloads are then fed in to fix
 * which error comes back and which keys survive a failure. The last test runs one entry through
 * hundreds of random frames and holds it against a new entry per frame, since reused storage must
 * leave no trace of the frame before.
 */
#include "tsdb/engine/tsm1/wal_entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace vorn::tsm1 {
namespace {

// Bytes from a text of hex digit pairs, blanks ignored.
std::string Hex(std::string_view h) {
  // hi holds the first digit of a pair, and -1 means that none is pending. Setting bit 0x20 folds
  // upper case to lower, so 'F' and 'f' both give 15, and "6B" becomes 6 * 16 + 11 = 107, the
  // letter k. A digit left without a partner at the end adds no byte.
  std::string out;
  int hi = -1;
  for (char c : h) {
    if (c == ' ') continue;
    int d = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(char(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

TEST(WriteWALEntry, EncodesEachKindByteForByte) {
  // key "k": kind, 00 01, 6B, count; then time and value per value.
  const std::string head = "00 01 6B 00 00 00 01 ";
  // The expected bytes are written out by hand, so a change made to encoder and decoder alike
  // still fails here, where a round trip alone would pass.
  struct Case {
    const char* name;
    Value v;
    std::string want;
  } cases[] = {
      {"float", NewFloatValue(1, 1.0), Hex("01" + head + "0000000000000001 3FF0000000000000")},
      {"integer", NewIntegerValue(2, -1), Hex("02" + head + "0000000000000002 FFFFFFFFFFFFFFFF")},
      {"boolean", NewBooleanValue(-1, true), Hex("03" + head + "FFFFFFFFFFFFFFFF 01")},
      {"string", NewStringValue(3, "hi"), Hex("04" + head + "0000000000000003 00000002 6869")},
      {"unsigned", NewUnsignedValue(4, ~uint64_t(0) - 1), Hex("05" + head + "0000000000000004 FFFFFFFFFFFFFFFE")},
  };
  for (const Case& c : cases) {
    WriteWALEntry e({{"k", {c.v}}});
    EXPECT_EQ(e.MarshalSize(), int64_t(c.want.size())) << c.name;
    auto got = e.MarshalBinary();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;

    // Decoding starts from an entry without keys, so the comparison can't be satisfied by values
    // that were there before.
    WriteWALEntry back;
    ASSERT_FALSE(back.UnmarshalBinary(*got)) << c.name;
    EXPECT_EQ(back.Values, e.Values) << c.name;
  }
  // The single float example is 24 bytes.
  WriteWALEntry e({{"k", {NewFloatValue(1, 1.0)}}});
  // Kind 1, key length 2, key 1, count 4, time 8 and value 8 add up to 24.
  EXPECT_EQ(e.MarshalSize(), 24);
}

// The lists hold the awkward values of their kinds: negative zero, NaN, an empty string, a string
// with a zero byte, a newline and a quote, the extreme integers, and an empty key.
TEST(WriteWALEntry, RoundTripsManyKeysAndReusesBuffer) {
  WriteWALEntry e({
      {"cpu,host=a#!~#value", {NewFloatValue(1, 1.5), NewFloatValue(2, -0.0), NewFloatValue(3, NAN)}},
      {"b", {NewStringValue(1, ""), NewStringValue(2, std::string("\0\n\"", 3))}},
      {"c", {NewBooleanValue(5, false), NewBooleanValue(6, true)}},
      {"", {NewIntegerValue(INT64_MIN, INT64_MAX)}},
  });
  // The payload takes 158 bytes, well within the 1000 already held, so Encode has no need to
  // allocate. The unchanged data pointer proves that the storage was reused, and the size check
  // proves that no 'x' is left behind the payload.
  std::string buf(1000, 'x');
  const char* storage = buf.data();
  ASSERT_FALSE(e.Encode(&buf));
  EXPECT_EQ(int64_t(buf.size()), e.MarshalSize());
  EXPECT_EQ(buf.data(), storage);

  WriteWALEntry back;
  ASSERT_FALSE(back.UnmarshalBinary(buf));
  ASSERT_EQ(back.Values.size(), 4u);
  // NaN differs from itself; compare the float list by bits.
  const Values& f = back.Values["cpu,host=a#!~#value"];
  ASSERT_EQ(f.size(), 3u);
  // The sign bit is tested because -0.0 == 0.0 holds, so a plain comparison would miss a lost
  // sign.
  EXPECT_TRUE(std::signbit(f[1].As<FloatValue>()->value));
  EXPECT_TRUE(std::isnan(f[2].As<FloatValue>()->value));
  for (const char* k : {"b", "c", ""}) EXPECT_EQ(back.Values[k], e.Values[k]) << k;
}

TEST(WriteWALEntry, EmptyEntryEncodesToNothing) {
  WriteWALEntry e;
  EXPECT_EQ(e.MarshalSize(), 0);
  std::string buf = "leftover";
  // An entry without keys is valid, unlike a key with an empty list: size 0 is no failure here,
  // and the old buffer content must still go.
  ASSERT_FALSE(e.Encode(&buf));
  EXPECT_EQ(buf, "");
  WriteWALEntry back;
  EXPECT_FALSE(back.UnmarshalBinary(""));
  EXPECT_TRUE(back.Values.empty());
}

TEST(WriteWALEntry, EncodeRefusesBadLists) {
  struct Case {
    Values list;
    const char* want;
  } cases[] = {
      {{Value()}, "unsupported value type: <nil>"},
      {{NewFloatValue(1, 1), NewIntegerValue(2, 2)}, "incorrect value found in float64 slice: tsm1.IntegerValue"},
      {{NewStringValue(1, "a"), NewFloatValue(2, 2)}, "incorrect value found in string slice: tsm1.FloatValue"},
      {{NewBooleanValue(1, true), NewUnsignedValue(2, 2)}, "incorrect value found in bool slice: tsm1.UnsignedValue"},
      {{NewIntegerValue(1, 1), Value()}, "unsupported value found in int64 slice: <nil>"},
      {{}, "empty value list for key \"k\""},
  };
  // 65536 is the first length that does not fit the 16-bit field, and 65535 the last that does.
  // Both sides of the limit are tried, the longest key with a full round trip.
  WriteWALEntry longKey({{std::string(65536, 'k'), {NewFloatValue(1, 1)}}});
  std::string buf;
  EXPECT_EQ(longKey.Encode(&buf).message(), "key of 65536 bytes is longer than the 65535 bytes a WAL write entry holds");
  WriteWALEntry maxKey({{std::string(65535, 'k'), {NewFloatValue(1, 1)}}});
  ASSERT_FALSE(maxKey.Encode(&buf));
  WriteWALEntry back;
  ASSERT_FALSE(back.UnmarshalBinary(buf));
  EXPECT_EQ(back.Values, maxKey.Values);

  for (const Case& c : cases) {
    // The valid key "a" sorts before "k", so the bad list is not the first one the entry holds.
    // The buffer must still come back empty, with neither the bytes of "a" nor the leftover text.
    WriteWALEntry e({{"a", {NewFloatValue(1, 1)}}, {"k", c.list}});
    std::string buf = "leftover";
    Error err = e.Encode(&buf);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(buf, "") << c.want;
  }
}

TEST(WriteWALEntry, DecodeRejectsDamagedPayloads) {
  WriteWALEntry good({{"k", {NewStringValue(1, "abc"), NewStringValue(2, "de")}}});
  // The payload is 8 bytes up to the count, then 15 for "abc" and 14 for "de", 37 in all. It has a
  // single key on purpose: with two, the prefix ending after the first key would be a valid
  // payload. The loop starts at 1 because an empty payload decodes without error.
  const std::string valid = *good.MarshalBinary();
  // Every proper prefix of a valid payload is corrupt.
  for (size_t n = 1; n < valid.size(); ++n) {
    WriteWALEntry e;
    EXPECT_EQ(e.UnmarshalBinary(valid.substr(0, n)), ErrWALCorrupt) << n;
  }
  const std::string key = "00 01 6B ";
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"count 0", Hex("01" + key + "00000000")},
      {"count above payload length", Hex("01" + key + "00000100 0000000000000001 3FF0000000000000")},
      {"key past end", Hex("01 0010 6B")},
      {"fixed values past end", Hex("02" + key + "00000002 0000000000000001 0000000000000001")},
      {"boolean past end", Hex("03" + key + "00000002 0000000000000001 01")},
      {"string length past end", Hex("04" + key + "00000001 0000000000000001 00000005 6869")},
  };
  // In each case a count or length promises more than follows, or the count is 0. Two integers
  // need 32 bytes where 16 follow, two booleans need 18 where 9 follow, and the string claims 5
  // bytes where 2 are left.
  for (const Case& c : cases) {
    WriteWALEntry e;
    EXPECT_EQ(e.UnmarshalBinary(c.payload), ErrWALCorrupt) << c.name;
  }

  // A kind byte outside 1 to 5 has its own message, which tells it apart from a payload that is
  // cut or inconsistent.
  WriteWALEntry e;
  EXPECT_EQ(e.UnmarshalBinary(Hex("06" + key + "00000001 0000000000000001 00")).message(),
            "unsupported value type: 0x6");
}

TEST(WriteWALEntry, DecodeKeepsEarlierKeysAndLastDuplicate) {
  WriteWALEntry first({{"a", {NewIntegerValue(1, 1)}}});
  WriteWALEntry second({{"a", {NewIntegerValue(2, 2)}}});
  // A payload has no header or key total, so two of them joined form one valid payload. This is
  // how the test gets a key twice, which a map could not hold.
  std::string payload = *first.MarshalBinary() + *second.MarshalBinary();
  WriteWALEntry e;
  ASSERT_FALSE(e.UnmarshalBinary(payload));
  EXPECT_EQ(e.Values["a"], Values{NewIntegerValue(2, 2)});

  WriteWALEntry partial;
  // The added bytes name the key "b" and stop before its count. The failure must not take back
  // "a", which was complete by then.
  EXPECT_EQ(partial.UnmarshalBinary(*first.MarshalBinary() + Hex("01 0001 62")), ErrWALCorrupt);
  EXPECT_EQ(partial.Values.count("a"), 1u);
}

TEST(WriteWALEntry, BooleanByteOtherThanOneIsFalse) {
  WriteWALEntry e;
  // Byte 02 must read as false, so the decoder compares with 1 and does not test for nonzero.
  ASSERT_FALSE(e.UnmarshalBinary(Hex("03 0001 6B 00000002 0000000000000001 02 0000000000000002 01")));
  EXPECT_EQ(e.Values["k"], (Values{NewBooleanValue(1, false), NewBooleanValue(2, true)}));
}

TEST(DeleteWALEntry, EncodeDecode) {
  DeleteWALEntry e({"a", "b"});
  // Two keys of one byte plus one each give 4, though the payload "a\nb" has 3 bytes.
  EXPECT_EQ(e.MarshalSize(), 4);
  EXPECT_EQ(*e.MarshalBinary(), "a\nb");
  DeleteWALEntry one({"cpu"});
  EXPECT_EQ(one.MarshalSize(), 4);
  EXPECT_EQ(*one.MarshalBinary(), "cpu");
  DeleteWALEntry none;
  EXPECT_EQ(none.MarshalSize(), 0);
  EXPECT_EQ(*none.MarshalBinary(), "");

  struct Case {
    std::string payload;
    std::vector<std::string> keys;
  } cases[] = {
      {"a\nb", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n", {"a", ""}},
      {"x", {"x"}},
  };
  for (const Case& c : cases) {
    // The old key shows that a payload with bytes replaces Keys, while the empty payload further
    // down leaves them. A newline at the end yields one more, empty key.
    DeleteWALEntry d({"old"});
    EXPECT_FALSE(d.UnmarshalBinary(c.payload));
    EXPECT_EQ(d.Keys, c.keys) << c.payload;
  }
  DeleteWALEntry d({"old"});
  EXPECT_FALSE(d.UnmarshalBinary(""));
  EXPECT_EQ(d.Keys, std::vector<std::string>{"old"});
}

TEST(DeleteRangeWALEntry, EncodeDecode) {
  DeleteRangeWALEntry none({}, -1, 2);
  EXPECT_EQ(none.MarshalSize(), 16);
  EXPECT_EQ(*none.MarshalBinary(), Hex("FFFFFFFFFFFFFFFF 0000000000000002"));

  DeleteRangeWALEntry e({"ab", ""}, 1, INT64_MAX);
  // The two times take 16 bytes, "ab" takes 4 + 2, and the empty key only its 4-byte length: 26.
  EXPECT_EQ(e.MarshalSize(), 26);
  const std::string want = Hex("0000000000000001 7FFFFFFFFFFFFFFF 00000002 6162 00000000");
  EXPECT_EQ(*e.MarshalBinary(), want);

  // Decoding appends here, so the key held before must stay in front of the two decoded ones.
  DeleteRangeWALEntry back({"kept"}, 0, 0);
  ASSERT_FALSE(back.UnmarshalBinary(want));
  EXPECT_EQ(back.Min, 1);
  EXPECT_EQ(back.Max, INT64_MAX);
  EXPECT_EQ(back.Keys, (std::vector<std::string>{"kept", "ab", ""}));

  // The cuts fall inside Max (15), inside the first key's length (19) and between the two bytes of
  // "ab" (21).
  for (const std::string& bad : {want.substr(0, 15), want.substr(0, 19), want.substr(0, 21)}) {
    DeleteRangeWALEntry d;
    EXPECT_EQ(d.UnmarshalBinary(bad), ErrWALCorrupt) << bad.size();
  }
}

// An entry decoded frame after frame into the storage of the one before
// holds what a new entry decoding each frame holds, whatever the keys,
// kinds, list lengths and string lengths of consecutive frames, and after
// damage the same keys as a new entry with the same error.
TEST(WriteWALEntry, DecodingIntoAReusedEntryEqualsANewOne) {
  // The fixed seed makes each run draw the same frames, so a failing frame number can be
  // reproduced.
  std::mt19937_64 rng(17);
  WriteWALEntry reused;
  for (int frame = 0; frame < 300; ++frame) {
    std::map<std::string, Values> values;
    // Draws one to six keys out of eight names. Names therefore recur between frames with other
    // kinds and lengths, which is the case that reuse has to survive; a name drawn twice in a
    // frame keeps its last list.
    for (int k = int(rng() % 6); k >= 0; --k) {
      Values list;
      const int kind = int(rng() % 5);
      for (int n = 1 + int(rng() % 5); n > 0; --n) {
        const int64_t t = int64_t(rng() % 100);
        switch (kind) {
          case 0: list.push_back(NewFloatValue(t, double(rng() % 50))); break;
          case 1: list.push_back(NewIntegerValue(t, int64_t(rng()))); break;
          case 2: list.push_back(NewUnsignedValue(t, rng())); break;
          case 3: list.push_back(NewBooleanValue(t, rng() & 1)); break;
          default: list.push_back(NewStringValue(t, std::string(rng() % 40, char('a' + rng() % 26)))); break;
        }
      }
      values["k" + std::to_string(rng() % 8)] = std::move(list);
    }
    auto payload = WriteWALEntry(values).MarshalBinary();
    ASSERT_TRUE(payload.has_value());
    std::string b = *payload;
    // Every fifth frame loses at least one byte. The cut can also fall on a key boundary or leave
    // nothing, and then both entries must succeed with fewer keys.
    if (frame % 5 == 4 && !b.empty()) b.resize(rng() % b.size());  // cut short
    WriteWALEntry fresh;
    Error want = fresh.UnmarshalBinary(b);
    Error got = reused.DecodeReusing(b);
    ASSERT_EQ(got.message(), want.message()) << frame;
    // Whole-map equality works because the floats drawn are whole numbers from 0 to 49, never NaN.
    ASSERT_EQ(reused.Values, fresh.Values) << frame;
    // A caller may move the lists out between frames.
    if (frame % 7 == 3 && !reused.Values.empty()) Values taken = std::move(reused.Values.begin()->second);
  }
}

}  // namespace
}  // namespace vorn::tsm1
