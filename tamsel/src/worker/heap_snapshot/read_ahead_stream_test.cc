#include "tamsel/src/worker/heap_snapshot/read_ahead_stream.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace tamsel {
namespace {

std::string Text(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return text;
}

// Every byte in order, whatever the block size and the size of the reads,
// for texts that end inside a block, at a block's end and at once.
TEST(ReadAheadStreamTest, GivesTheSourceInOrder) {
  for (size_t size : {0, 1, 63, 64, 65, 1000, 4096}) {
    for (size_t block : {1, 7, 64}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in blocks of " + std::to_string(block));
      std::istringstream source(Text(size));
      ReadAheadStream ahead(source, block, 2);
      std::string got;
      char part[5];
      while (ahead.read(part, sizeof part) || ahead.gcount() > 0) got.append(part, ahead.gcount());
      EXPECT_EQ(got, Text(size));
      ahead.buffer().Finish();
    }
  }
}

// A reader that stops early leaves the thread waiting for room; ending the
// stream then stops it. Finish after part of the text drops the rest and
// leaves the source at its end.
TEST(ReadAheadStreamTest, StopsEarlyAndFinishes) {
  {
    std::istringstream source(Text(100000));
    ReadAheadStream ahead(source, 16, 2);
    char c;
    ASSERT_TRUE(ahead.get(c));
    EXPECT_EQ(c, 'a');
  }
  std::istringstream source(Text(100000));
  ReadAheadStream ahead(source, 16, 3);
  char part[10];
  ASSERT_TRUE(ahead.read(part, sizeof part));
  ahead.buffer().Finish();
  EXPECT_TRUE(source.eof());
}

}  // namespace
}  // namespace tamsel
