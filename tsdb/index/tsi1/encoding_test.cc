/*
 * Checks the TSI integer encodings in both directions. Tables of raw bytes run through uvarint and
 * forEachDelta and pin the value, the bytes used, the IDs delivered before a failure and the exact
 * error text. The writers run against a sink with a fixed byte budget, so the running count can be
 * checked after a partial write too. Each table row runs under its own trace name, which a failing
 * check prints.
 */
#include "tsdb/index/tsi1/encoding.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorn::tsi1 {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(Uvarint, Reads) {
  struct Case {
    std::string name;
    std::vector<uint8_t> in;
    uint64_t value;
    int n;
    std::string err;  // empty: no error
  } cases[] = {
      {"empty", {}, 0, 0, "short buffer"},
      {"cut", Bytes({0x80}), 0, 0, "short buffer"},
      {"one", Bytes({0x01}), 1, 1, ""},
      {"trailing bytes ignored", Bytes({0x05, 0xFF}), 5, 1, ""},
      {"two bytes", Bytes({0xAC, 0x02}), 300, 2, ""},
      {"max", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), UINT64_MAX, 10, ""},
      {"tenth byte too large",
       Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), 0, 0,
       "tsi1: parsing binary-encoded uint64 value failed; uvarint count -10"},
      {"eleven bytes",
       Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 0, 0,
       "tsi1: parsing binary-encoded uint64 value failed; uvarint count -11"},
      {"ten continuation bytes at the end",
       Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), 0, 0, "short buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs start at 99, so the rows that expect 0 after an error show that uvarint clears
    // them itself.
    uint64_t v = 99;
    int n = 99;
    Error err = uvarint(c.in, &v, &n);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(n, c.n);
    // Equal text could come from another error with the same wording; this asks for ErrShortBuffer
    // itself.
    if (c.err == "short buffer") {
      EXPECT_EQ(err, ErrShortBuffer);
    }
  }
}

// Older-form series data: the IDs it walks to, or the error that ends the
// walk after the IDs before it.
TEST(SeriesDeltas, WalkOrRefuse) {
  // The number is filled in per row. Bytes 82 80 80 80 10 decode to 2 + 16 * 2^28 = 4294967298,
  // while a sum past 64 bits is reported as UINT64_MAX.
  const std::string tooLarge = "series ID is too large: {} (max 4294967295). Corrupted series file?";
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    uint64_t count;
    std::vector<uint64_t> ids;
    std::string err;  // empty: no error
  } cases[] = {
      {"none", {}, 0, {}, ""},
      {"running sums", Bytes({3, 1, 4}), 3, {3, 4, 8}, ""},
      {"the largest ID", Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 1}), 2, {4294967294, 4294967295}, ""},
      {"cut", Bytes({3, 0x81}), 2, {3}, "short buffer"},
      {"0xFF over the data", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 3, {},
       "tsi1: parsing binary-encoded uint64 value failed; uvarint count -11"},
      {"a first ID of 2^32 + 2 in 5 bytes", Bytes({0x82, 0x80, 0x80, 0x80, 0x10, 1}), 2, {},
       fmt::format(fmt::runtime(tooLarge), 4294967298)},
      {"a sum past the largest ID", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1}), 2, {4294967295},
       fmt::format(fmt::runtime(tooLarge), 4294967296)},
      {"a sum past 64 bits", Bytes({2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 2, {2},
       fmt::format(fmt::runtime(tooLarge), UINT64_MAX)},
      {"a first ID of 0", Bytes({0, 5}), 2, {}, "series IDs do not ascend: 0 after 0"},
      {"an ID twice", Bytes({5, 0}), 2, {5}, "series IDs do not ascend: 5 after 5"},
      {"fewer IDs than counted", Bytes({5, 1}), 3, {5, 6},
       "the series data holds 2 IDs where its element counts 3"},
      {"more IDs than counted", Bytes({5, 1}), 1, {5, 6},
       "the series data holds 2 IDs where its element counts 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> ids;
    // Records the IDs as they arrive, so a row lists those delivered before the walk ended: {3,
    // 0x81} delivers 3 and then fails on the cut second value. A wrong count is noticed only after
    // the last ID was delivered.
    Error err = forEachDelta(c.data, c.count, [&ids](uint64_t id) {
      ids.push_back(id);
      return Error();
    });
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(ids, c.ids);
  }
}

// Takes up to `room` bytes in all, then fails, reporting what it took.
class LimitedSink : public bufio::WriteSink {
 public:
  explicit LimitedSink(size_t room) : room_(room) {}
  Error Write(std::span<const uint8_t> p) override {
    size_t n = 0;
    return WriteCounted(p, &n);
  }
  // Takes the prefix that still fits. A write that fits exactly succeeds; once the room is 0, a
  // non-empty write takes nothing and fails.
  Error WriteCounted(std::span<const uint8_t> p, size_t* accepted) override {
    *accepted = std::min(p.size(), room_);
    data.append(reinterpret_cast<const char*>(p.data()), *accepted);
    room_ -= *accepted;
    return *accepted == p.size() ? Error() : err;
  }
  std::string data;
  Error err = NewError("sink full");

 private:
  size_t room_;
};

TEST(Writers, EncodeAndCount) {
  LimitedSink w(100);
  int64_t n = 0;
  ASSERT_TRUE(writeUvarintTo(w, 0, &n).ok());
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(writeUint16To(w, 0x0102, &n).ok());
  ASSERT_TRUE(writeUint8To(w, 0xAB, &n).ok());
  ASSERT_TRUE(writeUint64To(w, 0x0102030405060708, &n).ok());
  ASSERT_TRUE(writeUvarintTo(w, 300, &n).ok());
  ASSERT_TRUE(writeTo(w, std::string_view("xy"), &n).ok());
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end. The writes add up to 1 + 2 + 1 + 8 + 2 + 2 = 16 bytes.
  EXPECT_EQ(w.data, std::string("\x00\x01\x02\xAB\x01\x02\x03\x04\x05\x06\x07\x08\xAC\x02xy", 16));
  EXPECT_EQ(n, 16);
}

TEST(Writers, FailureCountsWhatTheSinkTook) {
  LimitedSink w(3);
  // Starting at 10 shows that the writers add to the count instead of setting it: 3 of the 8 bytes
  // fit, giving 13, and the next write adds none.
  int64_t n = 10;
  EXPECT_EQ(writeUint64To(w, 1, &n), w.err);
  EXPECT_EQ(n, 13);
  EXPECT_EQ(writeUint8To(w, 1, &n), w.err);
  EXPECT_EQ(n, 13);
}

TEST(AssertDeathTest, StopsWithItsText) {
  Assert(true, "never {}", 1);
  EXPECT_DEATH(Assert(false, "measurement info not found {}", 7), "assert failed: measurement info not found 7");
}

}  // namespace
}  // namespace vorn::tsi1
