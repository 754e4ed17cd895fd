/*
 * Checks the byte string helpers on small literal lists and records, and Compare also against
 * std::string_view on generated pairs. Each test builds its own input, so they can run in any
 * order.
 */
#include "pkg/bytesutil/bytesutil.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vorn::bytesutil {
namespace {

using Strings = std::vector<std::string>;

TEST(BytesutilTest, SortAndDedup) {
  Strings a = {"b", "a", "b", "a"};
  // Sorted, this is a, a, b, b: the loop stores the first run's element, and the step after the
  // loop stores the last run's.
  SortDedup(a);
  EXPECT_EQ(a, (Strings{"a", "b"}));
  Strings one = {"x"};
  SortDedup(one);
  EXPECT_EQ(one, Strings{"x"});

  // Unsigned byte order, prefixes first.
  Strings s = {"\xff", "ab", "a", "\x01"};
  EXPECT_FALSE(IsSorted(s));
  Sort(s);
  // As signed chars "\xff" would be negative and come first; here it has to come last.
  EXPECT_EQ(s, (Strings{"\x01", "a", "ab", "\xff"}));
  EXPECT_TRUE(IsSorted(Strings{"a", "a", "b"}));
}

// Compare agrees with std::string_view's order, eight bytes at a time or
// not: unsigned bytes, proper prefixes first.
TEST(BytesutilTest, CompareIsByteOrder) {
  using namespace std::string_literals;
  // The server names reach the eight-byte step: "server-0" matches as one word, then the 16-byte
  // pair differs in the last byte of the second word, while the 15-byte name is a prefix and loses
  // on length alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"", "a"}, {"a", "b"}, {"ab", "a"}, {"a\0"s, "a"}, {"\x7f", "\x80"}, {"\xff", "a"},
      {"server-000000001", "server-000000002"}, {"server-00000000", "server-000000001"},
      {"host\0region\0a\0west"s, "host\0region\0b\0west"s},
  };
  // string_view's compare promises only a sign, while Compare returns exactly -1, 0 or 1.
  auto sign = [](int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; };
  auto check = [&](const std::string& a, const std::string& b) {
    const int want = sign(std::string_view(a).compare(b));
    EXPECT_EQ(Compare(a, b), want) << a << " " << b;
    EXPECT_EQ(Compare(b, a), -want) << a << " " << b;
  };
  for (const auto& [a, b] : cases) check(a, b);
  // The fixed seed gives the same pairs on each run, so a failure can be repeated.
  std::mt19937_64 rng(3);
  // Few distinct bytes make long equal stretches likely; zero and the values around 0x7f and 0x80
  // show up string-end and signedness mistakes.
  const char bytes[] = {'\0', '\1', 'a', '\x7f', '\x80', '\xff'};
  for (int i = 0; i < 2000; ++i) {
    std::string a;
    for (size_t n = rng() % 20; n > 0; --n) a.push_back(bytes[rng() % 6]);
    // Often a prefix of a with more bytes after it.
    std::string b = rng() % 2 == 0 ? a.substr(0, rng() % (a.size() + 1)) : "";
    for (size_t n = rng() % 12; n > 0; --n) b.push_back(bytes[rng() % 6]);
    check(a, b);
  }
}

TEST(BytesutilTest, SearchBytes) {
  Strings a = {"a", "c"};
  EXPECT_EQ(SearchBytes(a, "b"), 1u);
  EXPECT_EQ(SearchBytes(a, "d"), 2u);
  EXPECT_EQ(SearchBytes(a, "a"), 0u);
  EXPECT_EQ(SearchBytes(Strings{}, "a"), 0u);
}

TEST(BytesutilTest, SearchBytesFixed) {
  const std::vector<uint8_t> recs = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  // Tests the last byte of a record, which rises 1, 2, 3 through recs, so the answers are false
  // and then true as the search requires.
  auto from = [](uint8_t v) { return [v](std::span<const uint8_t> r) { return r[3] >= v; }; };
  EXPECT_EQ(SearchBytesFixed(recs, 4, from(2)), 4u);
  EXPECT_EQ(SearchBytesFixed(recs, 4, from(1)), 0u);
  EXPECT_EQ(SearchBytesFixed(recs, 4, from(3)), 8u);
  EXPECT_EQ(SearchBytesFixed(recs, 4, from(9)), 8u);  // none: the last record
  EXPECT_EQ(SearchBytesFixed({}, 4, from(1)), 0u);
  EXPECT_DEATH(SearchBytesFixed(std::span(recs).first(7), 4, from(1)), "x is not a multiple of a: 7 4");
}

TEST(BytesutilTest, UnionIntersect) {
  Strings a = {"a", "c"}, b = {"b", "c", "d"};
  EXPECT_EQ(Union(a, b), (Strings{"a", "b", "c", "d"}));
  EXPECT_EQ(Intersect(a, b), Strings{"c"});
  EXPECT_EQ(Union(Strings{}, b), b);
  EXPECT_EQ(Intersect(Strings{}, b), Strings{});
}

TEST(BytesutilTest, Pack) {
  struct Case {
    std::vector<uint8_t> in, out;
  };
  // In the third case the record starting with 1 moves down by 4 bytes and the last two by 12,
  // after three records are dropped. A 0xff past a record's first byte must not drop it.
  const Case cases[] = {
      {{1, 2, 3, 4, 0xff, 0xff, 0xff, 0xff, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{1, 2, 3, 4, 0xff, 0, 0, 1, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{0xff, 0, 0, 0, 1, 0, 0, 0, 0xff, 0, 0, 0, 0xff, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0},
       {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}},
      {{0xff, 0, 0, 0}, {}},
      {{1, 0xff, 0xff, 0xff}, {1, 0xff, 0xff, 0xff}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf = c.in;
    auto got = Pack(buf, 4, 0xff);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), c.out);
    // The result must be a view of buf itself, not a copy.
    EXPECT_EQ(got.data(), buf.data());
  }
}

TEST(BytesutilTest, Clone) {
  EXPECT_EQ(Clone(std::nullopt), std::nullopt);
  EXPECT_EQ(Clone(std::string_view("ab")), "ab");
}

}  // namespace
}  // namespace vorn::bytesutil
