/*
 * Checks the WAL dump command at two levels: by calling Run inside the test process with string
 * streams for its output, and by running the whole program for exit statuses and for the flags
 * that end the process. Segment files are built from entries that Frame encodes, so the dumps can
 * be compared as exact text. The fixture's segment_ holds a write, a delete and a delete-range
 * entry and belongs with kDump: a change to one needs the matching change in the other.
 */
#include "cmd/vorn_inspect/dumptsmwal/dumptsmwal.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <sstream>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/cmdtest/cmdtest.h"
#include "pkg/plainlog/plainlog.h"
#include "tsdb/engine/tsm1/wal_entry.h"
#include "tsdb/engine/tsm1/wal_test_util.h"

namespace vorn::dumptsmwal {
namespace {

using namespace vorn::tsm1;

// One frame from the layout: kind, big-endian length, Snappy block.
std::string Frame(WALEntry& e) {
  std::string payload = *e.MarshalBinary();
  std::string compressed;
  snappy::Compress(payload.data(), payload.size(), &compressed);
  std::string f(1, char(e.Type()));
  // The length counts the compressed bytes, so it can be written only after Snappy has run.
  binaryutil::AppendUint32BE(&f, uint32_t(compressed.size()));
  return f + compressed;
}

struct Ran {
  Error err;
  std::string out;
  std::string log;
};

Ran RunCommand(const std::vector<std::string>& args) {
  std::ostringstream out, err, log;
  // The log destination outlives this call, so it is set back before the local stream it points to
  // is destroyed.
  plainlog::SetOutput(&log);
  Command c;
  c.Stdout = &out;
  c.Stderr = &err;
  Ran r;
  r.err = c.Run(args);
  plainlog::SetOutput(&std::cerr);
  r.out = out.str();
  r.log = log.str();
  // Holds for failing runs too: a failure comes back as the returned Error, with nothing written
  // to Stderr.
  EXPECT_EQ(err.str(), "");
  return r;
}

class DumpTSMWALTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteWALEntry write({
        {"b", {NewIntegerValue(1, 5)}},
        {"a", {NewFloatValue(2, 1234567), NewFloatValue(3, 0.5)}},
        {"s", {NewStringValue(4, "q\"\n")}},
        {"u", {NewUnsignedValue(5, 7)}},
        {"t", {NewBooleanValue(6, true)}},
    });
    DeleteWALEntry del({"a", "b"});
    DeleteRangeWALEntry rng({"a"}, -1, 10);
    segment_ = Frame(write) + Frame(del) + Frame(rng);
  }
  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }

  TempDir dir_;
  std::string segment_;
};

// Keys come out sorted, a b s t u, although the entry lists b a s u t. 1234567 takes the exponent
// form, and the quote and line break in the string are escaped, which keeps the value on one line.
const char kDump[] =
    "[write] sz=128\n"
    "a 1.234567e+06 2\n"
    "a 0.5 3\n"
    "b 5i 1\n"
    "s \"q\\\"\\n\" 4\n"
    "t true 6\n"
    "u 7u 5\n"
    "[delete] sz=4\n"
    "a\n"
    "b\n"
    "[delete-range] min=-1 max=10 sz=21\n"
    "a\n";

const char kUsage[] = "Dumps all entries from one or more TSM WAL files.\n\nUsage: vorn_inspect dumptsmwal path...";

TEST_F(DumpTSMWALTest, PrintsEveryEntry) {
  WriteFile(Path("_00001.wal"), segment_);
  WriteFile(Path("_00002.wal"), "");
  // The empty file adds no output and no error, and a path given twice is dumped twice.
  Ran r = RunCommand({Path("_00001.wal"), Path("_00002.wal"), Path("_00001.wal")});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.out, std::string(kDump) + kDump);
  EXPECT_EQ(r.log, "");
}

