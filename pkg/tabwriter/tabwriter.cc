#include "pkg/tabwriter/tabwriter.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "pkg/format/format.h"

namespace vorn::tabwriter {

namespace {
size_t NonNegative(int v) { return v < 0 ? 0 : static_cast<size_t>(v); }
}  // namespace

Writer::Writer(std::ostream* out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags)
    : out_(out),
      minwidth_(NonNegative(minwidth)),
      tabwidth_(NonNegative(tabwidth)),
      padding_(NonNegative(padding)),
      padchar_(padchar),
      flags_(padchar == '\t' ? flags & ~static_cast<unsigned>(AlignRight) : flags) {
  Reset();
}

void Writer::AddLine() { lineStart_.push_back(cells_.size()); }

void Writer::Reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell();
  end_char_ = 0;
  cells_.clear();
  lineStart_.clear();
  widths_.clear();
  AddLine();
}

namespace {
// Formatted text is handed to the stream in pieces of about this size.
constexpr size_t kOutPiece = 65536;
}  // namespace

void Writer::Out(std::string_view s) {
  out_buf_.append(s);
  if (out_buf_.size() >= kOutPiece) Emit();
}

void Writer::OutN(char c, size_t n) {
  out_buf_.append(n, c);
  if (out_buf_.size() >= kOutPiece) Emit();
}

void Writer::Emit() {
  out_->write(out_buf_.data(), static_cast<std::streamsize>(out_buf_.size()));
  out_buf_.clear();
}

void Writer::WritePadding(size_t textw, size_t cellw, bool use_tabs) {
  if (padchar_ == '\t' || use_tabs) {
    // Tabs of no width cannot pad.
    if (tabwidth_ == 0) return;
    // Round the cell up to the next tab stop and fill with whole tabs.
    cellw = (cellw + tabwidth_ - 1) / tabwidth_ * tabwidth_;
    size_t n = cellw - textw;
    OutN('\t', (n + tabwidth_ - 1) / tabwidth_);
    return;
  }
  OutN(padchar_, cellw - textw);
}

size_t Writer::WriteLines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; i++) {
    const size_t cells = lineSize(i);
    // With TabIndent, leading empty cells are padded with tabs.
    bool use_tabs = (flags_ & TabIndent) != 0;
    for (size_t j = 0; j < cells; j++) {
      const Cell& c = cellAt(i, j);
      if (j > 0 && (flags_ & Debug) != 0) Out("|");
      if (c.size == 0) {
        if (j < widths_.size()) WritePadding(c.width, widths_[j], use_tabs);
      } else {
        use_tabs = false;
        if ((flags_ & AlignRight) == 0) {
          Out(std::string_view(buf_).substr(pos, c.size));
          pos += c.size;
          if (j < widths_.size()) WritePadding(c.width, widths_[j], false);
        } else {
          if (j < widths_.size()) WritePadding(c.width, widths_[j], false);
          Out(std::string_view(buf_).substr(pos, c.size));
          pos += c.size;
        }
      }
    }
    if (i + 1 == lineCount()) {
      // The last buffered line has no line end yet: write what it holds.
      Out(std::string_view(buf_).substr(pos, cell_.size));
      pos += cell_.size;
    } else {
      Out("\n");
    }
  }
  return pos;
}

size_t Writer::Format(size_t pos, size_t line0, size_t line1) {
  size_t column = widths_.size();
  for (size_t cur = line0; cur < line1; cur++) {
    // A line takes part in this column when it has a cell there that is not
    // its last one (the last cell of a line is not part of a column).
    if (column + 1 >= lineSize(cur)) continue;

    pos = WriteLines(pos, line0, cur);
    line0 = cur;

    // The column block: consecutive lines that have this column.
    size_t width = minwidth_;
    bool discardable = true;  // all cells empty and ended at vertical tabs
    for (; cur < line1; cur++) {
      if (column + 1 >= lineSize(cur)) break;
      const Cell& c = cellAt(cur, column);
      width = std::max(width, c.width + padding_);
      if (c.width > 0 || c.htab) discardable = false;
    }
    if (discardable && (flags_ & DiscardEmptyColumns) != 0) width = 0;

    // The columns to the right are formatted within this block.
    widths_.push_back(width);
    pos = Format(pos, line0, cur);
    widths_.pop_back();
    // `cur` names the first line after the block, which lacks this column:
    // the increment may pass over it.
    line0 = cur;
  }
  return WriteLines(pos, line0, line1);
}

