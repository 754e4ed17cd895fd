/*
 * Compares the writer's output with exact strings for hand-made tables, then checks properties no
 * single table shows. These are that cells may span writes, that finished blocks appear before
 * Flush, and that the way text is cut into writes does not matter. Each test writes to a string
 * stream, so what has been emitted can be read at any point. An Error tests true when a call
 * failed, hence the ASSERT_FALSE around the writes.
 */
#include "pkg/tabwriter/tabwriter.h"

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::tabwriter {
namespace {

// Expected outputs worked out by hand from the cell and padding rules.
TEST(Writer, Layouts) {
  // One table: the constructor's arguments, the text written and the exact output. In the first
  // case column 0 is 3 + 1 = 4 wide, so "a" gets 3 blanks, and column 1 is 4 + 1 = 5. In the
  // second the width is 16: "File" lacks 12 characters, which takes 2 tabs of 8, while "/a/b.tsm"
  // lacks 8 and takes 1.
  struct Case {
    const char* name;
    int minwidth, tabwidth, padding;
    char padchar;
    unsigned flags;
    const char* in;
    const char* want;
  } cases[] = {
      {"blank padding", 0, 8, 1, ' ', 0, "a\tb\tc\naaa\tbbbb\tc\n", "a   b    c\naaa bbbb c\n"},
      {"tabs round up to tab stops", 16, 8, 0, '\t', 0, "File\tBlocks\n/a/b.tsm\t12\n",
       "File\t\tBlocks\n/a/b.tsm\t12\n"},
      {"cell wider than the minimum", 16, 8, 0, '\t', 0, "averyveryverylongname\tx\nab\ty\n",
       "averyveryverylongname\tx\nab\t\t\ty\n"},
      {"minimum width with blanks", 8, 8, 1, ' ', 0, "a\tb\nccc\n\td\n", "a       b\nccc\n        d\n"},
      {"trailing tabs make the last text a column", 8, 8, 1, ' ', 0, "x\ty\t\nlonger\tz\t\n",
       "x       y       \nlonger  z       \n"},
      {"no trailing tab: last cell not padded", 8, 8, 1, ' ', 0, "x\ty\nlonger\tz\n", "x       y\nlonger  z\n"},
      {"a line without the column ends its block", 0, 8, 1, ' ', 0, "a\tbbbbbb\tc\nlongword\tx\nd\te\tf\n",
       "a        bbbbbb c\nlongword x\nd        e f\n"},
      {"a one-cell line ends every block", 0, 8, 1, ' ', 0, "a\tb\nlongword\tc\nx\ny\tz\n",
       "a        b\nlongword c\nx\ny z\n"},
      {"padding character other than blank", 0, 8, 2, '.', 0, "ab\tc\nd\te\n", "ab..c\nd...e\n"},
      {"no line end at the end", 0, 8, 1, ' ', 0, "a\tb\nccc\td", "a   b\nccc d"},
      {"characters, not bytes", 0, 8, 1, ' ', 0, "\xC2\xB5s\tx\nab\ty\n", "\xC2\xB5s x\nab y\n"},
      {"align right", 0, 8, 1, ' ', AlignRight, "a\tbb\t\nccc\td\t\n", "   a bb\n ccc  d\n"},
      {"align right is ignored with tabs", 0, 8, 0, '\t', AlignRight, "a\tb\n", "a\tb\n"},
      {"debug bars", 0, 8, 1, ' ', Debug, "a\tb\ncc\td\n", "a  |b\ncc |d\n"},
      {"empty columns discarded", 0, 8, 1, ' ', DiscardEmptyColumns, "a\v\vb\nc\v\vd\n", "a b\nc d\n"},
      {"empty columns kept", 0, 8, 1, ' ', 0, "a\v\vb\nc\v\vd\n", "a  b\nc  d\n"},
      {"tab indent", 0, 8, 1, ' ', TabIndent, "\tx\ty\n\tlong\tz\n", "\tx    y\n\tlong z\n"},
      {"escaped text is one cell", 0, 8, 1, ' ', 0, "\xff" "a\tb\xff\tc\nd\te\n", "\xff" "a\tb\xff c\nd   e\n"},
      {"escape characters stripped", 0, 8, 1, ' ', StripEscape, "\xff" "a\tb\xff\tc\nd\te\n", "a\tb c\nd   e\n"},
      {"html filtered", 0, 8, 1, ' ', FilterHTML, "<b>a</b>&amp;\tc\nd\te\n", "<b>a</b>&amp; c\nd  e\n"},
      {"zero tab width pads nothing", 0, 0, 0, '\t', 0, "a\tb\n", "ab\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    // A new writer and stream for each case, so no buffered text or width carries over.
    Writer w(&out, c.minwidth, c.tabwidth, c.padding, c.padchar, c.flags);
    ASSERT_FALSE(w.Write(c.in));
    ASSERT_FALSE(w.Flush());
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST(Writer, CellsSpanWritesAndFlushEndsATable) {
  std::ostringstream out;
  Writer w(&out, 0, 8, 1, ' ', 0);
  ASSERT_FALSE(w.Write("a\t"));
  ASSERT_FALSE(w.Print("{}\n{}", "b", "long"));
  // "er" continues the cell begun by "long" in the call before; "longer" makes the column 6 + 1 =
  // 7 wide.
  ASSERT_FALSE(w.Write("er\tc\n"));
  ASSERT_FALSE(w.Flush());
  // The second table does not inherit the first one's widths.
  ASSERT_FALSE(w.Write("x\ty\n"));
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(out.str(), "a      b\nlonger c\nx y\n");
}

TEST(Writer, CompleteBlocksAreWrittenBeforeFlush) {
  std::ostringstream out;
  Writer w(&out, 0, 8, 1, ' ', 0);
  // The one-cell line "summary" flushes from inside Write, together with the line before it.
  ASSERT_FALSE(w.Write("a\tb\nsummary\n"));
  EXPECT_EQ(out.str(), "a b\nsummary\n");
  // A line of two cells could still be widened by later lines, so it stays buffered until Flush.
  ASSERT_FALSE(w.Write("c\td\n"));
  EXPECT_EQ(out.str(), "a b\nsummary\n");
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(out.str(), "a b\nsummary\nc d\n");
}

// Text written in one piece, byte by byte, or cut at random places gives
// the same output under every flag: the scan that passes over plain bytes
// in one go stops where a byte-by-byte walk would act.
TEST(Writer, AnyCuttingOfTheTextGivesTheSameOutput) {
  std::mt19937_64 rng(7);
  // Tabs and line feeds are listed twice to come up more often. "\xC3" alone is an incomplete
  // UTF-8 sequence, and the two-byte character can be cut in its middle.
  const std::string alphabet[] = {"a", "bb", "\t", "\t", "\v", "\n", "\n", "\f", "\xff", "<", ">", "&", ";",
                                  "\xC2\xB5", "\xC3", " "};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const size_t n = rng() % 80;
    for (size_t i = 0; i < n; ++i) text += alphabet[rng() % std::size(alphabet)];
    // 0 to 63 covers every combination of the six flag bits.
    const unsigned flags = unsigned(rng() % 64);
    const char padchar = rng() % 2 ? '\t' : '.';
    // Writes the text in pieces that end at the given ascending offsets, then the rest. It draws
    // the minimum width, 0 or 4, from rng, so runs to be compared must start from the same seed.
    auto run = [&](const std::vector<size_t>& cuts) {
      std::ostringstream out;
      Writer w(&out, int(rng() % 2) * 4, 4, 1, padchar, flags);
      size_t at = 0;
      for (size_t cut : cuts) {
        EXPECT_FALSE(w.Write(std::string_view(text).substr(at, cut - at)));
        at = cut;
      }
      EXPECT_FALSE(w.Write(std::string_view(text).substr(at)));
      EXPECT_FALSE(w.Flush());
      return out.str();
    };
    std::vector<size_t> bytes, random;
    // Cuts lie strictly inside the text; an empty or one-byte text gets none and is written whole.
    for (size_t i = 1; i < text.size(); ++i) {
      bytes.push_back(i);
      if (rng() % 4 == 0) random.push_back(i);
    }
    // Reseeding before each run gives all three the same minimum width. It also makes the next
    // round's text follow from this round's number.
    rng.seed(uint64_t(round));
    const std::string whole = run({});
    rng.seed(uint64_t(round));
    EXPECT_EQ(run(bytes), whole) << testing::PrintToString(text) << " flags " << flags;
    rng.seed(uint64_t(round));
    EXPECT_EQ(run(random), whole) << testing::PrintToString(text) << " flags " << flags;
  }
}

TEST(Writer, ReportsAFailedStream) {
  std::ostringstream out;
  Writer w(&out, 0, 8, 1, ' ', 0);
  // There is no line end yet, so the text is only buffered and the stream is still good; the
  // failure must come from Flush.
  ASSERT_FALSE(w.Write("a\tb"));
  out.setstate(std::ios::badbit);
  EXPECT_TRUE(w.Flush());
}

}  // namespace
}  // namespace vorn::tabwriter
