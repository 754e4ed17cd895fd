/*
 * Checks the archive stream from two sides: GNU tar lists or extracts what Stream wrote, and byte
 * comparisons pin down sizes, header fields and trailers. The TarTest cases build a tree under
 * src_, stream it and compare names, contents or errors. The WriterTest cases drive the Writer and
 * the header encoder directly, with no files on disk. Working files such as archives go under
 * root_ and outside src_, so they do not become entries themselves.
 */
#include "pkg/tar/stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/tar/tar_testing.h"

namespace vorn::tar {
namespace {

using namespace testing;

class TarTest : public ScratchTest {
 protected:
  // Uses EXPECT, so a failed stream marks the test as failed but still returns the bytes written
  // so far.
  std::string StreamToString(const std::string& rel, const WriteFunc& fn = {}) {
    StringOutput out;
    Error err = Stream(out, src_.string(), rel, fn);
    EXPECT_FALSE(err) << err.message();
    return out.data;
  }

  // Lists an archive with GNU tar.
  std::vector<std::string> List(const std::string& archive) {
    const fs::path a = root_ / "list.tar";
    WriteFile(a, archive);
    std::istringstream in(RunCommand("tar -tf " + a.string(), root_));
    std::vector<std::string> names;
    for (std::string l; std::getline(in, l);) names.push_back(l);
    return names;
  }
};

TEST_F(TarTest, EntriesInLexicalOrderUnderRelativePath) {
  WriteFile(src_ / "a.tsm", "tsm data");
  WriteFile(src_ / "index" / "L0.tsl", "log");
  // The directory entry is expected as "index" with no slash at its end, and the root has no entry
  // of its own.
  EXPECT_EQ(List(StreamToString("db/rp/1")),
            (std::vector<std::string>{"db/rp/1/a.tsm", "db/rp/1/index", "db/rp/1/index/L0.tsl"}));
  EXPECT_EQ(List(StreamToString("")), (std::vector<std::string>{"a.tsm", "index", "index/L0.tsl"}));
  // Names sort bytewise, and a directory comes before its contents.
  WriteFile(src_ / "B" / "x", "");
  WriteFile(src_ / "a.tsm.tmp", "");
  // Sorting is done per directory, not on full paths. As '.' comes before '/', a sort of full
  // paths would put index.d ahead of index/L0.tsl, while the walk finishes index first.
  WriteFile(src_ / "index.d", "");
  EXPECT_EQ(List(StreamToString("./db//rp/")),
            (std::vector<std::string>{"db/rp/B", "db/rp/B/x", "db/rp/a.tsm", "db/rp/a.tsm.tmp", "db/rp/index",
                                      "db/rp/index/L0.tsl", "db/rp/index.d"}));
}

TEST_F(TarTest, ExtractsWithGNUTarToIdenticalFiles) {
  // Contents around the block size, long and non-ASCII names, a link.
  std::string big(70000, '\0');
  // i * 7 alone repeats every 256 bytes, which would make all 512-byte blocks equal. The i / 251
  // term shifts the pattern by 2 or 3 from one block to the next, so a lost or swapped block shows
  // up. The length of 70000 also exceeds the 65536-byte copy buffer.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 251);
  const std::string longDir(120, 'p');
  // One byte more than the 100-byte ustar name field, so splitting the path at a slash cannot make
  // this name fit.
  const std::string longBase(101, 'n');
  // Under db/rp/7 the deep path cannot be split either: a prefix through the r part leaves 151
  // bytes for the name, and one through the s part takes 190 of the 155 available.
  const std::vector<std::pair<fs::path, std::string>> files = {
      {"empty", ""},
      {"one", "x"},
      {"block", std::string(512, 'b')},
      {"block+1", std::string(513, 'c')},
      {"big.tsm", big},
      {fs::path("index") / "L0.tsl", "log file"},
      {fs::path(longDir) / "split.tsm", "fits with a prefix"},
      {fs::path(longDir) / longBase, "needs an extended header"},
      {fs::path(std::string(60, 'q')) / std::string(60, 'r') / std::string(60, 's') / std::string(90, 't'), "deep"},
      {"caf\u00e9-\u65e5.tsm", "utf-8 name"},
  };
  for (const auto& [p, d] : files) WriteFile(src_ / p, d);
  fs::create_directories(src_ / "empty-dir");
  fs::create_symlink("big.tsm", src_ / "link");
  // The target is longer than the 100-byte link field and names nothing that exists, so this also
  // shows that links are read and not followed.
  fs::create_symlink(std::string(150, 'L'), src_ / "longlink");
  chmod((src_ / "one").c_str(), 0600);
  // Includes the set-user-ID bit, which a mask of 0777 would drop from the header.
  chmod((src_ / "block").c_str(), 04755);
  // One nanosecond short of the next second. The check after extraction expects 1700000000, so
  // rounding up would fail.
  SetMtime(src_ / "one", 1700000000, 999999999);

  const fs::path archive = root_ / "out.tar";
  {
    const int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    FdOutput out(fd);
    Error err = Stream(out, src_.string(), "db/rp/7");
    close(fd);
    ASSERT_FALSE(err) << err.message();
  }
  EXPECT_EQ(fs::file_size(archive) % kBlockSize, 0u);
  const fs::path dst = root_ / "x";
  fs::create_directories(dst);
  RunCommand("tar -xf " + archive.string() + " -C " + dst.string(), root_);
  const fs::path got = dst / "db" / "rp" / "7";
  for (const auto& [p, d] : files) {
    ASSERT_TRUE(fs::is_regular_file(got / p)) << p;
    EXPECT_EQ(ReadFile(got / p), d) << p;
  }
  EXPECT_TRUE(fs::is_directory(got / "empty-dir"));
  EXPECT_EQ(fs::read_symlink(got / "link"), "big.tsm");
  EXPECT_EQ(fs::read_symlink(got / "longlink"), std::string(150, 'L'));
  struct stat st;
  ASSERT_EQ(stat((got / "one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  ASSERT_EQ(stat((got / "block").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);

  // Every entry of the tree is in the archive, and nothing else.
  std::istringstream in(RunCommand("tar -tf " + archive.string(), root_));
  size_t n = 0;
  for (std::string l; std::getline(in, l);) n++;
  size_t want = 0;
  // This iterator leaves out the starting directory and by default does not enter linked
  // directories, which matches the entries the walk visits.
  for (auto it = fs::recursive_directory_iterator(src_); it != fs::recursive_directory_iterator(); ++it) want++;
  EXPECT_EQ(n, want);
}

// The root is not an entry, so just the two zero blocks that end an archive remain.
TEST_F(TarTest, EmptyDirectoryGivesTrailerOnly) {
  EXPECT_EQ(StreamToString("db/rp/1"), std::string(2 * kBlockSize, '\0'));
}

TEST_F(TarTest, SinceFilterIsStrict) {
  WriteFile(src_ / "old", "old");
  WriteFile(src_ / "new", "new");
  SetMtime(src_ / "old", 1700000000, 500);
  SetMtime(src_ / "new", 1700000000, 501);
  // The root is not handed to the filter, so a time older than since must not keep its contents
  // out.
  SetMtime(src_, 1600000000, 0);
  // The cutoff equals the time of old to the nanosecond, and new is one nanosecond later. A
  // comparison with >= would let old through.
  const auto since = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(1700000000000000500)));
  EXPECT_EQ(List(StreamToString("s", SinceFilterTarFile(since))), (std::vector<std::string>{"s/new"}));
}

TEST_F(TarTest, RenamingWriteFunctionChangesOnlyTheName) {
  WriteFile(src_ / "000000001-000000001.tsm", "contents");
  WriteFile(src_ / "sub" / "f", "sub");
  auto rename = [](const FileInfo& f, const std::string& rel, const std::string& full, Writer& tw) {
    return StreamRenameFile(f, "renamed-" + f.Name, rel, full, tw);
  };
  const std::string archive = StreamToString("r", rename);
  // The renamed directory and its child do not share a path. Walk builds the child's directory
  // from the name on disk, so f stays under r/sub although the entry for sub is renamed.
  EXPECT_EQ(List(archive), (std::vector<std::string>{"r/renamed-000000001-000000001.tsm", "r/renamed-sub",
                                                     "r/sub/renamed-f"}));
  EXPECT_NE(archive.find("contents"), std::string::npos);
  // Backslashes in names become slashes.
  auto backslash = [](const FileInfo& f, const std::string& rel, const std::string& full, Writer& tw) {
    return StreamRenameFile(f, "a\\b\\" + f.Name, rel, full, tw);
  };
  // Both the base path and the new name hold backslashes here. The file is at the front because
  // '0' sorts before the 's' of sub.
  EXPECT_EQ(List(StreamToString("db\\rp", backslash)).front(), "db/rp/a/b/000000001-000000001.tsm");
}

TEST_F(TarTest, Failures) {
  // A missing directory: the walk's error, and a complete empty archive.
  {
    StringOutput out;
    Error err = Stream(out, (root_ / "missing").string(), "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "lstat " + (root_ / "missing").string() + ": no such file or directory");
    EXPECT_EQ(out.data, std::string(2 * kBlockSize, '\0'));
  }
  WriteFile(src_ / "a", std::string(600, 'a'));
  WriteFile(src_ / "b", "b");
  // A file that shrank since it was listed: the copy ends short, and the
  // archive gets no trailer after the incomplete entry.
  {
    StringOutput out;
    auto grown = [](const FileInfo& f, const std::string& rel, const std::string& full, Writer& tw) {
      FileInfo g = f;
      // Raises the listed 600 bytes to 610, so the read meets the end of the file with 10 bytes
      // still owed.
      g.Size += 10;
      return StreamFile(g, rel, full, tw);
    };
    Error err = Stream(out, src_.string(), "", grown);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "copy " + (src_ / "a").string() + ": unexpected EOF after 600 of 610 bytes");
    // One header block and the 600 bytes that could be read, with no padding, no trailer and no
    // entry for b.
    EXPECT_EQ(out.data.size(), kBlockSize + 600);
  }
  // A file that grew is cut at its listed size.
  {
    auto shrunk = [](const FileInfo& f, const std::string& rel, const std::string& full, Writer& tw) {
      FileInfo g = f;
      g.Size = 1;
      return StreamFile(g, rel, full, tw);
    };
    const std::string archive = StreamToString("", shrunk);
    // Each file takes a header block and one data block padded from a single byte, which makes
    // four. The trailer adds two.
    EXPECT_EQ(archive.size(), 4 * kBlockSize + 2 * kBlockSize);
    EXPECT_EQ(List(archive), (std::vector<std::string>{"a", "b"}));
  }
  // The write function's error stops the walk.
  {
    StringOutput out;
    int calls = 0;
    Error stop = NewError("stop");
    Error err = Stream(out, src_.string(), "", [&](const FileInfo&, const std::string&, const std::string&, Writer&) {
      calls++;
      return stop;
    });
    EXPECT_EQ(err, stop);
    // The tree holds both a and b, so a second call would mean the walk went on after the error.
    EXPECT_EQ(calls, 1);
  }
  // A failing output.
  {
    // The header and data of a need 512 + 600 = 1112 bytes, so a limit of 700 falls inside the
    // data of the first file.
    LimitedOutput out(700);
    Error err = Stream(out, src_.string(), "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "disk full");
  }
}

TEST_F(TarTest, SpecialFiles) {
  // Opening a pipe for reading would block with no writer on the other end. The stream has to
  // finish from the metadata alone.
  ASSERT_EQ(mkfifo((src_ / "fifo").c_str(), 0640), 0);
  StringOutput out;
  // A trailing slash on the directory changes nothing.
  ASSERT_FALSE(Stream(out, src_.string() + "/", "s"));
  EXPECT_EQ(List(out.data), (std::vector<std::string>{"s/fifo"}));
  EXPECT_EQ(out.data[156], kTypeFifo);
  // A header block and the two trailer blocks, as a pipe has no data.
  EXPECT_EQ(out.data.size(), 3 * kBlockSize);

  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (src_ / "sock").string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing the descriptor leaves the socket's name in the directory, where the walk then finds it
  // after fifo.
  close(sock);
  StringOutput out2;
  Error err = Stream(out2, src_.string(), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "tar: " + path + ": sockets are not supported");
}

TEST(WriterTest, HeaderBlockLayout) {
  Header h;
  h.Name = "db/rp/1/a.tsm";
  h.Mode = 0644;
  h.Uid = 1000;
  h.Gid = 100;
  h.Size = 8;
  h.ModTime = 1700000000;
  const std::string b = EncodeHeaderBlock(h);
  ASSERT_EQ(b.size(), kBlockSize);
  auto field = [&](size_t off, size_t n) { return b.substr(off, n); };
  EXPECT_EQ(field(0, 14), std::string("db/rp/1/a.tsm\0", 14));
  EXPECT_EQ(field(100, 8), std::string("0000644\0", 8));
  // Numbers are octal, padded with zeros and ended by a NUL: 1000 is 1750 because 512 + 448 + 40 =
  // 1000.
  EXPECT_EQ(field(108, 8), std::string("0001750\0", 8));
  EXPECT_EQ(field(116, 8), std::string("0000144\0", 8));
  EXPECT_EQ(field(124, 12), std::string("00000000010\0", 12));
  EXPECT_EQ(field(136, 12), std::string("14524770400\0", 12));
  EXPECT_EQ(b[156], '0');
  EXPECT_EQ(field(257, 8), std::string("ustar\0" "00", 8));
  unsigned sum = 0;
  // The checksum covers the whole block with its own eight bytes, 148 to 155, counted as spaces.
  for (size_t i = 0; i < b.size(); i++) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
  char want[8];
  snprintf(want, sizeof want, "%06o", sum);
  EXPECT_EQ(field(148, 8), std::string(want, 6) + std::string("\0 ", 2));

  // A long name is split at a slash into prefix and name.
  h.Name = std::string(120, 'p') + "/file";
  const std::string s = EncodeHeaderBlock(h);
  EXPECT_EQ(s.substr(0, 4), "file");
  EXPECT_EQ(s[5], '\0');
  // The slash at the split is not stored: the prefix field holds the 120 letters and a NUL.
  EXPECT_EQ(s.substr(345, 121), std::string(120, 'p') + '\0');
}

TEST(WriterTest, ExtendedHeaderForLargeValues) {
  StringOutput out;
  Writer tw(out);
  Header h;
  h.Name = "huge";
  h.Size = int64_t{1} << 33;  // one more than 11 octal digits hold
  h.ModTime = -1;
  ASSERT_FALSE(tw.WriteHeader(h));
  // One block for the extended header, one for its records and one for the entry's own header. No
  // data has been written yet.
  ASSERT_EQ(out.data.size(), 3 * kBlockSize);
  EXPECT_EQ(out.data[156], kTypePAX);
  EXPECT_EQ(out.data.substr(0, 18), std::string("PaxHeaders.0/huge\0", 18));
  // The number opening each record counts the whole record, itself and the newline included: "12
  // mtime=-1" is 11 characters plus the newline.
  EXPECT_EQ(out.data.substr(kBlockSize, 40), "12 mtime=-1\n19 size=8589934592\n" + std::string(9, '\0'));
  // The ustar fields hold the values in base-256 for readers without PAX.
  const std::string u = out.data.substr(2 * kBlockSize);
  // The high bit of the first byte marks base-256. The value is 2 * 256^4 = 8589934592, hence a 2
  // followed by four zero bytes.
  EXPECT_EQ(u.substr(124, 12), std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12));
  EXPECT_EQ(u.substr(136, 12), std::string(12, '\xff'));
}

TEST(WriterTest, DataMustMatchTheHeaderSize) {
  StringOutput out;
  Writer tw(out);
  Header h;
  h.Name = "f";
  h.Size = 3;
  ASSERT_FALSE(tw.WriteHeader(h));
  EXPECT_EQ(tw.Write("abcd").message(), "tar: write too long");
  // The rejected "abcd" consumed nothing, so two of the three bytes still fit here, and one stays
  // missing for the checks below.
  ASSERT_FALSE(tw.Write("ab"));
  EXPECT_EQ(tw.WriteHeader(h).message(), "tar: missed writing 1 bytes");
  EXPECT_EQ(tw.Close().message(), "tar: missed writing 1 bytes");
  EXPECT_EQ(out.data.size(), kBlockSize + 2);
  // The byte would have completed the entry, but after the failed Close the Writer refuses it.
  EXPECT_TRUE(tw.Write("c"));

  StringOutput ok;
  Writer tw2(ok);
  ASSERT_FALSE(tw2.WriteHeader(h));
  ASSERT_FALSE(tw2.Write("abc"));
  ASSERT_FALSE(tw2.Close());
  // Header, one padded data block and two trailer blocks.
  EXPECT_EQ(ok.data.size(), 4 * kBlockSize);
  EXPECT_EQ(ok.data.substr(kBlockSize, kBlockSize), "abc" + std::string(kBlockSize - 3, '\0'));
  Header bad;
  // The explicit length keeps the NUL inside the name. Without it the string would end at "a" and
  // be a valid name.
  bad.Name = std::string("a\0b", 3);
  StringOutput o3;
  Writer tw3(o3);
  EXPECT_TRUE(tw3.WriteHeader(bad));
}

}  // namespace
}  // namespace vorn::tar
