// The elastic-tab column writer that aligns the commands' tables.
//
// Text written to a Writer is split into cells: a cell ends at a tab (or
// vertical tab); a line ends at a line feed (or form feed). The last cell of
// a line is not part of a column. Adjacent lines that have a cell in the same
// column form a column block, padded to the widest cell of the block plus
// `padding`, and at least `minwidth`; a block ends at the first line without
// that column. Widths count characters (UTF-8), each invalid byte as one.
//
// Text is buffered until Flush, a form feed, or a line holding a single cell
// (which cannot affect any column). Call Flush after the last write of each
// table. The output stream must outlive the Writer.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/errors/error.h"

namespace vorn::tabwriter {

// Formatting flags.
enum : unsigned {
  // Drop HTML tags and count an entity (&...;) as one character.
  FilterHTML = 1 << 0,
  // Drop the Escape characters around escaped text instead of passing them.
  StripEscape = 1 << 1,
  // Pad cells on the left (right-aligned); ignored when padding with tabs.
  AlignRight = 1 << 2,
  // Columns made only of empty cells that ended at a vertical tab get no
  // width.
  DiscardEmptyColumns = 1 << 3,
  // Pad the leading empty cells of a line with tabs whatever the pad
  // character.
  TabIndent = 1 << 4,
  // Print a vertical bar between columns and "---" at each form feed.
  Debug = 1 << 5,
};

// Text between two Escape bytes is one cell part of its own width that is
// never split at tabs or line ends.
inline constexpr char Escape = '\xff';

// What Write and Flush return once the output stream has failed.
inline const Error ErrWriteOutput = NewError("tabwriter: writing the output failed");

class Writer {
 public:
  // Padding with tabs ('\t') assumes tab stops every `tabwidth` columns and
  // always aligns left. Negative sizes count as zero.
  Writer(std::ostream* out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Buffers text; fails only when writing out already-complete lines fails.
  Error Write(std::string_view text);

  // Writes fmt-formatted text.
  template <typename... Args>
  Error Print(fmt::format_string<Args...> f, Args&&... args) {
    return Write(fmt::format(f, std::forward<Args>(args)...));
  }

  // Formats and writes out everything buffered.
  Error Flush();

 private:
  struct Cell {
    size_t size = 0;   // bytes of text
    size_t width = 0;  // characters shown
    bool htab = false; // ended at a tab, not a vertical tab
  };

  void AddLine();
  void Reset();
  void Out(std::string_view s);
  void OutN(char c, size_t n);
  // Writes the formatted text held in out_buf_ to the stream.
  void Emit();
  void WritePadding(size_t textw, size_t cellw, bool use_tabs);
  size_t WriteLines(size_t pos, size_t line0, size_t line1);
  size_t Format(size_t pos, size_t line0, size_t line1);
  void UpdateWidth();
  // Whether ch ends a cell or a line, or starts an escape, outside one.
  bool special(char ch) const;
  void StartEscape(char ch);
  void EndEscape();
  size_t TerminateCell(bool htab);
  void FlushInternal();
  void Append(std::string_view text);
  Error StreamError();

  std::ostream* out_;
  size_t minwidth_;
  size_t tabwidth_;
  size_t padding_;
  char padchar_;
  unsigned flags_;

  // The cells of line i are cells_[lineStart_[i] .. the next line's start).
  size_t lineCount() const { return lineStart_.size(); }
  size_t lineSize(size_t i) const {
    return (i + 1 < lineStart_.size() ? lineStart_[i + 1] : cells_.size()) - lineStart_[i];
  }
  const Cell& cellAt(size_t line, size_t j) const { return cells_[lineStart_[line] + j]; }

  std::string buf_;          // text of the cells not yet written out
  size_t pos_ = 0;           // end of the text counted into cell_.width
  Cell cell_;                // the cell being filled
  char end_char_ = 0;        // the byte that ends the escape in progress, 0 outside
  std::vector<Cell> cells_;  // the terminated cells of the buffered lines
  std::vector<size_t> lineStart_;
  std::vector<size_t> widths_;  // column widths of the block being formatted
  std::string out_buf_;      // formatted text not yet handed to the stream
};

}  // namespace vorn::tabwriter