TEST_F(DumpTSMWALTest, ShowDuplicatesListsEachKeyOncePerFile) {
  // d repeats a time inside one entry; e goes back across two entries; f
  // ascends; g is repeated only across the two files.
  WriteWALEntry first({{"d", {NewIntegerValue(10, 1), NewIntegerValue(10, 2), NewIntegerValue(20, 3)}},
                       {"e", {NewFloatValue(5, 1)}},
                       {"f", {NewFloatValue(1, 1)}},
                       {"g", {NewFloatValue(1, 1)}}});
  WriteWALEntry second({{"e", {NewFloatValue(3, 1)}}, {"f", {NewFloatValue(2, 1)}}});
  DeleteWALEntry del({"x"});
  WriteFile(Path("1.wal"), Frame(first) + Frame(del) + Frame(second));
  WriteWALEntry other({{"g", {NewFloatValue(1, 1)}}});
  WriteFile(Path("2.wal"), Frame(other));

  Ran r = RunCommand({"-show-duplicates", Path("1.wal"), Path("2.wal")});
  EXPECT_FALSE(r.err);
  // The delete entry is still printed in this mode. d already repeats in the first entry but is
  // listed after the delete. g is absent because its time 1 occurs once in each file.
  EXPECT_EQ(r.out, "[delete] sz=2\nx\nd\ne\n");

  Ran plain = RunCommand({Path("1.wal")});
  EXPECT_EQ(plain.out.find("d 1i 10\nd 2i 10\nd 3i 20\n") != std::string::npos, true) << plain.out;
}

TEST_F(DumpTSMWALTest, SkipsOtherExtensionsAndStopsAtDamage) {
  // Dropping one byte leaves the first two frames whole and cuts the third inside its Snappy
  // block.
  WriteFile(Path("cut.wal"), segment_.substr(0, segment_.size() - 1));
  // The first two paths do not exist, so they must be skipped by name before being opened; a.wal/x
  // shows that the extension of a directory does not count.
  Ran r = RunCommand({Path("notes.txt"), Path("a.wal/x"), Path("cut.wal"), Path("never.wal")});
  EXPECT_EQ(r.err.message(), "cannot read entry: unexpected EOF");
  // What came before the damaged frame is printed.
  EXPECT_EQ(r.out, std::string(kDump).substr(0, std::string(kDump).find("[delete-range]")));
  EXPECT_NE(r.log.find("invalid wal filename, skipping " + Path("notes.txt") + "\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("invalid wal filename, skipping " + Path("a.wal/x") + "\n"), std::string::npos) << r.log;

  Ran missing = RunCommand({Path("missing.wal")});
  EXPECT_EQ(missing.err.message(), "open " + Path("missing.wal") + ": no such file or directory");

  Ran none = RunCommand({});
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.out, std::string("path required\n\n") + kUsage);
}

TEST_F(DumpTSMWALTest, Program) {
  WriteFile(Path("_00001.wal"), segment_);
  // Three bytes are the kind and two of the four length bytes, so this frame ends inside its
  // header.
  WriteFile(Path("cut.wal"), segment_.substr(0, 3));
  // The -h and -x cases end the process with status 2, which would end the tests if Run were
  // called directly.
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"dumptsmwal", Path("_00001.wal")}, kDump, "", 0},
      {{"dumptsmwal", Path("cut.wal")}, "", "dumptsmwal: cannot read entry: unexpected EOF\n", 1},
      {{"dumptsmwal"}, std::string("path required\n\n") + kUsage, "", 0},
      {{"dumptsmwal", "-h"}, kUsage, "", 2},
      {{"dumptsmwal", "-x", Path("_00001.wal")}, std::string("flag provided but not defined: -x\n") + kUsage, "", 2},
  };
  for (const Case& c : cases) {
    auto got = cmdtest::RunVornInspect(c.args);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->out, c.out) << c.args.back();
    EXPECT_EQ(got->err, c.err) << c.args.back();
    EXPECT_EQ(got->status, c.status) << c.args.back();
  }
}

}  // namespace
}  // namespace vorn::dumptsmwal
