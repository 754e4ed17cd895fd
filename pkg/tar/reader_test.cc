/*
 * Checks the reader against three kinds of archive: those the tar command makes from real files,
 * those the package's own Writer makes, and those put together here block by block, which can be
 * wrong in chosen ways. ReadAll() drives most tests, turning an archive into a Listing of its
 * entries and the failure that ended it, which is compared with the expected headers, data or
 * exact message. The tests of damage take a good archive, cut it or change some bytes, and check
 * the name and offset in the error as well.
 */
#include "pkg/tar/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/tar/tar_testing.h"
#include "pkg/tar/writer.h"

namespace vorn::tar {

// googletest finds this through the namespace of Header, so it has to stay outside the unnamed
// namespace. With it a failed comparison prints the fields, the mode in octal, instead of raw
// bytes.
void PrintTo(const Header& h, std::ostream* os) {
  *os << "{type '" << (h.Typeflag ? std::string(1, h.Typeflag) : "\\0") << "' name \"" << h.Name << "\" link \""
      << h.Linkname << "\" size " << h.Size << " mode " << std::oct << h.Mode << std::dec << " uid " << h.Uid
      << " gid " << h.Gid << " mtime " << h.ModTime << " dev " << h.Devmajor << "," << h.Devminor << "}";
}

namespace {

using namespace testing;
using namespace std::string_literals;

struct Entry {
  Header h;
  std::string data;
};

struct Listing {
  std::vector<Entry> entries;
  Error err;  // the failure that ended the archive, if any
};

// Reads every entry of an archive, with its data in pieces of `chunk` bytes,
// or with no data read at all (the reader then skips it).
Listing ReadAll(const std::string& archive, bool readData = true, size_t chunk = 1000) {
  bufio::StringSource src(archive);
  Reader tr(src);
  Listing l;
  for (;;) {
    auto h = tr.Next();
    if (!h) {
      // The end of the archive leaves err empty, so a listing without err means that a proper end
      // was reached. After a failure, entries still holds what was returned before it.
      if (h.error() != ErrEOF) l.err = h.error();
      return l;
    }
    l.entries.push_back({*h, ""});
    if (!readData) continue;
    std::string buf(chunk, '\0');
    for (;;) {
      auto n = tr.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
      if (!n) {
        l.err = n.error();
        return l;
      }
      if (*n == 0) break;
      l.entries.back().data.append(buf.data(), *n);
    }
    EXPECT_EQ(tr.Remaining(), 0);
  }
}

std::vector<Header> Headers(const Listing& l) {
  std::vector<Header> hs;
  for (const Entry& e : l.entries) hs.push_back(e.h);
  return hs;
}

std::string Padded(std::string d) {
  // Rounds up to whole blocks: 3 bytes give 512, 513 give 1024, and empty data stays empty.
  d.resize((d.size() + kBlockSize - 1) / kBlockSize * kBlockSize, '\0');
  return d;
}

// A header block and its data, built by hand without the writer's checks.
std::string Member(const Header& h, const std::string& data) { return EncodeHeaderBlock(h) + Padded(data); }

// The fixed time differs from the 5 that a global record sets below, so a test can tell which of
// the two was applied.
Header Make(char type, const std::string& name, int64_t size = 0) {
  Header h;
  h.Typeflag = type;
  h.Name = name;
  h.Size = size;
  h.Mode = 0644;
  h.ModTime = 1700000000;
  return h;
}

// The size field counts the records without their padding. The fixed name is the one that the
// errors about bad records carry.
std::string Extension(char type, const std::string& records) {
  return Member(Make(type, "PaxHeaders.0/x", static_cast<int64_t>(records.size())), records);
}

const std::string kTrailer(2 * kBlockSize, '\0');

// Writes the checksum of the header block at `off` anew.
void Rechecksum(std::string& archive, size_t off) {
  // The field has to hold blanks while the sum is taken. Seven bytes are copied back, six octal
  // digits and a NUL, so the eighth keeps its blank.
  std::memset(&archive[off + kChksum.off], ' ', kChksum.size);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlockSize; i++) sum += static_cast<unsigned char>(archive[off + i]);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06o", sum);
  std::memcpy(&archive[off + kChksum.off], digits, 7);
}

// Serves the tests that run the tar command: the files to be archived go under src_, the archive
// into root_.
class GNUTarReadTest : public ScratchTest {};

TEST_F(GNUTarReadTest, ReadsEveryFormat) {
  // A tree of files around the block size, long names and link targets,
  // a hard link, a symbolic link, a directory and a FIFO.
  std::string big(70000, '\0');
  // i * 7 alone repeats every 256 bytes and would make all blocks alike. Adding i / 251 makes each
  // block differ from the next, so data taken from the wrong block shows.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 251);
  // These 126 characters do not fit the 100-byte name field, but a cut at the slash gives a prefix
  // of 120 and a name of 5.
  const std::string split = std::string(120, 'p') + "/split";
  // The last part alone has 101 characters, one more than the name field, so a prefix does not
  // help.
  const std::string longName = std::string(120, 'p') + "/" + std::string(101, 'n');
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""}, {"one", "x"},        {"block", std::string(512, 'b')}, {"block+1", std::string(513, 'c')},
      {"big", big},  {"sub/f", "in sub"}, {split, "split name"},          {longName, "long name"},
      {"caf\u00e9", "utf-8 name"},
  };
  for (const auto& [p, d] : files) WriteFile(src_ / p, d);
  chmod((src_ / "one").c_str(), 0600);
  // One nanosecond short of the next second: the reader must give 1700000000 even where the
  // archive stores the fraction.
  SetMtime(src_ / "one", 1700000000, 999999999);
  fs::create_symlink("target", src_ / "sl");
  fs::create_symlink(std::string(150, 'L'), src_ / "longlink");
  fs::create_hard_link(src_ / "big", src_ / "hard");
  ASSERT_EQ(mkfifo((src_ / "fifo").c_str(), 0640), 0);

  // Expected values come from lstat() and not from constants, so the umask, the user and the clock
  // of the machine do not matter, and a symbolic link is described itself and not its target.
  auto want = [&](const std::string& name, const std::string& member) {
    struct stat st;
    EXPECT_EQ(lstat((src_ / member).c_str(), &st), 0) << member;
    Entry e;
    e.h.Name = name;
    e.h.Mode = st.st_mode & 07777;
    e.h.Uid = st.st_uid;
    e.h.Gid = st.st_gid;
    e.h.ModTime = st.st_mtim.tv_sec;
    if (S_ISDIR(st.st_mode)) {
      e.h.Typeflag = kTypeDir;
    } else if (S_ISLNK(st.st_mode)) {
      e.h.Typeflag = kTypeSymlink;
      e.h.Linkname = fs::read_symlink(src_ / member);
    } else if (S_ISFIFO(st.st_mode)) {
      e.h.Typeflag = kTypeFifo;
    } else {
      e.h.Typeflag = kTypeReg;
      e.data = ReadFile(src_ / member);
      e.h.Size = static_cast<int64_t>(e.data.size());
    }
    return e;
  };

  struct Case {
    const char* format;
    bool longNames;   // names and link targets beyond what a header holds
    bool splitNames;  // names that fit with the ustar prefix
    bool fifo;
  };
  // The flags follow what each format can hold: ustar has the prefix but no way to store longer
  // names, and v7 has neither a prefix nor FIFOs.
  for (const Case& c : {Case{"gnu", true, true, true}, Case{"oldgnu", true, true, true},
                        Case{"pax", true, true, true}, Case{"ustar", false, true, true},
                        Case{"v7", false, false, false}}) {
    SCOPED_TRACE(c.format);
    // "big" has to come before "hard": tar stores the data under the first of two linked names and
    // the later one as a link to it.
    std::vector<std::string> members = {"empty", "one", "block", "block+1", "big", "hard", "sub", "caf\u00e9", "sl"};
    if (c.splitNames) members.push_back(split);
    if (c.longNames) members.insert(members.end(), {longName, "longlink"});
    if (c.fifo) members.push_back("fifo");
    std::vector<Entry> wanted;
    for (const std::string& m : members) {
      // tar walks into the directory and writes its name with a trailing slash, so this one member
      // gives two entries.
      if (m == "sub") {
        wanted.push_back(want("sub/", "sub"));
        wanted.push_back(want("sub/f", "sub/f"));
      } else if (m == "hard") {
        // lstat() sees an ordinary file here, while the archive holds a link without data.
        Entry e = want("hard", "hard");
        e.h.Typeflag = kTypeLink;
        e.h.Linkname = "big";
        e.h.Size = 0;
        e.data.clear();
        wanted.push_back(e);
      } else {
        wanted.push_back(want(m, m));
      }
    }
    std::string cmd = std::string("tar --format=") + c.format + " -b1 -cf " + (root_ / "a.tar").string() + " -C " +
                      src_.string();
    for (const std::string& m : members) cmd += " '" + m + "'";
    RunCommand(cmd, root_);
    const std::string archive = ReadFile(root_ / "a.tar");

    // 512 matches the blocks, 1000 spans them, and 7 does not divide a block, so reads end at
    // different places relative to the block borders.
    for (size_t chunk : {size_t{1000}, size_t{512}, size_t{7}}) {
      const Listing got = ReadAll(archive, true, chunk);
      ASSERT_FALSE(got.err) << got.err.message();
      ASSERT_EQ(got.entries.size(), wanted.size());
      for (size_t i = 0; i < wanted.size(); i++) {
        EXPECT_EQ(got.entries[i].h, wanted[i].h);
        EXPECT_TRUE(got.entries[i].data == wanted[i].data) << wanted[i].h.Name;
      }
    }
    // Entries whose data is never read are skipped to the same headers.
    const Listing headersOnly = ReadAll(archive, false);
    ASSERT_FALSE(headersOnly.err) << headersOnly.err.message();
    std::vector<Header> wantHeaders;
    for (const Entry& e : wanted) wantHeaders.push_back(e.h);
    EXPECT_EQ(Headers(headersOnly), wantHeaders);
  }
}

