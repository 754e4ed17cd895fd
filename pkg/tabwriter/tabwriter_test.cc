#include "pkg/tabwriter/tabwriter.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::tabwriter {
namespace {

// Expected outputs worked out by hand from the cell and padding rules.
TEST(Writer, Layouts) {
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
  ASSERT_FALSE(w.Write("a\tb\nsummary\n"));
  EXPECT_EQ(out.str(), "a b\nsummary\n");
  ASSERT_FALSE(w.Write("c\td\n"));
  EXPECT_EQ(out.str(), "a b\nsummary\n");
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(out.str(), "a b\nsummary\nc d\n");
}

TEST(Writer, ReportsAFailedStream) {
  std::ostringstream out;
  Writer w(&out, 0, 8, 1, ' ', 0);
  ASSERT_FALSE(w.Write("a\tb"));
  out.setstate(std::ios::badbit);
  EXPECT_TRUE(w.Flush());
}

}  // namespace
}  // namespace vorn::tabwriter
