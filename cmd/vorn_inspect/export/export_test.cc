/*
 * Runs the export command over scratch trees of TSM files and WAL segments and checks the text,
 * messages, errors and exit status it gives. A test builds its input through Tree, which frames
 * real WAL entries and drives the real TSM writer, then runs the command in-process through
 * RunExport, which captures both streams in a Ran. Expected text is spelled out, read from a
 * golden file, or recomputed from a TSM reader. Flag errors and usage end the process, so they are
 * tried on the separate program at the end. The expected header takes the local zone of the test
 * process to be UTC.
 */
#include "cmd/vorn_inspect/export/export.h"

#include <gtest/gtest.h>
#include <snappy.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "pkg/cmdtest/cmdtest.h"
#include "pkg/escape/escape.h"
#include "pkg/format/format.h"
#include "pkg/testutil/temp_dir.h"
#include "tsdb/engine/tsm1/reader.h"
#include "tsdb/engine/tsm1/tsm_test_util.h"
#include "tsdb/engine/tsm1/tombstone.h"
#include "tsdb/engine/tsm1/value.h"
#include "tsdb/engine/tsm1/writer.h"
#include "tsdb/engine/tsm1/wal_entry.h"
#include "tsdb/engine/tsm1/wal_segment.h"

namespace vorn::exporter {
namespace {

namespace fs = std::filesystem;
using tsm1::Value;

// ---- Fixtures -------------------------------------------------------------------

// ThreadSanitizer runs the parallel tests many times slower: it gets smaller
// data of the same shape (still several pieces per file).
#if defined(__SANITIZE_THREAD__)
constexpr int kSmallerUnderTSan = 4;
#else
// A divisor for data sizes: 600 floats per key become 150 at 4, and 104 strings of 1 MiB become
// 26. Lower bounds on expected sizes must be divided by it too, or they fail under
// ThreadSanitizer.
constexpr int kSmallerUnderTSan = 1;
#endif

// A scratch directory holding data/ and wal/ trees, removed afterwards.
class Tree {
 public:
  // Both roots exist from the start because a missing root ends the walk with an lstat error;
  // tests that want that error remove data() themselves.
  Tree() {
    fs::create_directories(data());
    fs::create_directories(wal());
  }

  std::string data() const { return root_.Join("data"); }
  std::string wal() const { return root_.Join("wal"); }
  // Outputs and links placed through this lie beside data/ and wal/ as long as rel names neither,
  // so a later run over the same tree does not meet them in its walks.
  std::string path(const std::string& rel) const { return root_.Join(rel); }

  // Writes a WAL segment below wal/<dir> holding `entries` in order.
  std::string AddWAL(const std::string& dir, const std::string& name,
                     const std::vector<tsm1::WALEntry*>& entries) {
    fs::create_directories(wal() + "/" + dir);
    const std::string p = wal() + "/" + dir + "/" + name;
    std::string bytes;
    // Frames follow each other with no file header or separator, so an entry starts at the sum of
    // the lengths of the frames before it. The corrupt-entry test counts its expected position
    // that way.
    for (tsm1::WALEntry* e : entries) bytes += Frame(*e);
    WriteFile(p, bytes);
    return p;
  }

  // Writes a TSM file below data/<dir> holding each key's blocks, keys in
  // ascending order, then a tombstone file deleting `deletes`.
  struct Key {
    // The composite key: the series key, already escaped as line protocol wants it, then "#!~#",
    // then the raw field key. AddTSM writes keys in the order given and does not sort them, so
    // callers must.
    std::string key;
    // Each element becomes one Write call and so one block with its own index entry; AddBigFile
    // relies on two elements giving two entries.
    std::vector<tsm1::Values> blocks;
  };
  struct Deleted {
    std::string key;
    // Both ends are included: a range of 2 to 2 removes exactly the point at time 2.
    int64_t min, max;
  };
  std::string AddTSM(const std::string& dir, const std::string& name, const std::vector<Key>& keys,
                     const std::vector<Deleted>& deletes = {}) {
    fs::create_directories(data() + "/" + dir);
    const std::string p = data() + "/" + dir + "/" + name;
    auto sink = tsm1::FileSink::Create(p);
    EXPECT_TRUE(sink.has_value());
    auto w = tsm1::NewTSMWriter(sink->get());
    EXPECT_TRUE(w.has_value());
    for (const Key& k : keys) {
      // An Error converts to true when it holds a failure, so success is checked with
      // EXPECT_FALSE, while a Result is checked with has_value.
      for (const tsm1::Values& b : k.blocks) EXPECT_FALSE((*w)->Write(k.key, b)) << k.key;
    }
    // The index comes after the last block, since it records where the blocks lie, and the file is
    // closed before a tombstone is filed against its path.
    EXPECT_FALSE((*w)->WriteIndex());
    EXPECT_FALSE((*w)->Close());
    // Without deletes no Tombstoner is made at all, so a plain file has no tombstone beside it.
    // Ranges are added one by one and written out together by the single Flush.
    if (!deletes.empty()) {
      tsm1::Tombstoner ts(p);
      for (const Deleted& d : deletes) EXPECT_FALSE(ts.AddRange(std::span(&d.key, 1), d.min, d.max));
      EXPECT_FALSE(ts.Flush());
    }
    return p;
  }

  // One WAL frame: kind, big-endian length, Snappy-compressed payload.
  static std::string Frame(tsm1::WALEntry& e) {
    // The length counts the compressed bytes, not the payload, and goes most significant byte
    // first: 300 is 0x12c and gives 00 00 01 2c. Kind and length make a head of 5 bytes, which the
    // corrupt-entry test skips to damage the payload alone.
    auto payload = e.MarshalBinary();
    EXPECT_TRUE(payload.has_value());
    std::string compressed;
    snappy::Compress(payload->data(), payload->size(), &compressed);
    std::string frame(1, char(e.Type()));
    const uint32_t n = uint32_t(compressed.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(char((n >> shift) & 0xff));
    return frame + compressed;
  }

  // Takes raw bytes and a full path, for files that AddWAL and AddTSM cannot make: damaged,
  // misnamed or misplaced ones. An existing file is replaced. It returns void because ASSERT_TRUE
  // needs that, and a failed assertion leaves only this function, not the calling test.
  static void WriteFile(const std::string& p, const std::string& bytes) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_TRUE(f.good()) << p;
  }