TEST_F(GNUTarReadTest, SparseFilesAreReportedAndSkipped) {
  // Thirty runs of data in holes: more than the old GNU header's four map
  // entries and an extension block's 21, so two extension blocks follow it.
  {
    const int fd = open((src_ / "sp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Growing the empty file makes it one large hole. The last run is written at 29 * 32768 =
    // 950272, so the file ends in a hole as well.
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    for (int i = 0; i < 30; i++) ASSERT_EQ(pwrite(fd, "data", 4, i * 32768), 4);
    close(fd);
  }
  struct stat st;
  ASSERT_EQ(stat((src_ / "sp").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. Where the file takes up its full size, tar would find no
  // holes and store a plain file.
  if (st.st_blocks * 512 >= st.st_size) GTEST_SKIP() << "the file system keeps no holes";
  // Reading this entry correctly shows that the map and the stored data of the sparse file were
  // skipped to the right byte.
  WriteFile(src_ / "after", "after the sparse file");

  // The first is the old GNU header with extension blocks, the others are the PAX ways of
  // recording the map. The stored size differs between them, so only type and name of the sparse
  // entry are compared.
  for (const char* opts : {"--format=gnu", "--format=pax --sparse-version=0.0", "--format=pax --sparse-version=0.1",
                           "--format=pax --sparse-version=1.0"}) {
    SCOPED_TRACE(opts);
    RunCommand(std::string("tar --sparse ") + opts + " -b1 -cf " + (root_ / "a.tar").string() + " -C " +
                   src_.string() + " sp after",
               root_);
    const Listing got = ReadAll(ReadFile(root_ / "a.tar"));
    ASSERT_FALSE(got.err) << got.err.message();
    ASSERT_EQ(got.entries.size(), 2u);
    EXPECT_EQ(got.entries[0].h.Typeflag, kTypeGNUSparse);
    EXPECT_EQ(got.entries[0].h.Name, "sp");
    EXPECT_EQ(got.entries[1].h.Name, "after");
    EXPECT_EQ(got.entries[1].h.Typeflag, kTypeReg);
    EXPECT_EQ(got.entries[1].data, "after the sparse file");
  }
}

TEST(ReaderTest, ReadsWhatTheWriterWrites) {
  auto make = [](char type, std::string name, int64_t size = 0) {
    Header h = Make(type, std::move(name), size);
    h.Uid = 1000;
    h.Gid = 100;
    return h;
  };
  std::vector<Entry> entries;
  entries.push_back({make(kTypeDir, "db/rp/1"), ""});
  entries.push_back({make(kTypeReg, "db/rp/1/000000001-000000001.tsm", 1000), std::string(1000, 't')});
  entries.push_back({make(kTypeReg, "db/rp/1/empty.tsm"), ""});
  entries.push_back({make(kTypeReg, std::string(120, 'p') + "/prefix", 18), "fits with a prefix"});
  // 302 characters exceed the 155 + 1 + 100 = 256 that prefix, slash and name can hold together.
  entries.push_back({make(kTypeReg, std::string(300, 'l') + "/f", 4), "long"});
  entries.push_back({make(kTypeReg, "caf\u00e9/\u65e5.tsm", 3), "utf"});
  Header sym = make(kTypeSymlink, "link");
  sym.Linkname = std::string(150, 'L');
  entries.push_back({sym, ""});
  Header dev = make(kTypeChar, "dev");
  dev.Devmajor = 8;
  dev.Devminor = 1;
  entries.push_back({dev, ""});
  entries.push_back({make(kTypeFifo, "fifo"), ""});
  Header odd = make(kTypeReg, "odd", 1);
  odd.Mode = 04755;
  // Neither owner id can be written in octal here: 2^40 needs 14 digits in a field of 8 bytes, and
  // -1 has no octal form.
  odd.Uid = int64_t{1} << 40;
  odd.Gid = -1;
  odd.ModTime = -1;
  entries.push_back({odd, "o"});
  Header late = make(kTypeReg, "late");
  // Eleven octal digits end below 8^11 = 2^33, so this time does not fit its 12-byte field in
  // octal either.
  late.ModTime = int64_t{1} << 40;
  entries.push_back({late, ""});

  StringOutput out;
  Writer tw(out);
  for (const Entry& e : entries) {
    // An Error tests true when it holds a failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(tw.WriteHeader(e.h));
    ASSERT_FALSE(tw.Write(e.data));
  }
  ASSERT_FALSE(tw.Close());
  const Listing got = ReadAll(out.data);
  ASSERT_FALSE(got.err) << got.err.message();
  ASSERT_EQ(got.entries.size(), entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    EXPECT_EQ(got.entries[i].h, entries[i].h);
    EXPECT_EQ(got.entries[i].data, entries[i].data);
  }
}

TEST(ReaderTest, ExtensionsAndOldTypes) {
  std::vector<Header> want;
  std::string a;
  // A global record applies to every later entry; a local one overrides it,
  // and an empty local value falls back to the header's own field.
  a += Extension(kTypePAXGlobal, PAXRecord("mtime", "5") + PAXRecord("comment", "ignored"));
  const std::string longPath = "long/" + std::string(200, 'n');
  // The size record has to win over the 0 in the header, or the 600 bytes of data would be taken
  // for the next header. The time "-1.5" rounds down to -2, and linkpath is applied even to a
  // regular file.
  a += Extension(kTypePAX, PAXRecord("size", "600") + PAXRecord("path", longPath) + PAXRecord("uid", "-7") +
                               PAXRecord("gid", "70000000000") + PAXRecord("mtime", "-1.5") +
                               PAXRecord("linkpath", "lp"));
  a += EncodeHeaderBlock(Make(kTypeReg, "short", 0)) + Padded(std::string(600, 's'));
  Header h = Make(kTypeReg, longPath, 600);
  h.Uid = -7;
  h.Gid = 70000000000;
  h.ModTime = -2;
  h.Linkname = "lp";
  want.push_back(h);
  a += Extension(kTypePAX, PAXRecord("mtime", "")) + Member(Make(kTypeReg, "own-time"), "");
  want.push_back(Make(kTypeReg, "own-time"));
  a += Member(Make(kTypeReg, "global-time"), "");
  want.push_back(Make(kTypeReg, "global-time"));
  want.back().ModTime = 5;
  a += Extension(kTypePAX, PAXRecord("mtime", "1700000000.75")) + Member(Make(kTypeReg, "fraction"), "");
  want.push_back(Make(kTypeReg, "fraction"));
  // An empty global value ends the global record.
  a += Extension(kTypePAXGlobal, PAXRecord("mtime", ""));

  // GNU long names and link targets.
  const std::string gnuName = std::string(300, 'g'), gnuLink = std::string(200, 'k');
  // The size counts the NUL that ends the name, and the reader has to cut it off again.
  a += Member(Make(kTypeGNULongName, "././@LongLink", int64_t(gnuName.size() + 1)), gnuName + '\0');
  a += Member(Make(kTypeGNULongLink, "././@LongLink", int64_t(gnuLink.size() + 1)), gnuLink + '\0');
  a += Member(Make(kTypeSymlink, "cut-name"), "");
  // Both names of the header are replaced. The expected time is the header's own, since the global
  // value was emptied before these entries.
  want.push_back(Make(kTypeSymlink, gnuName));
  want.back().Linkname = gnuLink;

  // Unknown types keep their data; header-only types have none, whatever
  // their size field says.
  a += Member(Make('Z', "unknown", 700), std::string(700, 'z'));
  want.push_back(Make('Z', "unknown", 700));
  // No data follows although the size says 100: a reader that believed it would skip over the next
  // header.
  a += EncodeHeaderBlock(Make(kTypeDir, "dir-with-size", 100));
  want.push_back(Make(kTypeDir, "dir-with-size"));
  a += EncodeHeaderBlock(Make(kTypeSymlink, "link-with-size", 100));
  want.push_back(Make(kTypeSymlink, "link-with-size"));
  // Old regular-file types.
  a += Member(Make(kTypeRegA, "old", 3), "old") + Member(Make(kTypeRegA, "old-dir/"), "") +
       Member(Make(kTypeCont, "contiguous", 1), "c");
  want.push_back(Make(kTypeReg, "old", 3));
  want.push_back(Make(kTypeDir, "old-dir/"));
  want.push_back(Make(kTypeReg, "contiguous", 1));
  a += kTrailer;

  const Listing got = ReadAll(a);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(Headers(got), want);
  // Stops the test before the indexing below, which the EXPECT above would not do. The indexes
  // follow the order of want: 0 is the long path, 5 the unknown type, 8 the file "old".
  ASSERT_EQ(got.entries.size(), want.size());
  EXPECT_EQ(got.entries[0].data, std::string(600, 's'));
  EXPECT_EQ(got.entries[5].data, std::string(700, 'z'));
  EXPECT_EQ(got.entries[8].data, "old");
}

// An archive of the writer: a file, a file named through an extended
// header, a directory, the end marker.
struct Sample {
  std::string archive;
  std::string longName = std::string(300, 'd') + "/f";
};

Sample MakeSample() {
  Sample s;
  StringOutput out;
  Writer tw(out);
  // EXPECT and not ASSERT, because googletest allows ASSERT only in functions that return void.
  EXPECT_FALSE(tw.WriteHeader(Make(kTypeReg, "a", 600)));
  EXPECT_FALSE(tw.Write(std::string(600, 'a')));
  EXPECT_FALSE(tw.WriteHeader(Make(kTypeReg, s.longName, 10)));
  EXPECT_FALSE(tw.Write("0123456789"));
  EXPECT_FALSE(tw.WriteHeader(Make(kTypeDir, "dir")));
  EXPECT_FALSE(tw.Close());
  s.archive = out.data;
  return s;
}

TEST(ReaderTest, EveryCutIsALocatedError) {
  const Sample s = MakeSample();
  const std::string& a = s.archive;
  // The offsets expected below rest on this layout: the long entry starts at 3 * 512 = 1536, the
  // directory at 7 * 512 = 3584 and the end marker at 4096.
  ASSERT_EQ(a.size(), 10 * kBlockSize);  // a: 1 + 2, long: 1 + 1 + 1 + 1, dir: 1, end: 2
  for (size_t cut = 0; cut <= a.size(); cut++) {
    // Cut data is met by Read() in the first mode and by skipEntry() in the second.
    for (bool readData : {true, false}) {
      const Listing got = ReadAll(a.substr(0, cut), readData);
      // Losing the whole second zero block still leaves a proper end; losing only a part of it
      // does not.
      if (cut == a.size() || cut == a.size() - kBlockSize) {
        EXPECT_FALSE(got.err) << cut;
        EXPECT_EQ(got.entries.size(), 3u);
        continue;
      }
      ASSERT_TRUE(got.err) << cut;
      EXPECT_TRUE(got.err.Is(ErrUnexpectedEOF)) << cut << ": " << got.err.message();
      EXPECT_EQ(got.err.message().rfind("tar: ", 0), 0u) << got.err.message();
    }
  }

  const std::string q = "\"" + s.longName + "\"";
  // A cut between entries names the entry before it, a cut inside one names that entry and its
  // offset. At 512 + 601 the data is whole and one of 424 padding bytes is left. The 312 is the
  // length of the path record: three digits, a blank, "path=", 302 characters and a newline.
  const std::pair<size_t, std::string> pinned[] = {
      {0, "tar: archive ends at offset 0 without its end marker"},
      {100, "tar: entry at offset 0: header cut after 100 of 512 bytes"},
      {512 + 100, "tar: entry \"a\" at offset 0: data cut after 100 of 600 bytes"},
      {512 + 601, "tar: entry \"a\" at offset 0: archive cut in the padding after the data"},
      {1536, "tar: archive ends at offset 1536, after entry \"a\", without its end marker"},
      {2048 + 5, "tar: entry \"PaxHeaders.0/f\" at offset 1536: data cut after 5 of 312 bytes"},
      {2560, "tar: entry " + q + " at offset 2560: archive ends after an extended header"},
      {3072 + 3, "tar: entry " + q + " at offset 2560: data cut after 3 of 10 bytes"},
      {4096 + 10, "tar: entry at offset 4096: header cut after 10 of 512 bytes"},
      {4608 + 10, "tar: archive ends at offset 4618, after entry \"dir\", inside its end marker"},
  };
  for (const auto& [cut, want] : pinned) {
    EXPECT_EQ(ReadAll(a.substr(0, cut)).err.message(), want) << cut;
  }
}

TEST(ReaderTest, DamagedHeaders) {
  const std::string base = Member(Make(kTypeReg, "a", 3), "abc") + kTrailer;
  // Any changed byte of a header fails its checksum or its checksum field.
  for (size_t i = 0; i < kBlockSize; i++) {
    // Flipping the lowest bit moves both sums by one or, inside the checksum field, changes a
    // digit or gives a character that is not allowed there. The message has no name because the
    // checksum is tested before the name is taken.
    std::string d = base;
    d[i] ^= 0x01;
    const Listing got = ReadAll(d);
    ASSERT_TRUE(got.err) << i;
    EXPECT_EQ(got.err.message().rfind("tar: entry at offset 0: ", 0), 0u) << got.err.message();
    EXPECT_TRUE(got.entries.empty());
  }
  {
    std::string d = base;
    d[kName.off] = 'b';
    EXPECT_EQ(ReadAll(d).err.message(), "tar: entry at offset 0: header checksum 6143 does not match its bytes (6144)");
  }

  // Number fields, with the checksum made to fit.
  struct Case {
    FieldPos field;
    std::string bytes;
    std::string err;  // empty: the entry reads as "abc"
  } cases[] = {
      {kSize, "     3 \0\0\0\0\0"s, ""},
      {kSize, "\x80"s + std::string(10, '\0') + "\x03", ""},
      {kSize, "00000000001x", "bad size field \"00000000001x\""},
      {kSize, std::string(12, '\xff'), "negative size -1"},
      {kMode, "0000 44\0"s, "bad mode field \"0000 44\\x00\""},
      {kMtime, "\x80\x01"s + std::string(10, '\0'),
       "bad mtime field \"\\x80\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\""},
      {kUid, "\xff\xff\xff\xff\xff\xff\xff\xfe", ""},
      {kDevmajor, "8\x01", "bad devmajor field \"8\\x01\\x00\\x00\\x00\\x00\\x00\\x00\""},
  };
  for (const Case& c : cases) {
    std::string d = base;
    // Clearing the field first pads shorter bytes with NULs, which is why the devmajor message
    // shows six of them.
    std::memset(&d[c.field.off], 0, c.field.size);
    std::memcpy(&d[c.field.off], c.bytes.data(), c.bytes.size());
    // Without a matching checksum the reader would stop before it came to the number field.
    Rechecksum(d, 0);
    const Listing got = ReadAll(d);
    if (c.err.empty()) {
      ASSERT_FALSE(got.err) << got.err.message();
      ASSERT_EQ(got.entries.size(), 1u);
      EXPECT_EQ(got.entries[0].data, "abc");
    } else {
      EXPECT_EQ(got.err.message(), "tar: entry \"a\" at offset 0: " + c.err);
    }
  }
  // Headers summed with signed bytes by old writers are accepted.
  {
    // The last letter of the name is two bytes above 0x7F, each counting 256 less as a signed
    // number, so the two sums differ by 512.
    std::string d = Member(Make(kTypeReg, "caf\u00e9", 3), "abc") + kTrailer;
    unsigned sum = 0;
    int ssum = 0;
    for (size_t i = 0; i < kBlockSize; i++) {
      const bool in = i >= kChksum.off && i < kChksum.off + kChksum.size;
      sum += in ? ' ' : static_cast<unsigned char>(d[i]);
      ssum += in ? ' ' : static_cast<signed char>(d[i]);
    }
    ASSERT_NE(static_cast<int>(sum), ssum);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06o", ssum);
    std::memcpy(&d[kChksum.off], digits, 7);
    EXPECT_FALSE(ReadAll(d).err);
  }
}

TEST(ReaderTest, DamagedExtensions) {
  const std::string entry = Member(Make(kTypeReg, "a", 3), "abc") + kTrailer;
  // The true length of the record "a=b" is 6. A 5 ends it before the newline, 99 runs past the
  // data, and the "x" behind a good record has no length at all. "5 ab" and "5 =b" have the right
  // length but lack the equals sign or the key.
  const std::pair<std::string, std::string> cases[] = {
      {"5 a=b\n", "bad extended header record at byte 0"},
      {"6 a=b\nx", "bad extended header record at byte 6"},
      {"5 ab\n", "bad extended header record at byte 0"},
      {"5 =b\n", "bad extended header record at byte 0"},
      {"99 a=b\n", "bad extended header record at byte 0"},
      {"-6 a=b\n", "bad extended header record at byte 0"},
      {PAXRecord("size", "-1"), "bad size record \"-1\""},
      {PAXRecord("size", "99999999999999999999"), "bad size record \"99999999999999999999\""},
      {PAXRecord("mtime", "1.x"), "bad mtime record \"1.x\""},
      {PAXRecord("uid", "1e3"), "bad uid record \"1e3\""},
      {PAXRecord("path", "a\0b"s), "bad path record \"a\\x00b\""},
  };
  for (const auto& [records, err] : cases) {
    EXPECT_EQ(ReadAll(Extension(kTypePAX, records) + entry).err.message(),
              "tar: entry \"PaxHeaders.0/x\" at offset 0: " + err)
        << records;
  }
  // The header claims 2 << 20 = 2097152 bytes and far fewer follow. That the error speaks of the
  // limit and not of cut data shows that the size is refused before the data is read.
  EXPECT_EQ(ReadAll(EncodeHeaderBlock(Make(kTypePAX, "PaxHeaders.0/x", 2 << 20)) + entry).err.message(),
            "tar: entry \"PaxHeaders.0/x\" at offset 0: extended header of 2097152 bytes is larger than 1048576");
  EXPECT_EQ(ReadAll(EncodeHeaderBlock(Make(kTypeGNULongName, "././@LongLink", 2 << 20)) + entry).err.message(),
            "tar: entry \"././@LongLink\" at offset 0: extended header of 2097152 bytes is larger than 1048576");
  // The extension takes one header and one data block, so the end marker stands at 1024. The name
  // in the message is the one the extension gave to the entry it announced.
  EXPECT_EQ(ReadAll(Extension(kTypePAX, PAXRecord("path", "p")) + kTrailer).err.message(),
            "tar: entry \"p\" at offset 1024: end marker after an extended header");
  EXPECT_EQ(ReadAll(Member(Make(kTypeGNULongName, "././@LongLink", 2), "n\0"s) + kTrailer).err.message(),
            "tar: entry \"n\" at offset 1024: end marker after an extended header");
}

TEST(ReaderTest, EndMarker) {
  const std::string entry = Member(Make(kTypeReg, "a", 3), "abc");
  // One zero block at the end of the input ends the archive too.
  EXPECT_FALSE(ReadAll(entry + std::string(kBlockSize, '\0')).err);
  EXPECT_EQ(ReadAll(entry + std::string(kBlockSize, '\0') + entry + kTrailer).err.message(),
            "tar: entry at offset 1536: header after a single zero block");
  // Empty input is a cut archive and not an archive without entries, as the end marker is missing.
  EXPECT_TRUE(ReadAll("").err.Is(ErrUnexpectedEOF));

  // Nothing after the end marker is read, and the end stays the end.
  bufio::StringSource src(entry + kTrailer + "more bytes that are not read");
  Reader tr(src);
  ASSERT_TRUE(tr.Next());
  EXPECT_EQ(tr.Next().error(), ErrEOF);
  EXPECT_EQ(tr.Next().error(), ErrEOF);
  // The text behind the marker has 28 bytes, so the reader has neither looked ahead nor read on at
  // the repeated Next().
  EXPECT_EQ(src.Remaining(), 28);
}

// Fails every read after `limit` bytes.
class FailingSource : public bufio::ReadSource {
 public:
  FailingSource(std::string data, size_t limit) : data_(std::move(data)), limit_(limit) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    // Reads before the limit come up short without failing, so the reader has to ask again before
    // it meets the failure.
    if (pos_ >= limit_) return Fail(err);
    const size_t n = std::min(p.size(), limit_ - pos_);
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // One Error serves all failures, so a test can compare it with what the reader returns and see
  // that it was passed through.
  const Error err = NewError("disk gone");

 private:
  std::string data_;
  size_t limit_, pos_ = 0;
};

TEST(ReaderTest, SourceFailuresPassThroughAndStick) {
  const std::string a = Member(Make(kTypeReg, "a", 600), std::string(600, 'a')) + kTrailer;
  // The limits fall before the first header, within it, within the data, and at the next header,
  // 512 + 1024 = 1536.
  for (size_t limit : {size_t{0}, size_t{100}, size_t{512 + 300}, size_t{1536}}) {
    FailingSource src(a, limit);
    Reader tr(src);
    auto h = tr.Next();
    Error err = h ? Error() : h.error();
    if (h) {
      std::string buf(1000, '\0');
      auto n = tr.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
      // With the limit at 512 + 300, Read() gives the 300 bytes there are, and the failure shows
      // when Next() skips the rest.
      err = n ? tr.Next().error() : n.error();
    }
    EXPECT_EQ(err, src.err) << limit;
    EXPECT_EQ(tr.Next().error(), src.err) << limit;
  }
  // A reader's own failure sticks as well.
  bufio::StringSource src(a.substr(0, 700));
  Reader tr(src);
  ASSERT_TRUE(tr.Next());
  const Error first = tr.Next().error();
  EXPECT_TRUE(first.Is(ErrUnexpectedEOF));
  EXPECT_EQ(tr.Next().error(), first);
}

}  // namespace
}  // namespace vorn::tar
