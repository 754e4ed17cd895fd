#include "pkg/bufio/bufio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/testutil/temp_dir.h"

namespace vorn::bufio {
namespace {

std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Records every write it receives; fails each write once `failAt` writes
// have succeeded.
class RecordingSink : public WriteSink {
 public:
  Error Write(std::span<const uint8_t> p) override {
    if (writes.size() >= failAt) return err;
    writes.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    return Error();
  }
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  size_t failAt = SIZE_MAX;
  std::vector<std::string> writes;
  const Error err = NewError("disk full");
};

TEST(BufferedWriter, FillsTheBufferBeforeEachWrite) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> writes;  // what reached the output, by write
  } cases[] = {
      {{"ab", "cd"}, {}},
      {{"abc", "defgh"}, {"abcd"}},  // "efgh" fills the buffer again
      {{"abcdefghij"}, {"abcdefghij"}},     // larger than the buffer, buffer empty: direct
      {{"a", "bcdefghij"}, {"abcd", "efghij"}},  // the rest still exceeds the buffer
      {{"abcd"}, {}},                       // exactly full stays buffered
  };
  for (const Case& c : cases) {
    RecordingSink out;
    BufferedWriter w(&out, 4);
    for (const auto& s : c.in) ASSERT_TRUE(w.Write(B(s)).ok());
    EXPECT_EQ(out.writes, c.writes);
    ASSERT_TRUE(w.Flush().ok());
    std::string all;
    for (const auto& s : c.in) all += s;
    EXPECT_EQ(out.All(), all);
  }
}

TEST(BufferedWriter, FailureIsKeptWithTheAcceptedCount) {
  RecordingSink out;
  out.failAt = 0;
  BufferedWriter w(&out, 4);
  size_t n = 99;
  ASSERT_TRUE(w.Write(B("ab"), &n).ok());
  EXPECT_EQ(n, 2u);
  // "cd" fills the buffer, whose write fails; "ef" was never taken.
  EXPECT_EQ(w.Write(B("cdef"), &n), out.err);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(w.buffered(), 4u);
  EXPECT_EQ(w.Write(B("x"), &n), out.err);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(w.Flush(), out.err);

  // A direct write that fails accepted nothing.
  BufferedWriter direct(&out, 4);
  EXPECT_EQ(direct.Write(B("abcdefgh"), &n), out.err);
  EXPECT_EQ(n, 0u);

  // An output that tells how much of a failed write it took passes the
  // count on through a direct write.
  class PartialSink : public WriteSink {
   public:
    Error Write(std::span<const uint8_t>) override { return err; }
    Error WriteCounted(std::span<const uint8_t> p, size_t* accepted) override {
      *accepted = std::min<size_t>(p.size(), 3);
      return err;
    }
    const Error err = NewError("short write");
  } partial;
  BufferedWriter counted(&partial, 4);
  EXPECT_EQ(counted.WriteCounted(B("abcdefgh"), &n), partial.err);
  EXPECT_EQ(n, 3u);

  // Reset drops the buffered bytes and the failure.
  RecordingSink good;
  w.Reset(&good);
  EXPECT_EQ(w.buffered(), 0u);
  ASSERT_TRUE(w.Write(B("xyz")).ok());
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(good.All(), "xyz");
  EXPECT_TRUE(out.writes.empty());
}

TEST(FileSink, WritesSeeksSyncsAndCloses) {
  const testutil::TempDir dir;
  const std::string path = dir.Join("f");
  auto f = FileSink::Create(path);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_TRUE((*f)->Write(B("hello world")).ok());
  ASSERT_TRUE((*f)->Seek(6).ok());
  ASSERT_TRUE((*f)->Write(B("WORLD")).ok());
  ASSERT_TRUE((*f)->Sync().ok());
  EXPECT_EQ(*(*f)->Name(), path);
  ASSERT_TRUE((*f)->Close().ok());
  EXPECT_EQ((*f)->Write(B("x")).message(), "write " + path + ": file already closed");
  EXPECT_EQ((*f)->Close().message(), "close " + path + ": file already closed");
  std::ifstream in(path, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "hello WORLD");

  auto missing = FileSink::Open(dir.Join("no/such"), O_WRONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("no/such") + ": no such file or directory");
}

// A source that hands out at most two bytes a read.
class TrickleSource : public ReadSource {
 public:
  explicit TrickleSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    const size_t n = std::min({p.size(), size_t(2), data_.size() - pos_});
    std::copy_n(data_.begin() + ptrdiff_t(pos_), n, p.begin());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(ReadFull, ExactLengthsAndTheTwoEnds) {
  TrickleSource src("abcdefg");
  uint8_t buf[5];
  ASSERT_TRUE(ReadFull(src, buf).ok());  // over several short reads
  EXPECT_EQ(std::string(buf, buf + 5), "abcde");
  EXPECT_TRUE(ReadFull(src, std::span<uint8_t>()).ok());
  EXPECT_EQ(ReadFull(src, buf), ErrUnexpectedEOF);  // two bytes were left
  EXPECT_EQ(ReadFull(src, buf), ErrEOF);
  StringSource s("xy");
  EXPECT_EQ(s.Remaining(), 2);
  uint8_t two[2];
  ASSERT_TRUE(ReadFull(s, two).ok());
  EXPECT_EQ(s.Remaining(), 0);
}

}  // namespace
}  // namespace vorn::bufio