 private:
  testutil::TempDir root_;
};

// A file that cannot be opened reads as the empty string, just as an empty file does.
std::string ReadFile(const std::string& p) {
  std::string out;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The map is keyed by composite key, so one entry holds a key once, with its values in the order
// given.
tsm1::WriteWALEntry Writes(std::map<std::string, tsm1::Values> values) { return tsm1::WriteWALEntry(std::move(values)); }

// What one run left behind: the returned error, the text sent to Stdout and the text sent to
// Stderr. With -out - the export itself is in out; with a named file, out holds the progress
// messages instead.
struct Ran {
  Error err;
  std::string out, err_text;
};

// Runs the command in this process with captured streams.
Ran RunExport(const Tree& t, std::vector<std::string> args, int workers = 0) {
  // The streams are declared before the Command because it keeps pointers to them through Run.
  // Each call makes a new Command, since one object gathers its manifest and file lists as
  // members. A bad flag here would end the whole test process, so args must parse.
  std::ostringstream out, err;
  Command c;
  c.Stdout = &out;
  c.Stderr = &err;
  c.Workers = workers;
  std::vector<std::string> all = {"-datadir", t.data(), "-waldir", t.wal()};
  all.insert(all.end(), args.begin(), args.end());
  Ran r;
  r.err = c.Run(all);
  r.out = out.str();
  r.err_text = err.str();
  return r;
}

// The header of a run without -start and -end, whose bounds are the extremes of int64_t. Whole
// seconds are rounded down, so 43.145 s becomes 43 and 16.854 s becomes 16.
constexpr std::string_view kHeader = "# DOVIVE EXPORT: 1677-09-21T00:12:43Z - 2262-04-11T23:47:16Z\n";

// ---- Times ----------------------------------------------------------------------

TEST(ParseRFC3339, AcceptsZonesFractionsAndTheWholeNanosecondRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Several texts name one instant: 01:00 at +01:00 and 23:30 of the day before at -00:30 are both
  // midnight UTC, 1577836800 s. A tenth fraction digit is cut, not rounded, so .1234567891 gives
  // 123456789. One nanosecond before the epoch is -1, and the last two cases sit exactly on the
  // limits of int64_t.
  struct Case {
    std::string_view in;
    int64_t want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2020-01-01T00:00:00Z", 1577836800LL * 1000000000},
      {"2020-01-01T01:00:00+01:00", 1577836800LL * 1000000000},
      {"2019-12-31T23:30:00-00:30", 1577836800LL * 1000000000},
      {"1970-01-01T00:00:00.5Z", 500000000},
      {"1970-01-01T00:00:00.1234567891Z", 123456789},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2000-02-29T00:00:00Z", 951782400LL * 1000000000},
      {"1677-09-21T00:12:43.145224192Z", kMin},
      {"2262-04-11T23:47:16.854775807Z", kMax},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseRFC3339, RejectsBadTextsAndInstantsBeyond64BitNanoseconds) {
  // Malformed texts are mixed with well-formed ones that must still fail: 29 February of a year
  // that is not a leap year, hour 24, second 60, a point with no digits after it, and an offset
  // without its colon. The instants ending in 191Z and 808Z lie one nanosecond outside the range
  // that the test above accepts.
  for (std::string_view in : {
           "", "2020-01-01", "2020-01-01T00:00:00", "2020-01-01 00:00:00Z", "2020-13-01T00:00:00Z",
           "2019-02-29T00:00:00Z", "2020-01-01T24:00:00Z", "2020-01-01T00:00:60Z", "2020-01-01T00:00:00.Z",
           "2020-01-01T00:00:00+0100", "2020-01-01T00:00:00Zjunk", "1677-09-21T00:12:43.145224191Z",
           "2262-04-11T23:47:16.854775808Z", "1000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto got = ParseRFC3339(in);
    // The message part of an ASSERT is evaluated only when the check fails, here when got does
    // hold a value, so *got is never read from an error.
    ASSERT_FALSE(got.has_value()) << in << " gave " << *got;
    EXPECT_TRUE(got.error().message().starts_with("parsing time \"" + std::string(in) + "\""))
        << got.error().message();
  }
}

TEST(FormatRFC3339Local, WholeSecondsInUTCWithTheExtremeBounds) {
  // Tests run with TZ=UTC.
  EXPECT_EQ(FormatRFC3339Local(std::numeric_limits<int64_t>::min()), "1677-09-21T00:12:43Z");
  EXPECT_EQ(FormatRFC3339Local(std::numeric_limits<int64_t>::max()), "2262-04-11T23:47:16Z");
  // Rounding is toward the past, not toward zero: -1 ns belongs to second -1 and prints 23:59:59.
  // Plain integer division would give second 0 and print 1970-01-01T00:00:00Z.
  EXPECT_EQ(FormatRFC3339Local(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339Local(1577836800LL * 1000000000 + 999999999), "2020-01-01T00:00:00Z");
}

// ---- Point lines ----------------------------------------------------------------

TEST(AppendPointLine, EachKindInItsLineProtocolForm) {
  // The constructors take the time first, while the line ends with it. Floats carry as many digits
  // as they need to read back exactly, hence the 17 digits of 0.1 + 0.2, and 1e6 is in exponent
  // form although 123456 is not. In strings only the quote and the backslash are escaped; a line
  // feed stays raw, so one point may span two lines of text.
  struct Case {
    Value v;
    std::string_view want;
  } cases[] = {
      {tsm1::NewFloatValue(1, 5.0), "5 1\n"},
      {tsm1::NewFloatValue(1, 2.5), "2.5 1\n"},
      {tsm1::NewFloatValue(1, 1e6), "1e+06 1\n"},
      {tsm1::NewFloatValue(1, 123456), "123456 1\n"},
      {tsm1::NewFloatValue(1, 0.00001), "1e-05 1\n"},
      {tsm1::NewFloatValue(1, 0.1 + 0.2), "0.30000000000000004 1\n"},
      {tsm1::NewFloatValue(1, std::nan("")), "NaN 1\n"},
      {tsm1::NewFloatValue(1, -INFINITY), "-Inf 1\n"},
      {tsm1::NewIntegerValue(-7, 5), "5i -7\n"},
      {tsm1::NewIntegerValue(0, std::numeric_limits<int64_t>::min()), "-9223372036854775808i 0\n"},
      {tsm1::NewUnsignedValue(0, 5), "5u 0\n"},
      {tsm1::NewUnsignedValue(0, std::numeric_limits<uint64_t>::max()), "18446744073709551615u 0\n"},
      {tsm1::NewBooleanValue(std::numeric_limits<int64_t>::max(), true), "true 9223372036854775807\n"},
      {tsm1::NewBooleanValue(2, false), "false 2\n"},
      {tsm1::NewStringValue(3, "a \"q\" \\ b\nc"), "\"a \\\"q\\\" \\\\ b\nc\" 3\n"},
      {tsm1::NewStringValue(3, ""), "\"\" 3\n"},
  };
  for (const Case& c : cases) {
    // The line starts with a prefix to show that the function appends and leaves what is already
    // there alone, as callers that build up many lines need.
    std::string line = "m f=";
    AppendPointLine(&line, c.v);
    EXPECT_EQ(line, "m f=" + std::string(c.want));
  }
}

// ---- Flags and validation ---------------------------------------------------------

TEST(Export, ValidationFailsBeforeAnyDirectoryIsRead) {
  Tree t;
  fs::remove_all(t.data());  // a walk would fail on the missing root
  Ran r = RunExport(t, {"-retention", "autogen", "-out", "-"});
  EXPECT_EQ(r.err.message(), "must specify a db");
  r = RunExport(t, {"-start", "2020-01-02T00:00:00Z", "-end", "2020-01-01T00:00:00Z", "-out", "-"});
  EXPECT_EQ(r.err.message(), "end time before start time");
  r = RunExport(t, {"-start", "2300-01-01T00:00:00Z", "-out", "-"});
  EXPECT_TRUE(r.err.message().starts_with("parsing time \"2300-01-01T00:00:00Z\"")) << r.err.message();
  EXPECT_EQ(r.out, "");

  // A bound at exactly zero disables the order check; the walk then fails.
  r = RunExport(t, {"-start", "2020-01-02T00:00:00Z", "-end", "1970-01-01T00:00:00Z", "-out", "-"});
  EXPECT_EQ(r.err.message(), "lstat " + t.data() + ": no such file or directory");
  EXPECT_EQ(r.out, "");
}

TEST(Export, EmptyTreesGiveOnlyTheSectionLines) {
  Tree t;
  Ran r = RunExport(t, {"-out", "-"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, std::string(kHeader) + "# DDL\n# DML\n");
  r = RunExport(t, {"-out", "-", "-lponly"});
  ASSERT_FALSE(r.err) << r.err.message();
  // Header, section and context lines all vanish with -lponly, so an export without points is zero
  // bytes long.
  EXPECT_EQ(r.out, "");
}

TEST(Export, FileDirectlyBelowARootIsAnInvalidLayout) {
  Tree t;
  Tree::WriteFile(t.data() + "/000000001-000000001.tsm", "");
  const std::string out = t.path("out.txt");
  Ran r = RunExport(t, {"-out", out});
  EXPECT_EQ(r.err.message(), "invalid directory structure for " + t.data() + "/000000001-000000001.tsm");
  EXPECT_FALSE(fs::exists(out)) << "the output is created only after both walks";
}

// ---- WAL data -------------------------------------------------------------------

TEST(Export, WALSegmentsNeedTheLeadingUnderscore) {
  Tree t;
  auto w = Writes({{"cpu,host=a#!~#a b", {tsm1::NewFloatValue(10, 1.5)}}});
  t.AddWAL("db0/rp0/1", "_00001.wal", {&w});
  auto skipped = Writes({{"cpu#!~#x", {tsm1::NewFloatValue(10, 9)}}});
  t.AddWAL("db0/rp0/1", "00002.wal", {&skipped});
  Ran r = RunExport(t, {"-out", "-", "-lponly"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, "cpu,host=a a\\ b=1.5 10\n");
  // When the export itself goes to Stdout, progress moves to Stderr so that it cannot mix with the
  // lines. No message names the segment that was passed over.
  EXPECT_EQ(r.err_text, "writing out wal file data for db0/rp0...complete.\n");
}

TEST(Export, DeletesInWALWarnOncePerKey) {
  Tree t;
  tsm1::DeleteWALEntry del({"cpu#!~#v"});
  tsm1::DeleteRangeWALEntry delr({"cpu#!~#v"}, 0, 5);
  t.AddWAL("db0/rp0/1", "_00001.wal", {&del, &delr});
  // db0/rp0 now holds three delete entries in two segments of two shards and must still warn once,
  // whereas db1/rp0 gets a warning of its own: the count is kept per database and retention
  // policy, not per file or per run.
  t.AddWAL("db0/rp0/2", "_00002.wal", {&delr});
  t.AddWAL("db1/rp0/3", "_00001.wal", {&del});
  Ran r = RunExport(t, {"-out", "-"});
  ASSERT_FALSE(r.err) << r.err.message();
  auto warning = [](std::string_view key) {
    return "WARNING: detected deletes in wal file.\nSome series for \"" + std::string(key) +
           "\" may be brought back by replaying this data.\nTo resolve, you can either let the shard snapshot "
           "prior to exporting the data\nor manually editing the exported file.\n\t\t\t\n";
  };
  // The warning falls between "..." and "complete." because progress shares Stderr here and the
  // warning is printed when the first delete is met, after the key was announced.
  EXPECT_EQ(r.err_text, "writing out wal file data for db0/rp0..." + warning("db0/rp0") +
                            "complete.\nwriting out wal file data for db1/rp0..." + warning("db1/rp0") +
                            "complete.\n");
  // Delete entries yield no lines, but the segments still count as WAL data, so each key keeps its
  // "# writing wal data" line with nothing below it.
  EXPECT_EQ(r.out, std::string(kHeader) +
                       "# DDL\nCREATE DATABASE db0 WITH NAME rp0\nCREATE DATABASE db1 WITH NAME rp0\n"
                       "# DML\n# CONTEXT-DATABASE:db0\n# CONTEXT-RETENTION-POLICY:rp0\n# writing wal data\n"
                       "# CONTEXT-DATABASE:db1\n# CONTEXT-RETENTION-POLICY:rp0\n# writing wal data\n");
}

TEST(Export, CorruptWALEntryKeepsTheLinesBeforeIt) {
  Tree t;
  auto first = Writes({{"m#!~#f", {tsm1::NewIntegerValue(1, 1)}}});
  auto second = Writes({{"m#!~#f", {tsm1::NewIntegerValue(2, 2)}}});
  auto third = Writes({{"m#!~#f", {tsm1::NewIntegerValue(3, 3)}}});
  const std::string f1 = Tree::Frame(first);
  std::string f2 = Tree::Frame(second);
  // Garbage in place of the compressed payload: its length prefix does not
  // decode.
  for (size_t i = 5; i < f2.size(); ++i) f2[i] = '\xff';
  const std::string p = t.wal() + "/db/rp/1/_00001.wal";
  Tree::WriteFile(p, f1 + f2 + Tree::Frame(third));
  auto later = Writes({{"m#!~#f", {tsm1::NewIntegerValue(4, 4)}}});
  t.AddWAL("db/rp/1", "_00002.wal", {&later});

  Ran r = RunExport(t, {"-out", "-", "-lponly"});
  ASSERT_FALSE(r.err) << r.err.message();
  // The first bad entry ends its segment, so the intact third entry is lost too, but the next
  // segment is still read and the run succeeds.
  EXPECT_EQ(r.out, "m f=1i 1\nm f=4i 4\n");
  // The position reported is the start of the bad frame, its kind byte, which equals the length of
  // the one good frame before it.
  EXPECT_NE(r.err_text.find("file " + p + " corrupt at position " + std::to_string(f1.size()) + ": "),
            std::string::npos)
      << r.err_text;
}

TEST(Export, TimeBoundsAreInclusive) {
  Tree t;
  // The bounds are 1 s and 2 s, so the four times are one nanosecond before the start, the start,
  // the end and one nanosecond after the end. The values 0 to 3 tell which points came through:
  // just 1 and 2.
  auto w = Writes({{"m#!~#f",
                    {tsm1::NewIntegerValue(999999999, 0), tsm1::NewIntegerValue(1000000000, 1),
                     tsm1::NewIntegerValue(2000000000, 2), tsm1::NewIntegerValue(2000000001, 3)}}});
  t.AddWAL("db/rp/1", "_00001.wal", {&w});
  Ran r = RunExport(t, {"-out", "-", "-lponly", "-start", "1970-01-01T00:00:01Z", "-end",
                        "1970-01-01T00:00:02Z"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, "m f=1i 1000000000\nm f=2i 2000000000\n");
}

TEST(Export, NamesInDDLAreQuotedWhereNeededAndFiltersAreExact) {
  Tree t;
  auto w = Writes({{"m#!~#f", {tsm1::NewBooleanValue(1, true)}}});
  t.AddWAL("my db/autogen/1", "_00001.wal", {&w});
  t.AddWAL("my db/one week/2", "_00001.wal", {&w});
  // Differs from the wanted database only in the case of one letter, and so must not match the
  // filter.
  t.AddWAL("My db/autogen/3", "_00001.wal", {&w});
  Ran r = RunExport(t, {"-out", "-", "-database", "my db"});
  ASSERT_FALSE(r.err) << r.err.message();
  // A name with a blank is quoted in the CREATE statement but stands bare in the context lines.
  // Keys come in byte order, so autogen precedes one week.
  EXPECT_EQ(r.out, std::string(kHeader) +
                       "# DDL\n"
                       "CREATE DATABASE \"my db\" WITH NAME autogen\n"
                       "CREATE DATABASE \"my db\" WITH NAME \"one week\"\n"
                       "# DML\n"
                       "# CONTEXT-DATABASE:my db\n# CONTEXT-RETENTION-POLICY:autogen\n# writing wal data\n"
                       "m f=true 1\n"
                       "# CONTEXT-DATABASE:my db\n# CONTEXT-RETENTION-POLICY:one week\n# writing wal data\n"
                       "m f=true 1\n");
  r = RunExport(t, {"-out", "-", "-lponly", "-database", "my db", "-retention", "one week"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, "m f=true 1\n");
}

TEST(Export, LineBreaksInNamesOrKeysStopTheExport) {
  {
    Tree t;
    // A line feed inside a tag value would cut the point line in two, so the export stops with an
    // error instead of skipping the key. The message shows the key quoted, with the break as \n,
    // and so stays on one line itself.
    auto w = Writes({{"m,host=a\nb#!~#f", {tsm1::NewFloatValue(1, 1)}}});
    const std::string p = t.AddWAL("db/rp/1", "_00001.wal", {&w});
    Ran r = RunExport(t, {"-out", "-", "-lponly"});
    EXPECT_EQ(r.err.message(),
              p + ": key \"m,host=a\\nb#!~#f\" holds a line break and cannot be written as line protocol");
  }
  {
    Tree t;
    // A carriage return counts as a line break too, and the field key is checked like the series
    // key.
    auto w = Writes({{"m#!~#f\r", {tsm1::NewFloatValue(1, 1)}}});
    const std::string p = t.AddWAL("db/rp/1", "_00001.wal", {&w});
    EXPECT_EQ(RunExport(t, {"-out", "-"}).err.message(),
              p + ": key \"m#!~#f\\r\" holds a line break and cannot be written as line protocol");
  }
  {
    Tree t;
    auto w = Writes({{"m#!~#f", {tsm1::NewFloatValue(1, 1)}}});
    // Here the break is in a directory name, which would end up in the context lines. The walk
    // already refuses it, so the output file is not created, unlike with a bad key, which is found
    // only when the segment is read.
    const std::string p = t.AddWAL("db\nx/rp/1", "_00001.wal", {&w});
    const std::string out = t.path("out.txt");
    EXPECT_EQ(RunExport(t, {"-out", out}).err.message(),
              p + ": database or retention policy name \"db\\nx/rp\" holds a line break");
    EXPECT_FALSE(fs::exists(out));
  }
}

// ---- TSM data and the whole file ----------------------------------------------------

// Two databases, three retention policies, shards 2 and 10, TSM files with a
// tombstone, and WAL segments with deletes.
void WriteGoldenFixture(Tree& t) {
  using tsm1::NewBooleanValue, tsm1::NewFloatValue, tsm1::NewIntegerValue, tsm1::NewStringValue,
      tsm1::NewUnsignedValue;
  // Shard names sort as text, so the files of shard 10 come before those of shard 2. The usage key
  // has two blocks, and its tombstone removes the point at 2000 from the middle, leaving 1000 and
  // 3000.
  t.AddTSM("db0/autogen/10", "000000001-000000001.tsm",
           {{"cpu,host=a#!~#count", {{NewIntegerValue(1000, 5), NewIntegerValue(2000, -3)}}},
            {"cpu,host=a#!~#usage",
             {{NewFloatValue(1000, 1.5), NewFloatValue(2000, 2)}, {NewFloatValue(3000, 1e6)}}}},
           {{"cpu,host=a#!~#usage", 2000, 2000}});
  t.AddTSM("db0/autogen/2", "000000001-000000001.tsm",
           {{"disk,path=/a\\ b#!~#a b", {{NewBooleanValue(1000, true)}}},
            {"disk,path=/a\\ b#!~#free", {{NewUnsignedValue(1000, 5)}}},
            {"mem#!~#note", {{NewStringValue(1000, "say \"hi\" \\ ok")}}}});
  t.AddTSM("db0/one_week/3", "000000002-000000001.tsm", {{"m#!~#v", {{NewIntegerValue(5000, 1)}}}});
  t.AddTSM("my db/autogen/2", "000000001-000000001.tsm", {{"m#!~#v", {{NewFloatValue(1, 0.00001)}}}});

  auto w1 = Writes({{"cpu,host=a#!~#usage", {NewFloatValue(4000, 4.25)}}});
  tsm1::DeleteWALEntry del({"cpu,host=a#!~#count"});
  auto w2 = Writes({{"cpu,host=b#!~#usage", {NewFloatValue(4000, 1)}}});
  // The delete lies between two writes to show that the entry after it is still exported. It names
  // a key that has points in the TSM file of this shard, and those stay in the output: deletes in
  // the WAL are warned about, not applied.
  t.AddWAL("db0/autogen/10", "_00001.wal", {&w1, &del, &w2});
  tsm1::DeleteRangeWALEntry delr({"cpu,host=b#!~#usage"}, 0, 10);
  t.AddWAL("db0/autogen/2", "_00002.wal", {&delr});
  auto skipped = Writes({{"skipped#!~#x", {NewFloatValue(1, 1)}}});
  t.AddWAL("db0/autogen/2", "00003.wal", {&skipped});
  auto w3 = Writes({{"m#!~#u", {NewUnsignedValue(2, std::numeric_limits<uint64_t>::max())}}});
  t.AddWAL("my db/autogen/2", "_00001.wal", {&w3});
}

TEST(Export, WholeFileEqualsTheGoldenFile) {
  Tree t;
  WriteGoldenFixture(t);
  const std::string out = t.path("export.txt");
  Ran r = RunExport(t, {"-out", out});
  ASSERT_FALSE(r.err) << r.err.message();
  // The golden file is found from the source directory set at build time, so the test does not
  // depend on the working directory. A wanted change of the output format has to be made in that
  // file as well.
  EXPECT_EQ(ReadFile(out), ReadFile(std::string(VORN_SOURCE_DIR) + "/cmd/vorn_inspect/export/testdata/golden.txt"));
  // With a named output file progress goes to Stdout, and Stderr holds the warning alone. A key
  // without WAL segments, such as db0/one_week, gets no WAL message.
  EXPECT_EQ(r.out,
            "writing out tsm file data for db0/autogen...complete.\n"
            "writing out wal file data for db0/autogen...complete.\n"
            "writing out tsm file data for db0/one_week...complete.\n"
            "writing out tsm file data for my db/autogen...complete.\n"
            "writing out wal file data for my db/autogen...complete.\n");
  EXPECT_EQ(r.err_text,
            "WARNING: detected deletes in wal file.\nSome series for \"db0/autogen\" may be brought back by "
            "replaying this data.\nTo resolve, you can either let the shard snapshot prior to exporting the "
            "data\nor manually editing the exported file.\n\t\t\t\n");

  // Point lines only, and a time range that touches the files' ranges at
  // one instant: 1000 is the first time of shard 10 and the last of shard 2.
  r = RunExport(t, {"-out", "-", "-lponly", "-database", "db0", "-retention", "autogen", "-end",
                    "1970-01-01T00:00:00.000001Z"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out,
            "cpu,host=a count=5i 1000\ncpu,host=a usage=1.5 1000\n"
            "disk,path=/a\\ b a\\ b=true 1000\ndisk,path=/a\\ b free=5u 1000\nmem note=\"say \\\"hi\\\" "
            "\\\\ ok\" 1000\n");
  r = RunExport(t, {"-out", "-", "-lponly", "-database", "db0", "-start", "1970-01-01T00:00:00.000004Z"});
  ASSERT_FALSE(r.err) << r.err.message();
  // Starting at 4000 shuts out the autogen TSM files, whose last time is 3000, and leaves the two
  // WAL writes at exactly 4000 and the one_week point at 5000.
  EXPECT_EQ(r.out, "cpu,host=a usage=4.25 4000\ncpu,host=b usage=1 4000\nm v=1i 5000\n");
}

TEST(Export, UnreadableTSMFilesAndKeysAreSkipped) {
  Tree t;
  Tree::WriteFile(t.data() + "/db/rp/1/000000001-000000001.tsm", "not a tsm file");
  const std::string bad_block = t.AddTSM("db/rp/2", "000000001-000000001.tsm",
                                         {{"a#!~#f", {{tsm1::NewFloatValue(1, 1)}}},
                                          {"b#!~#f", {{tsm1::NewFloatValue(2, 2)}}}});
  // Header (5 bytes) and the first block's checksum (4): the block type
  // byte of key "a" becomes one no decoder knows.
  std::string bytes = ReadFile(bad_block);
  bytes[9] = 9;
  Tree::WriteFile(bad_block, bytes);
  Ran r = RunExport(t, {"-out", "-", "-lponly"});
  // Damage costs as little as possible: a file that is not TSM is passed over whole, a key whose
  // block does not decode is passed over alone, and key b of the same file is still written.
  // Neither makes the run fail.
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, "b f=2 2\n");
  const std::string first = t.data() + "/db/rp/1/000000001-000000001.tsm";
  EXPECT_TRUE(r.err_text.starts_with("writing out tsm file data for db/rp...unable to read " + first +
                                     ", skipping: "))
      << r.err_text;
  EXPECT_NE(r.err_text.find("\nunable to read key \"a#!~#f\" in " + bad_block + ", skipping: "), std::string::npos)
      << r.err_text;
  EXPECT_TRUE(r.err_text.ends_with("complete.\n")) << r.err_text;
}

// One point line read back by a splitter that knows only the line protocol:
// backslash escapes in keys, double-quoted strings, kind suffixes.
struct Point {
  // The series keeps its backslashes, because series keys are stored escaped; the field is
  // unescaped, because field keys are stored raw. Both then compare directly with the keys that
  // were written.
  std::string series, field;
  // Carries the time and the kind as well as the value, so the defaulted comparison also tells 5i
  // from 5u.
  Value value;
  friend bool operator==(const Point&, const Point&) = default;
};

std::vector<Point> SplitLines(std::string_view text) {
  std::vector<Point> out;
  size_t i = 0;
  auto until = [&](char stop, bool unescape) {
    std::string s;
    while (i < text.size() && text[i] != stop) {
      // Steps over the backslash so that the push below takes the next byte whatever it is; this
      // is how an escaped stop byte fails to end the part. A backslash at the very end of the text
      // has nothing to escape and is kept as it is.
      if (text[i] == '\\' && i + 1 < text.size()) {
        if (!unescape) s.push_back('\\');
        ++i;
      }
      s.push_back(text[i++]);
    }
    ++i;  // the stop byte
    return s;
  };
  while (i < text.size()) {
    Point p;
    p.series = until(' ', false);
    p.field = until('=', true);
    std::string raw;
    // Only strings start with a quote, so this one byte decides how the value ends: at the next
    // unescaped quote, since a string may hold blanks and line feeds, or else at the next blank.
    bool quoted = text[i] == '"';
    if (quoted) {
      ++i;
      raw = until('"', true);
      ++i;  // the blank
    } else {
      raw = until(' ', false);
    }
    const int64_t ts = std::stoll(until('\n', false));
    if (quoted) {
      p.value = tsm1::NewStringValue(ts, raw);
    } else if (raw == "true" || raw == "false") {
      p.value = tsm1::NewBooleanValue(ts, raw == "true");
    } else if (raw.back() == 'i') {
      // std::stoll and std::stoull stop at the first byte that is not a digit, so the suffix need
      // not be cut off: "5i" reads as 5.
      p.value = tsm1::NewIntegerValue(ts, std::stoll(raw));
    } else if (raw.back() == 'u') {
      p.value = tsm1::NewUnsignedValue(ts, std::stoull(raw));
    } else {
      p.value = tsm1::NewFloatValue(ts, std::strtod(raw.c_str(), nullptr));
    }
    out.push_back(std::move(p));
  }
  return out;
}

TEST(Export, PointLinesReadBackAsTheWrittenData) {
  Tree t;
  std::vector<Point> want;
  std::vector<Tree::Key> keys;
  uint64_t seed = 42;
  // A linear congruential step from a fixed seed, so every run checks the same data and a failure
  // can be repeated. Unsigned overflow wraps by definition and is part of the step.
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed;
  };
  // Each field name but the last holds a byte that matters to line protocol or to quoting, while
  // the series keys are given escaped already. The index of the name also picks the kind of its
  // values, so each kind is met under both series.
  const std::string fields[] = {"f\"q", "a b", "x,y", "k=v", "plain"};
  const std::string series[] = {"cpu,host=a\\ b,region=x\\=y", "w\\,eird"};
  for (const std::string& s : series) {
    for (size_t f = 0; f < std::size(fields); ++f) {
      Tree::Key k{s + "#!~#" + fields[f], {{}}};
      for (int64_t ts = -3; ts < 40; ++ts) {
        Value v;
        switch (f) {
          case 0: {
            double d;
            uint64_t bits = next();
            std::memcpy(&d, &bits, sizeof d);
            // Random bits reach infinities, subnormals and both signs. NaN alone is replaced,
            // because it compares unequal to itself and would fail the check even when written
            // correctly.
            if (std::isnan(d)) d = 0.5;
            v = tsm1::NewFloatValue(ts, d);
            break;
          }
          case 1: v = tsm1::NewIntegerValue(ts, int64_t(next())); break;
          case 2: v = tsm1::NewUnsignedValue(ts, next()); break;
          case 3: v = tsm1::NewBooleanValue(ts, next() & 1); break;
          default: v = tsm1::NewStringValue(ts, "s \"\\ \n,=" + std::to_string(next() % 1000)); break;
        }
        k.blocks[0].push_back(v);
        want.push_back({s, fields[f], v});
      }
      keys.push_back(std::move(k));
    }
  }
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  // The file orders keys by the composite text, separator included, which need not agree with
  // ordering by series and then field. Both lists are therefore sorted alike, and stably, so the
  // time order within a key is still checked.
  std::stable_sort(want.begin(), want.end(), [](const Point& a, const Point& b) {
    return std::tie(a.series, a.field) < std::tie(b.series, b.field);
  });
  t.AddTSM("db/rp/1", "000000001-000000001.tsm", keys);
  Ran r = RunExport(t, {"-out", "-", "-lponly"});
  ASSERT_FALSE(r.err) << r.err.message();
  std::vector<Point> got = SplitLines(r.out);
  std::stable_sort(got.begin(), got.end(), [](const Point& a, const Point& b) {
    return std::tie(a.series, a.field) < std::tie(b.series, b.field);
  });
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << i << ": " << got[i].series << " " << got[i].field << " "
                               << got[i].value.String();
  }
}

// ---- Output ---------------------------------------------------------------------

// Inflates one gzip member with zlib.
std::string Gunzip(const std::string& gz) {
  // Window bits of 15 plus 16 make zlib expect a gzip header and trailer, and check the checksum
  // and length in the trailer.
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = uInt(gz.size());
  std::string out;
  std::vector<char> buf(1 << 20);
  int rc;
  // Each round yields up to 1 MiB. The loop goes on only while inflate reports progress: at the
  // end of the member it returns Z_STREAM_END, and for a truncated stream an error, which ends the
  // loop and fails the check below.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = uInt(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  // zlib stops after the first member, so input left over means that a second one follows. The
  // gzip tool would join several members without a word and cannot show this.
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the member";
  inflateEnd(&zs);
  return out;
}

// Reads the file with the gzip program as a second opinion beside zlib. Its exit status, taken by
// pclose, is 0 only if the stream ended properly and its checksum matched. The path goes between
// single quotes and so must not contain one.
std::string GunzipWithTool(const std::string& path) {
  FILE* p = popen(("gzip -dc '" + path + "'").c_str(), "r");
  std::string out;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  return out;
}

TEST(Export, CompressedOutputIsOneGzipMemberOfTheSameText) {
  Tree t;
  tsm1::Values many;
  for (int i = 0; i < 50000; ++i) many.push_back(tsm1::NewFloatValue(i, i * 0.25));
  auto w = Writes({{"cpu,host=a#!~#usage", many}, {"cpu,host=a#!~#s", {tsm1::NewStringValue(1, "x\"y")}}});
  t.AddWAL("db/rp/1", "_00001.wal", {&w});
  for (bool lponly : {false, true}) {
    std::vector<std::string> extra = lponly ? std::vector<std::string>{"-lponly"} : std::vector<std::string>{};
    const std::string plain = t.path("plain.txt"), gz = t.path("out.gz");
    // The pair goes to the front so that the path is at index 1 whether or not -lponly follows;
    // the second run just replaces that element.
    extra.insert(extra.begin(), {"-out", plain});
    Ran r = RunExport(t, extra);
    ASSERT_FALSE(r.err) << r.err.message();
    extra[1] = gz;
    extra.push_back("-compress");
    r = RunExport(t, extra);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.out, "writing out wal file data for db/rp...complete.\n");

    const std::string text = ReadFile(plain), packed = ReadFile(gz);
    EXPECT_EQ(text.starts_with("# DOVIVE EXPORT"), !lponly);
    // The least a gzip member can take besides its data: 10 bytes of header and 8 of checksum and
    // length.
    ASSERT_GE(packed.size(), 18u);
    // Magic, deflate, no flags, zero time, extra flags 0, OS 255.
    EXPECT_EQ(packed.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(Gunzip(packed), text);
    EXPECT_EQ(GunzipWithTool(gz), text);
    // Shows that the data was really deflated: a stream of stored blocks would pass all the checks
    // above.
    EXPECT_LT(packed.size(), text.size() / 2);
  }
}

// The compressed output, cut into pieces deflated apart, is one gzip member
// that zlib and gzip read back to the plain output: for no text at all, one
// short line, and over 100 MB (a quarter of it under ThreadSanitizer),
// where lines of 1 MiB cross the pieces.
TEST(Export, CompressedOutputOfAnySizeReadsBackAsThePlainText) {
  Tree empty;
  Tree one;
  auto w = Writes({{"m#!~#f", {tsm1::NewIntegerValue(1, 7)}}});
  one.AddWAL("db/rp/1", "_00001.wal", {&w});
  Tree big;
  tsm1::Values strings;
  std::string s(1 << 20, 'x');
  for (int i = 0; i < 104 / kSmallerUnderTSan; ++i) {
    // A changed letter every 4093 bytes, shifted by i, keeps the strings from being alike. The
    // quote at i * 1000 adds an escape at another place in each line; the largest index, 103000,
    // lies well inside the 1048576 bytes.
    for (size_t j = 0; j < s.size(); j += 4093) s[j] = char('a' + (i + j) % 26);
    s[size_t(i) * 1000] = '"';
    strings.push_back(tsm1::NewStringValue(i, s));
  }
  big.AddTSM("db/rp/1", "000000001-000000001.tsm", {{"m#!~#s", {strings}}});
  struct Case {
    const Tree* t;
    size_t size;  // of the plain text, at least
  } cases[] = {{&empty, 0}, {&one, 1}, {&big, (100u << 20) / kSmallerUnderTSan}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string plain = c.t->path("plain"), gz = c.t->path("out.gz");
    ASSERT_FALSE(RunExport(*c.t, {"-lponly", "-out", plain}).err);
    ASSERT_FALSE(RunExport(*c.t, {"-lponly", "-compress", "-out", gz}).err);
    const std::string text = ReadFile(plain);
    EXPECT_GE(text.size(), c.size);
    // The lower bound also serves as the name of the case: 1 stands for the tree with a single
    // short line.
    if (c.size == 1) {
      EXPECT_EQ(text, "m f=7i 1\n");
    }
    const std::string packed = ReadFile(gz);
    EXPECT_EQ(packed.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a failure, here over
    // 100 MB each.
    EXPECT_TRUE(Gunzip(packed) == text);
    EXPECT_TRUE(GunzipWithTool(gz) == text);
  }
}

TEST(Export, FailuresToWriteTheOutputAreReturned) {
  // /dev/full opens like any file but fails each write with "no space left on device", which
  // reaches the write errors without filling a disk.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Tree t;
  auto small = Writes({{"m#!~#f", {tsm1::NewFloatValue(1, 1)}}});
  t.AddWAL("db/rp/1", "_00001.wal", {&small});
  // Small outputs fail only when the buffer is flushed at the end, or when
  // the gzip stream is finished and flushed.
  for (bool compress : {false, true}) {
    std::vector<std::string> args = {"-out", "/dev/full"};
    if (compress) args.push_back("-compress");
    Ran r = RunExport(t, args);
    EXPECT_EQ(r.err.message(), "write /dev/full: no space left on device") << compress;
  }
  // A large output fails while lines are still being written.
  tsm1::Values many;
  // The 100000 lines with six-digit numbers take 19 bytes each, as in "m f=123456i 123456", or 1.9
  // MB together. That is more than kOutputBufferSize, so the buffer has to be written out before
  // the last line is reached.
  for (int i = 0; i < 200000; ++i) many.push_back(tsm1::NewIntegerValue(i, i));
  auto big = Writes({{"m#!~#f", many}});
  t.AddWAL("db/rp/1", "_00002.wal", {&big});
  EXPECT_EQ(RunExport(t, {"-out", "/dev/full", "-lponly"}).err.message(), "write /dev/full: no space left on device");
  // An unwritable destination fails before anything is written.
  const std::string bad = t.path("missing/dir/out");
  EXPECT_EQ(RunExport(t, {"-out", bad}).err.message(), "open " + bad + ": no such file or directory");
}

// Any file the export reads is refused as its output before anything is
// created or truncated: a WAL segment, a TSM file, the tombstone beside it,
// or another name for one of them.
TEST(Export, AnOutputThatIsAnInputFileIsRefusedUntouched) {
  Tree t;
  auto w = Writes({{"m#!~#f", {tsm1::NewFloatValue(1, 1)}}});
  t.AddWAL("db/rp/1", "_00001.wal", {&w});
  const std::string segment = t.wal() + "/db/rp/1/_00001.wal";
  const std::string tsm = t.AddTSM("db/rp/1", "000000001-000000001.tsm",
                                   {{"m#!~#f", {{tsm1::NewFloatValue(1, 1), tsm1::NewFloatValue(2, 2)}}}},
                                   {{"m#!~#f", 2, 2}});
  const std::string tombstone = tsm1::tombstonePath(tsm);
  ASSERT_TRUE(fs::exists(tombstone));
  const std::string link = t.path("link-to-tombstone");
  // A hard link is the same file under a path that the walk never meets, so comparing path names
  // would not catch it; the check must compare the files themselves.
  fs::create_hard_link(tombstone, link);
  for (const std::string& out : {segment, tsm, tombstone, link}) {
    SCOPED_TRACE(out);
    const std::string before = ReadFile(out);
    Ran r = RunExport(t, {"-out", out});
    EXPECT_EQ(r.err.message(), "output file " + out + " is one of the files to export");
    EXPECT_EQ(r.out, "");
    // Equal contents show that the refusal came before the output was opened for writing, which
    // would have truncated the input.
    EXPECT_EQ(ReadFile(out), before);
  }
  // The delete still holds.
  Ran r = RunExport(t, {"-out", "-", "-lponly"});
  ASSERT_FALSE(r.err) << r.err.message();
  // The same point appears twice, once from the TSM file and once from the WAL segment, as the
  // export does not merge the two. The point at time 2 stays away only because the tombstone is
  // intact.
  EXPECT_EQ(r.out, "m f=1 1\nm f=1 1\n");
}

// ---- Parallel export ----------------------------------------------------------


// A file big enough to be formatted in several pieces: 150 keys of 600
// floats, a block of one key made unreadable, deletes on a few keys.
std::string AddBigFile(Tree& t, const std::string& dir) {
  std::vector<Tree::Key> keys;
  uint64_t seed = 9;
  for (int k = 0; k < 150; ++k) {
    // The number is padded to three digits so that the keys ascend as the writer needs; without
    // padding h10 would come before h9.
    Tree::Key key{fmt::format("cpu,host=h{:03d}#!~#usage", k), {{}, {}}};
    const int n = 600 / kSmallerUnderTSan;
    for (int i = 0; i < n; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // Splits the values into two equal blocks: with n = 600, i = 299 gives 598 / 600 = 0 and i =
      // 300 gives 1. Times run from 0 to 5990 in steps of 10.
      key.blocks[size_t(i * 2 / n)].push_back(tsm1::NewFloatValue(i * 10, double(seed >> 20) / 7.0));
    }
    keys.push_back(std::move(key));
  }
  // At full size the deletes cover three shapes: a range inside the first block of key 10, a
  // single time in its second block, and the whole first block of key 120, whose last time is
  // 2990.
  const std::string p = t.AddTSM(dir, "000000001-000000001.tsm", keys,
                                 {{"cpu,host=h010#!~#usage", 100, 2000},
                                  {"cpu,host=h010#!~#usage", 4000, 4000},
                                  {"cpu,host=h120#!~#usage", 0, 2990}});
  // The second block of key 75 gets a type byte that no decoder knows.
  std::string bytes = ReadFile(p);
  auto reader = tsm1::OSFile::Open(p);
  EXPECT_TRUE(reader.has_value());
  auto r = tsm1::NewTSMReader(std::move(*reader));
  EXPECT_TRUE(r.has_value());
  auto entries = (*r)->Entries("cpu,host=h075#!~#usage");
  EXPECT_EQ(entries.size(), 2u);
  // A block starts with a 4-byte checksum, so its type byte is at offset 4. The index still
  // describes the block as before, so the file opens and only reading this key fails, after its
  // first block was good: none of its lines may remain.
  bytes[size_t(entries[1].Offset) + 4] = 9;
  (void)(*r)->Close();
  Tree::WriteFile(p, bytes);
  return p;
}

// Formatting and compressing side by side write what one worker writes:
// the same bytes, messages and error, including where a file that cannot
// be opened ends the export.
TEST(Export, SameOutputWithOneWorkerOrMany) {
  Tree t;
  WriteGoldenFixture(t);
  AddBigFile(t, "db0/autogen/10");
  AddBigFile(t, "db1/rp/4");
  auto w = Writes({{"late#!~#f", {tsm1::NewFloatValue(1, 1)}}});
  t.AddWAL("db1/rp/4", "_00001.wal", {&w});
  fs::create_directories(t.data() + "/zz/rp/5");
  // A FIFO under a TSM name cannot be read as a regular file, which ends the export with an error
  // instead of skipping the file. Directory zz sorts last, so everything else is written first,
  // and the file after the FIFO must never show up, even if another worker could have formatted it
  // ahead.
  ASSERT_EQ(::mkfifo((t.data() + "/zz/rp/5/000000001-000000001.tsm").c_str(), 0644), 0);
  t.AddTSM("zz/rp/5", "000000002-000000001.tsm", {{"never#!~#f", {{tsm1::NewFloatValue(1, 1)}}}});
  const std::string fifo = t.data() + "/zz/rp/5/000000001-000000001.tsm";

  for (std::vector<std::string> args : {std::vector<std::string>{"-out", t.path("out")},
                                        std::vector<std::string>{"-out", "-"},
                                        std::vector<std::string>{"-out", t.path("out"), "-compress"},
                                        std::vector<std::string>{"-out", "-", "-lponly", "-compress"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Ran first;
    std::string firstFile;
    // The run with one worker comes first and sets the reference that the runs with 4 and 16 must
    // match byte for byte. All of them write to the same path, so the file is read back before the
    // next run replaces it.
    for (int workers : {1, 4, 16}) {
      Ran r = RunExport(t, args, workers);
      EXPECT_EQ(r.err.message(), fifo + ": not a regular file");
      const std::string file = args[1] == "-" ? "" : ReadFile(args[1]);
      if (workers == 1) {
        first = r;
        firstFile = file;
        const std::string& text = args[1] == "-" ? r.out : file;
        EXPECT_GT(text.size(), 100000u);
        EXPECT_EQ(text.find("never"), std::string::npos);
        // Messages of the workers have to come out in file order too; this one proves that the
        // damaged key is part of what is compared.
        EXPECT_NE(r.err_text.find("unable to read key \"cpu,host=h075#!~#usage\""), std::string::npos);
        continue;
      }
      EXPECT_EQ(file, firstFile) << workers;
      EXPECT_EQ(r.out, first.out) << workers;
      EXPECT_EQ(r.err_text, first.err_text) << workers;
    }
  }
}

// The point lines of random files, with random deletes and time bounds,
// blocks whose times are out of order or repeat, and damaged blocks, are
// those of the simple form: ReadAll of each key, its values in the bounds,
// AppendPointLine; a key that ReadAll cannot read is skipped with its
// error.
TEST(Export, PointLinesAreThoseOfReadAll) {
  // The standard fixes the output of this generator, so the seed gives the same sequence
  // everywhere, and the traced round number is enough to find a failing case again.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Tree t;
    std::vector<Tree::Key> keys;
    const int nkeys = 1 + int(rng() % 12);
    for (int k = 0; k < nkeys; ++k) {
      // k keeps the keys distinct while k % 3 lets series share a measurement. Numbered this way
      // they are not in ascending order, which is why they are sorted before writing. The blank in
      // the field has to be escaped.
      Tree::Key key{fmt::format("m{},t=v\\ {}#!~#f {}", k % 3, k, k), {}};
      const int kind = int(rng() % 5);
      const int blocks = 1 + int(rng() % 3);
      // Times stay positive (bounds are written as times after 1970).
      int64_t ts = 5000 + int64_t(rng() % 100);
      for (int b = 0; b < blocks; ++b) {
        tsm1::Values vals;
        const int n = 1 + int(rng() % 40);
        for (int i = 0; i < n; ++i) {
          // One step in five goes back by up to 19, the others go forward by 0 to 19, so times
          // repeat or run backwards within and across blocks. At most 3 * 40 = 120 steps back by
          // 19 take off 2280, so times starting at 5000 or more stay positive.
          ts += rng() % 5 == 0 ? -int64_t(rng() % 20) : int64_t(rng() % 20);
          switch (kind) {
            case 0: vals.push_back(tsm1::NewFloatValue(ts, double(int64_t(rng() % 2001) - 1000) / 8)); break;
            case 1: vals.push_back(tsm1::NewIntegerValue(ts, int64_t(rng()))); break;
            case 2: vals.push_back(tsm1::NewUnsignedValue(ts, rng() % 1000)); break;
            case 3: vals.push_back(tsm1::NewBooleanValue(ts, rng() & 1)); break;
            default: vals.push_back(tsm1::NewStringValue(ts, fmt::format("s\"{}\\\n", rng() % 100))); break;
          }
        }
        key.blocks.push_back(std::move(vals));
      }
      keys.push_back(std::move(key));
    }
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    std::vector<Tree::Deleted> deletes;
    for (int d = int(rng() % 4); d > 0; --d) {
      const int64_t lo = 4900 + int64_t(rng() % 300);
      deletes.push_back({keys[rng() % keys.size()].key, lo, lo + int64_t(rng() % 60)});
    }
    const std::string p = t.AddTSM("db/rp/1", "000000001-000000001.tsm", keys, deletes);
    if (round % 3 == 0) {
      // Damage a few bytes of the block area, never the index.
      std::string bytes = ReadFile(p);
      // The last 8 bytes of the file hold the offset of the index, most significant byte first.
      // The damage stays between the 5-byte header and that offset, so the file still opens and
      // whatever goes wrong is met key by key.
      const size_t index = size_t(tsm1::testutil::BE(bytes, bytes.size() - 8, 8));
      for (int k = 0; k < 3; ++k) bytes[5 + rng() % (index - 5)] = char(rng());
      Tree::WriteFile(p, bytes);
    }
    std::vector<std::string> args = {"-out", "-", "-lponly"};
    int64_t start = std::numeric_limits<int64_t>::min(), end = std::numeric_limits<int64_t>::max();
    // Odd rounds have bounds and every third round has damage, so rounds 3, 9, 15 and so on have
    // both.
    if (round % 2 == 1) {
      start = 4950 + int64_t(rng() % 150);
      end = start + int64_t(rng() % 200);
      // Nine digits of fraction are nanoseconds, so 5000 becomes .000005000Z. This works only for
      // bounds from 0 to 999999999, which the ranges above keep to.
      args.insert(args.end(), {"-start", fmt::format("1970-01-01T00:00:00.{:09d}Z", start), "-end",
                               fmt::format("1970-01-01T00:00:00.{:09d}Z", end)});
    }

    std::string want, wantErr;
    auto f = tsm1::OSFile::Open(p);
    ASSERT_TRUE(f.has_value());
    auto r = tsm1::NewTSMReader(std::move(*f));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // A file wholly outside the bounds is not read at all, so the loop condition also drops the
    // errors of its damaged keys from the expected text.
    const auto [min, max] = (*r)->TimeRange();
    for (int i = 0; i < (*r)->KeyCount() && min <= end && max >= start; ++i) {
      const std::string key((*r)->KeyAt(i).first);
      auto values = (*r)->ReadAll(key);
      if (!values) {
        // A key that cannot be read gives its message and no lines, even if some of its blocks are
        // good, and the loop goes on with the next key.
        wantErr += "unable to read key " + format::Quote(key) + " in " + p + ", skipping: " + values.error().message() + "\n";
        continue;
      }
      const auto [series, field] = tsm1::SeriesAndFieldFromCompositeKey(key);
      // The values keep the order in which ReadAll returns them and are not sorted or thinned out
      // here, so the export must match it for repeated and disordered times too.
      for (const Value& v : *values) {
        if (v.UnixNano() < start || v.UnixNano() > end) continue;
        std::string line = std::string(series) + " " + escape::Bytes(field) + "=";
        AppendPointLine(&line, v);
        want += line;
      }
    }
    (void)(*r)->Close();

    Ran got = RunExport(t, args);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.out, want);
    // The messages stand between the start and the end of the progress line, in key order. That
    // line is expected even when the file lies outside the bounds.
    EXPECT_EQ(got.err_text, "writing out tsm file data for db/rp..." + wantErr + "complete.\n");
  }
}

// ---- The program ------------------------------------------------------------------

TEST(ExportProgram, UsageFlagErrorsAndStandardOutput) {
  auto r = cmdtest::RunVornInspect({"export", "-h"}, {.env = {{"HOME", "/home/u"}}, .dir = ""});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 2);
  const std::string usage =
      "Exports TSM files into DoviVE line protocol format.\n\n"
      "Usage: vorn_inspect export [flags]\n\n"
      "  -compress\n    \tCompress the output\n"
      "  -database string\n    \tOptional: the database to export\n"
      "  -datadir string\n    \tData storage path (default \"/home/u/.dovive/data\")\n"
      "  -end string\n    \tOptional: the end time to export (RFC3339 format)\n"
      "  -lponly\n    \tOnly export line protocol\n"
      "  -out string\n    \t'-' for standard out or the destination file to export to (default "
      "\"/home/u/.dovive/export\")\n"
      "  -retention string\n    \tOptional: the retention policy to export (requires -database)\n"
      "  -start string\n    \tOptional: the start time to export (RFC3339 format)\n"
      "  -waldir string\n    \tWAL storage path (default \"/home/u/.dovive/wal\")\n";
  EXPECT_EQ(r->out, usage);

  r = cmdtest::RunVornInspect({"export", "-bogus"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 2);
  // Only the first 50 bytes of the usage are compared. They end before the default paths, which
  // depend on HOME, and this run does not set it.
  EXPECT_TRUE(r->out.starts_with("flag provided but not defined: -bogus\n" + usage.substr(0, 50))) << r->out;

  Tree t;
  auto w = Writes({{"m#!~#f", {tsm1::NewUnsignedValue(7, 5)}}});
  t.AddWAL("db/rp/1", "_00001.wal", {&w});
  r = cmdtest::RunVornInspect({"export", "-datadir", t.data(), "-waldir", t.wal(), "-out", "-", "-lponly"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 0);
  // Standard output holds nothing but point lines, so it can be piped on, while progress is on
  // standard error.
  EXPECT_EQ(r->out, "m f=5u 7\n");
  EXPECT_EQ(r->err, "writing out wal file data for db/rp...complete.\n");

  // The header gives the bounds in the local zone, here five and a half
  // hours east of UTC.
  r = cmdtest::RunVornInspect({"export", "-datadir", t.data(), "-waldir", t.wal(), "-out", "-", "-start",
                               "2020-01-01T00:00:00Z", "-end", "2020-01-01T01:00:00.9+00:00"},
                              {.env = {{"TZ", "IST-5:30"}}, .dir = ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 0);
  // In a POSIX TZ value the offset counts west of UTC, so -5:30 lies east. Midnight UTC becomes
  // 05:30 and 01:00:00.9 becomes 06:30:00, its fraction dropped.
  EXPECT_TRUE(r->out.starts_with("# DOVIVE EXPORT: 2020-01-01T05:30:00+05:30 - 2020-01-01T06:30:00+05:30\n"))
      << r->out;

  r = cmdtest::RunVornInspect({"export", "-out", "-", "-retention", "x"});
  ASSERT_TRUE(r.has_value());
  // An error returned by the command gives status 1 and a message led by "export: "; flag errors
  // and -h give 2.
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(r->err, "export: must specify a db\n");

  // The default directories follow HOME.
  r = cmdtest::RunVornInspect({"export", "-out", "-"}, {.env = {{"HOME", t.path("nohome")}}, .dir = ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 1);
  // The directory does not exist, so the failing walk names the default data path and shows that
  // it was built from HOME.
  EXPECT_EQ(r->err, "export: lstat " + t.path("nohome") + "/.dovive/data: no such file or directory\n");
}

}  // namespace
}  // namespace vorn::exporter