bool Writer::special(char ch) const {
  switch (ch) {
    case '\t':
    case '\v':
    case '\n':
    case '\f':
    case Escape:
      return true;
    case '<':
    case '&':
      return (flags_ & FilterHTML) != 0;
    default:
      return false;
  }
}

void Writer::UpdateWidth() {
  cell_.width += format::RuneCount(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

void Writer::StartEscape(char ch) {
  switch (ch) {
    case Escape: end_char_ = Escape; break;
    case '<': end_char_ = '>'; break;
    case '&': end_char_ = ';'; break;
    default: break;
  }
}

void Writer::EndEscape() {
  switch (end_char_) {
    case Escape:
      UpdateWidth();
      // The two Escape bytes take no room.
      if ((flags_ & StripEscape) == 0) cell_.width = cell_.width >= 2 ? cell_.width - 2 : 0;
      break;
    case '>':  // a tag has no width
      break;
    case ';':  // an entity is one character
      cell_.width++;
      break;
    default: break;
  }
  pos_ = buf_.size();
  end_char_ = 0;
}

size_t Writer::TerminateCell(bool htab) {
  cell_.htab = htab;
  cells_.push_back(cell_);
  cell_ = Cell();
  return cells_.size() - lineStart_.back();
}

void Writer::Append(std::string_view text) {
  buf_.append(text);
  cell_.size += text.size();
}

void Writer::FlushInternal() {
  if (cell_.size > 0) {
    // An escape still open at the end is closed as it stands.
    if (end_char_ != 0) EndEscape();
    TerminateCell(false);
  }
  Format(0, 0, lineCount());
  Reset();
  Emit();
}

Error Writer::StreamError() {
  if (out_->fail()) return ErrWriteOutput;
  return Error();
}

Error Writer::Flush() {
  FlushInternal();
  return StreamError();
}

Error Writer::Write(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (end_char_ == 0) {
      // Bytes that start nothing are passed over in one go.
      while (i < text.size() && !special(text[i])) i++;
      if (i == text.size()) break;
    } else if (const void* at = std::memchr(text.data() + i, end_char_, text.size() - i); at != nullptr) {
      i = size_t(static_cast<const char*>(at) - text.data());
    } else {
      break;
    }
    char ch = text[i];
    if (end_char_ == 0) {
      switch (ch) {
        case '\t':
        case '\v':
        case '\n':
        case '\f': {
          Append(text.substr(n, i - n));
          UpdateWidth();
          n = i + 1;
          size_t ncells = TerminateCell(ch == '\t');
          if (ch == '\n' || ch == '\f') {
            AddLine();
            // A form feed always flushes; so does a line of one cell, which
            // cannot affect the columns of the lines after it.
            if (ch == '\f' || ncells == 1) {
              FlushInternal();
              if (ch == '\f' && (flags_ & Debug) != 0) out_->write("---\n", 4);
            }
          }
          break;
        }
        case Escape:
          Append(text.substr(n, i - n));
          UpdateWidth();
          n = i;
          if ((flags_ & StripEscape) != 0) n++;
          StartEscape(Escape);
          break;
        case '<':
        case '&':
          if ((flags_ & FilterHTML) != 0) {
            Append(text.substr(n, i - n));
            UpdateWidth();
            n = i;
            StartEscape(ch);
          }
          break;
        default: break;
      }
    } else if (ch == end_char_) {
      size_t j = i + 1;
      if (ch == Escape && (flags_ & StripEscape) != 0) j = i;
      Append(text.substr(n, j - n));
      n = i + 1;
      EndEscape();
    }
  }
  Append(text.substr(n));
  return StreamError();
}

}  // namespace vorn::tabwriter
