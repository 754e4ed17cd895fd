/*
 * Exercises the verifier against real directories, mostly by building segment and index bytes by
 * hand, writing them to a temporary series file and comparing the verdict, the error and the
 * logged lines. Ins, Tomb and kHeader compose segment bytes, BuildIndex derives an index file from
 * them, and PatchSlot damages that file in one chosen place. VerifyDir then runs the verifier with
 * a captured log, which Errors and Fields reduce to what a test compares. The order matters:
 * segments first, then the index, then patches, then the snapshot that shows verification wrote
 * nothing. Later tests call single levels directly, cancel them, or count threads after a run.
 */
#include "cmd/vorn_inspect/verify/seriesfile/verify.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/vorn_inspect/sampledata/sampledata.h"
#include "cmd/vorn_inspect/verify/seriesfile/verify_test_util.h"
#include "tsdb/series_index.h"
#include "tsdb/series_key.h"
#include "tsdb/series_partition.h"
#include "tsdb/series_segment.h"
#include "tsdb/series_test_util.h"

namespace vorn::seriesfile {
namespace {

namespace fs = std::filesystem;
using models::Tag;
using testutil::Entry;
using testutil::Key;
using testutil::ParseLogfmt;
using tsdb::testutil::ReadFile;
using tsdb::testutil::Snapshot;
using tsdb::testutil::TempDir;
using tsdb::testutil::WriteFile;

// Returns the bytes of one insert entry alone, so a segment is written as a concatenation. Neither
// the order of IDs nor the key is checked here, which lets the tests compose sequences the
// verifier must reject.
std::string Ins(uint64_t id, const std::string& key) {
  return tsdb::AppendSeriesEntry("", tsdb::SeriesEntryInsertFlag, id, key);
}
std::string Tomb(uint64_t id) { return tsdb::AppendSeriesEntry("", tsdb::SeriesEntryTombstoneFlag, id, {}); }
// Five bytes, so the first entry of a crafted segment starts at offset 5.
const std::string kHeader("SSEG\x01", 5);

// Runs the verifier on a series file and keeps what it logged.
struct Outcome {
  verifyResult result;
  std::vector<Entry> log;
};

// A log output that cannot take the lines of one message: as memory that
// cannot be had inside a level would, its write throws.
class FailingOutput : public tsdb::testutil::CaptureOutput {
 public:
  // Stores the message as it appears in a logfmt line, quotes included, so that the closing quote
  // stops a message from matching a longer one with the same beginning. An empty argument gives
  // msg="", which a line with a message text does not contain, so such an output takes every
  // ordinary line.
  explicit FailingOutput(std::string msg) : msg_("msg=\"" + std::move(msg) + "\"") {}

 protected:
  void Write(std::string_view data) override {
    // Throws before the line reaches the base class, so the line that failed is missing from the
    // captured log and only what a guard logs afterwards shows up.
    if (!msg_.empty() && data.find(msg_) != std::string_view::npos) throw std::bad_alloc();
    CaptureOutput::Write(data);
  }

 private:
  std::string msg_;
};

// The captured lines are parsed only after VerifySeriesFile has returned, when its workers have
// finished, so the log is complete. The level is info because the tests also look at the progress
// lines.
Outcome VerifyDir(const std::string& dir, int concurrent = 2, const std::string& failOn = "") {
  FailingOutput out(failOn);
  Verify v = NewVerify();
  v.Concurrent = concurrent;
  v.Logger = logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo);
  Outcome r;
  r.result = v.VerifySeriesFile(dir);
  for (const std::string& line : out.Lines()) r.log.push_back(ParseLogfmt(line));
  return r;
}

std::vector<Entry> Errors(const std::vector<Entry>& log) {
  std::vector<Entry> out;
  for (const Entry& e : log) {
    if (e.at("lvl") == "error") out.push_back(e);
  }
  return out;
}

// The fields of an entry without the time and the logger's identity.
Entry Fields(Entry e) {
  // Works on the by-value copy, so the caller's entry keeps these fields. A log_id is not removed
  // here; tests that compare whole entries erase it themselves.
  e.erase("ts");
  e.erase("lvl");
  return e;
}

// Finds the 16-byte slot of a table whose first 8 bytes hold `first`, and
// overwrites its second 8 bytes.
void PatchSlot(const std::string& path, bool keyTable, uint64_t first, uint64_t second) {
  // The file is read whole, changed in memory and written back, so it must already be a complete
  // index file such as BuildIndex leaves.
  std::string f = ReadFile(path);
  auto u64 = [&](size_t at) {
    uint64_t v = 0;
    // Numbers in the file are big-endian: each step shifts the earlier bytes up, so bytes
    // 0,0,0,0,0,0,0,21 give 21.
    for (int i = 0; i < 8; ++i) v = (v << 8) | uint8_t(f[at + size_t(i)]);
    return v;
  };
  // The capacity is read at byte 29, and the tables' own offsets at byte 37 for the key table and
  // byte 53 for the ID table. Both tables have this same number of slots.
  const uint64_t cap = u64(29);
  const size_t table = size_t(u64(keyTable ? 37 : 53));
  for (uint64_t i = 0; i < cap; ++i) {
    const size_t at = table + size_t(i) * 16;
    // Goes through the slots in order instead of hashing, so the helper needs no knowledge of
    // where the index would place an entry. The first match is the one patched.
    if (u64(at) != first) continue;
    // Writes big-endian as well: for 5, b = 7 shifts by 0 and puts the 5 in the last byte, while
    // the seven bytes before it become zero.
    for (int b = 0; b < 8; ++b) f[at + 8 + size_t(b)] = char(second >> (8 * (7 - b)));
    WriteFile(path, f);
    return;
  }
  // Reached only when the loop found no match, since a patched slot returns above. It marks the
  // test as failed but returns only from this helper, so the calling test goes on.
  FAIL() << "no slot holds " << first;
}

// An index file for the segment entries, built after `deleted` are
// recorded as tombstones in memory.
void BuildIndex(const std::string& partition, const std::vector<uint64_t>& deleted = {}) {
  std::vector<std::unique_ptr<tsdb::SeriesSegment>> segs;
  // Covers segment 0 alone, so a case that calls this must keep its entries in the file 0000.
  auto s = std::make_unique<tsdb::SeriesSegment>(0, partition + "/0000");
  ASSERT_TRUE(s->OpenReadOnly().ok());
  segs.push_back(std::move(s));
  tsdb::SeriesIndex idx(partition + "/index");
  // Starts from an empty index in memory, so the content comes from replaying the segment and not
  // from a file already there.
  ASSERT_TRUE(idx.OpenWithoutFile().ok());
  ASSERT_TRUE(idx.Recover(segs).ok());
  // These deletions have no tombstone in the segment. The file then calls an ID deleted that the
  // segment walk records as live, which is the disagreement one case needs.
  for (uint64_t id : deleted) idx.Delete(id);
  ASSERT_TRUE(tsdb::BuildSeriesIndex(*idx.Clone(), idx.Count(), segs, partition + "/index", nullptr).ok());
}

// One row of the table: what to put on disk, and the verdict, error and log expected from it.
struct Case {
  const char* name;
  // Files below the series file, by relative path.
  std::map<std::string, std::string> files;
  // Run on the series file once written (index files, patches).
  std::function<void(const std::string& dir)> prepare;
  // The rows that are not valid expect either an error or error-level entries, not both: the stray
  // file gives an error with nothing logged at that level, the others log their problem and leave
  // the error empty.
  bool valid;
  std::string err;                // the error's text, with DIR for the directory
  std::vector<Entry> errors;      // the error-level entries, with DIR
};

// Turns the placeholder into the directory, which is known only at run time. The search restarts
// from the front after each replacement, so dir must not contain DIR itself.
std::string Expand(std::string s, const std::string& dir) {
  for (size_t at; (at = s.find("DIR")) != std::string::npos;) s.replace(at, 3, dir);
  return s;
}

TEST(VerifySeriesFile, CraftedSeriesFiles) {
  // An insert of Key("cpu") takes 16 bytes: 1 for the flag, 8 for the ID and 7 for the key. The
  // entry after it therefore starts at 5 + 16 = 21, the offset that the expectations below name.
  const std::string a = Key("cpu"), b = Key("cpu", {Tag{"host", "a"}});
  // A key whose size field counts 5 bytes while its name length says 3
  // bytes of name and a tag count follow: 05 0003 63 70 | 75 ...
  const std::string shortKey = std::string("\x05\x00\x03", 3) + "cp" + "u";
  // Keeps the flag and seven of the eight ID bytes, so the reader fails on the ID, at offset 1 of
  // an entry with 8 bytes left.
  const std::string cut = Ins(1, a).substr(0, 8);
  const Case cases[] = {
      {"zero after the header", {{"00/0000", kHeader + std::string(10, '\0')}}, nullptr, true, "", {}},
      {"a foreign flag byte ends the entries", {{"00/0000", kHeader + Ins(1, a) + "\x07" + "garbage"}}, nullptr, true,
       "", {}},
      {"equal IDs: the later entry counts", {{"00/0000", kHeader + Ins(1, a) + Ins(1, b)}}, nullptr, true, "", {}},
      {"decreasing IDs",
       {{"00/0000", kHeader + Ins(9, a) + Ins(1, b)}},
       nullptr,
       false,
       "",
       {{{"msg", "ID is not monotonically increasing"}, {"path", "DIR"}, {"partition", "00"}, {"segment", "0000"},
         {"prev_id", "9"}, {"id", "1"}, {"offset", "21"}}}},
      {"IDs start afresh in every segment",
       {{"00/0000", kHeader + Ins(9, a)}, {"00/0001", kHeader + Ins(1, b)}},
       nullptr,
       true,
       "",
       {}},
      {"a tombstone without its insert", {{"00/0000", kHeader + Ins(1, a) + Tomb(9)}}, nullptr, true, "", {}},
      {"an insert after its tombstone is expected live",
       {{"00/0000", kHeader + Ins(1, a) + Tomb(1) + Ins(1, a)}},
       nullptr,
       false,
       "",
       {{{"msg", "Index inconsistency"}, {"path", "DIR"}, {"partition", "00"}, {"id", "1"}, {"got_deleted", "true"},
         {"expected_deleted", "false"}}}},
      {"a key shorter than its fields",
       {{"00/0000", kHeader + Ins(1, a) + Ins(9, "").substr(0, 9) + shortKey}},
       nullptr,
       false,
       "",
       {{{"msg", "Panic parsing key"}, {"path", "DIR"}, {"partition", "00"}, {"segment", "0000"},
         {"key", "050003637075"}, {"offset", "21"},
         {"recovered", "tag count at offset 6 runs past the end of the data (6 bytes): malformed series data"}}}},
      {"an entry cut by the end of the file",
       {{"00/0000", kHeader + Ins(1, a) + cut}},
       nullptr,
       false,
       "",
       {{{"msg", "Panic verifying segment"}, {"path", "DIR"}, {"partition", "00"}, {"segment", "0000"},
         {"recovered", "series ID at offset 1 runs past the end of the data (8 bytes): malformed series data"},
         {"offset", "21"}}}},
      {"a stray file fails its partition", {{"00/0000", kHeader + Ins(1, a)}, {"stray", "x"}}, nullptr, false,
       "open DIR/stray: not a directory", {}},
      {"leftovers are skipped",
       {{"00/0000", kHeader + Ins(1, a)}, {"00/index.compacting", "junk"}, {"00/0000.initializing", "junk"}},
       nullptr,
       true,
       "",
       {}},
      {"an empty segment", {{"00/0000", ""}}, nullptr, false, "",
       {{{"msg", "Error opening segment"}, {"path", "DIR"}, {"partition", "00"}, {"segment", "0000"},
         {"error", "series segment DIR/00/0000: EOF"}}}},
      {"a segment of three bytes", {{"00/0000", "SSE"}}, nullptr, false, "",
       {{{"msg", "Error opening segment"}, {"path", "DIR"}, {"partition", "00"}, {"segment", "0000"},
         {"error", "series segment DIR/00/0000: unexpected EOF"}}}},
      {"a damaged index file", {{"00/0000", kHeader + Ins(1, a)}, {"00/index", "XIDX"}}, nullptr, false, "",
       {{{"msg", "Error opening index"}, {"path", "DIR"}, {"partition", "00"},
         {"error", "series index DIR/00/index: invalid series index"}}}},
      // Lookups in tables the file cannot back would read outside the
      // mapping: a fatal failure of the index check.
      {"an index file whose Capacity is not a power of two",
       {{"00/0000", kHeader + Ins(1, a)}},
       [](const std::string& dir) {
         BuildIndex(dir + "/00");
         std::string f = ReadFile(dir + "/00/index");
         // Byte 36 is the lowest byte of the big-endian capacity at byte 29, so this makes the
         // capacity 3. The index is refused while it is opened, before any lookup.
         f[29 + 7] = 3;
         WriteFile(dir + "/00/index", f);
       },
       false,
       "",
       {{{"msg", "Panic verifying index"}, {"path", "DIR"}, {"partition", "00"},
         {"recovered", "series index DIR/00/index: Capacity 3 is not a power of two of at least 2: invalid series "
                       "index"}}}},
      {"an index file that agrees",
       {{"00/0000", kHeader + Ins(1, a) + Ins(9, b) + Tomb(1)}},
       [](const std::string& dir) { BuildIndex(dir + "/00"); },
       true,
       "",
       {}},
      {"the index reports a live series deleted",
       {{"00/0000", kHeader + Ins(1, a) + Ins(9, b)}},
       [](const std::string& dir) { BuildIndex(dir + "/00", {1}); },
       false,
       "",
       {{{"msg", "Index inconsistency"}, {"path", "DIR"}, {"partition", "00"}, {"id", "1"}, {"got_deleted", "true"},
         {"expected_deleted", "false"}}}},
      {"the index has another offset",
       {{"00/0000", kHeader + Ins(1, a) + Ins(9, b)}},
       [](const std::string& dir) {
         BuildIndex(dir + "/00");
         // Changes the ID table, so ID 9 leads to offset 5 where the segment walk recorded 21. IDs
         // are compared in ascending order and ID 1 still agrees, so the one line logged is about
         // ID 9.
         PatchSlot(dir + "/00/index", false, 9, 5);
       },
       false,
       "",
       {{{"msg", "Index inconsistency"}, {"path", "DIR"}, {"partition", "00"}, {"id", "9"}, {"got_offset", "5"},
         {"expected_offset", "21"}}}},
      {"the index has another ID",
       {{"00/0000", kHeader + Ins(1, a) + Ins(9, b)}},
       [](const std::string& dir) {
         BuildIndex(dir + "/00");
         // Changes the key table: the slot for offset 21 now names ID 1. Looking up ID 9 still
         // gives offset 21, so the offset check passes and the mismatch appears in the lookup by
         // key that follows it.
         PatchSlot(dir + "/00/index", true, 21, 1);
       },
       false,
       "",
       {{{"msg", "Index inconsistency"}, {"path", "DIR"}, {"partition", "00"}, {"id", "9"}, {"got_id", "1"},
         {"expected_id", "9"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.Join("_series");
    for (const auto& [rel, bytes] : c.files) {
      fs::create_directories(fs::path(dir + "/" + rel).parent_path());
      WriteFile(dir + "/" + rel, bytes);
    }
    // Runs after the segments are written because BuildIndex reads them. Rows with nullptr hold an
    // empty function and skip this.
    if (c.prepare) c.prepare(dir);
    // Taken after prepare, so the patched index files belong to the state that must stay
    // unchanged.
    const auto before = Snapshot(tmp.path());
    // Zero still has to run one worker. No row has more than one failing partition, so the
    // expected result does not depend on which worker finishes first.
    for (int concurrent : {0, 3}) {
      Outcome r = VerifyDir(dir, concurrent);
      EXPECT_EQ(r.result.valid, c.valid);
      EXPECT_EQ(r.result.err.message(), Expand(c.err, dir));
      std::vector<Entry> want;
      // Copies each entry, because the table is const and the placeholder must be replaced in the
      // values.
      for (Entry e : c.errors) {
        for (auto& [k, v] : e) v = Expand(v, dir);
        want.push_back(e);
      }
      std::vector<Entry> got;
      for (const Entry& e : Errors(r.log)) {
        Entry f = Fields(e);
        f.erase("log_id");
        got.push_back(f);
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(Snapshot(tmp.path()), before);
    }
  }
}

// A failure that the readers let through (here: a log output that cannot
// take one message) is caught by the guard of the level it happens in,
// logged there with the failure's text, and makes the series file not
// valid without an error.
TEST(VerifySeriesFile, EachLevelCatchesTheFailuresInsideIt) {
  const std::string a = Key("cpu"), b = Key("cpu", {Tag{"host", "a"}});
  struct Case {
    // The message whose log line throws. Choosing the message chooses the level that fails:
    // "Verifying segment" is logged before the segment's own try block begins, so the partition's
    // guard catches it.
    const char* failOn;
    // Empty means that no series file is created at all.
    std::string segment;
    Entry want;
  } cases[] = {
      {"Series file does not exist",
       "",
       {{"msg", "Panic verifying file"}, {"path", "DIR"}, {"recovered", "std::bad_alloc"}}},
      {"Verifying segment",
       kHeader + Ins(1, a),
       {{"msg", "Panic verifying partition"}, {"path", "DIR"}, {"partition", "00"}, {"recovered", "std::bad_alloc"}}},
      {"ID is not monotonically increasing",
       kHeader + Ins(9, a) + Ins(1, b),
       {{"msg", "Panic verifying segment"}, {"path", "DIR"}, {"partition", "00"}, {"segment", "0000"},
        {"recovered", "std::bad_alloc"}, {"offset", "21"}}},
      {"Index inconsistency",
       kHeader + Ins(1, a) + Tomb(1) + Ins(1, a),
       {{"msg", "Panic verifying index"}, {"path", "DIR"}, {"partition", "00"}, {"recovered", "std::bad_alloc"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failOn);
    TempDir tmp;
    const std::string dir = tmp.Join("_series");
    // Without a segment the directory stays missing, which leads the verifier to log the very
    // message that this row makes fail.
    if (!c.segment.empty()) {
      fs::create_directories(dir + "/00");
      WriteFile(dir + "/00/0000", c.segment);
    }
    for (int concurrent : {1, 3}) {
      Outcome r = VerifyDir(dir, concurrent, c.failOn);
      EXPECT_FALSE(r.result.valid);
      EXPECT_TRUE(r.result.err.ok()) << r.result.err.message();
      std::vector<Entry> got;
      for (const Entry& e : Errors(r.log)) {
        Entry f = Fields(e);
        f.erase("log_id");
        got.push_back(f);
      }
      Entry want = c.want;
      for (auto& [k, v] : want) v = Expand(v, dir);
      // Exactly one entry is expected: the line that threw was not captured, and the levels
      // further out pass the not-valid result on without logging it again.
      EXPECT_EQ(got, std::vector<Entry>{want});
    }
  }
}

// The index check replays the segments it is given. A partition gives it
// only segments whose walk it has verified, and the replay reads them as
// that walk does, so only the index level called by itself meets a segment
// that the replay cannot read.
TEST(VerifyIndex, ASegmentThatDoesNotReplayIsLogged) {
  TempDir tmp;
  const std::string seg = tmp.Join("0000");
  // The header is whole and the first entry is cut after 8 bytes, so opening the segment succeeds
  // and the damage is met only when the entries are read.
  WriteFile(seg, kHeader + Ins(1, Key("cpu")).substr(0, 8));
  std::vector<std::unique_ptr<tsdb::SeriesSegment>> segments;
  segments.push_back(std::make_unique<tsdb::SeriesSegment>(0, seg));
  ASSERT_TRUE(segments.back()->OpenReadOnly().ok());
  FailingOutput out("");
  Verify v = NewVerify();
  v.Logger = logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo);
  // There is no index file at this path, and the expected log shows that this alone is no failure:
  // the check gets as far as the replay. The ID map can be empty because the replay fails before
  // any ID is compared.
  verifyResult r = v.VerifyIndex(tmp.Join("index"), segments, {});
  EXPECT_FALSE(r.valid);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  std::vector<Entry> got;
  for (const std::string& line : out.Lines()) {
    Entry f = Fields(ParseLogfmt(line));
    f.erase("log_id");
    got.push_back(f);
  }
  // Compares the whole log, progress line included. Position 5 is the place of the entry in the
  // segment, just after the header, while offset 1 counts within the entry.
  EXPECT_EQ(got, (std::vector<Entry>{
                     {{"msg", "Verifying index"}},
                     {{"msg", "Error recovering index"},
                      {"error", "series segment " + seg +
                                    " at position 5: series ID at offset 1 runs past the end of the data (8 bytes): "
                                    "malformed series data"}},
                 }));
}

TEST(VerifySeriesFile, AMissingSeriesFileIsNotValidWithoutAnError) {
  TempDir tmp;
  Outcome r = VerifyDir(tmp.Join("none"));
  EXPECT_FALSE(r.result.valid);
  EXPECT_TRUE(r.result.err.ok());
  // Stops the test here if the count differs, since the checks below index both lines.
  ASSERT_EQ(r.log.size(), 2u);
  EXPECT_EQ(Fields(r.log[0]), (Entry{{"msg", "Verifying series file"}, {"path", tmp.Join("none")}}));
  EXPECT_EQ(r.log[1].at("lvl"), "error");
  EXPECT_EQ(Fields(r.log[1]), (Entry{{"msg", "Series file does not exist"}, {"path", tmp.Join("none")}}));
}

// Series files written by the partitions over the sample data, before and
// after a rewrite of every segment and a rebuild of every index file.
TEST(VerifySeriesFile, SampleSeriesFilesAreValidAtEveryLevel) {
  TempDir tmp;
  testutil::WriteSample(tmp.path(), 100);
  const std::string dir = tmp.Join("data/sensors/_series");
  // The second pass works on the same directory, rewritten in place, so the two passes compare the
  // same series in two layouts.
  for (bool compacted : {false, true}) {
    SCOPED_TRACE(compacted ? "compacted" : "as written");
    if (compacted) testutil::CompactSeriesFile(dir);
    for (int p = 0; p < 8; ++p) {
      // The eight partitions have no index file in the first pass, so there the index comes
      // entirely from replaying the segments; the second pass checks the files.
      EXPECT_EQ(fs::exists(fmt::format("{}/{:02x}/index", dir, p)), compacted);
    }
    // Taken inside the loop, because the rewrite before the second pass changes the files
    // legitimately.
    const auto before = Snapshot(tmp.path());
    Outcome r = VerifyDir(dir, 4);
    EXPECT_TRUE(r.result.valid);
    EXPECT_TRUE(r.result.err.ok()) << r.result.err.message();
    EXPECT_TRUE(Errors(r.log).empty());
    std::map<std::string, int> lines;
    for (const Entry& e : r.log) {
      EXPECT_EQ(e.at("lvl"), "info");
      EXPECT_EQ(e.at("path"), dir);
      const std::string& msg = e.at("msg");
      // Lines of different partitions may interleave with four workers, so messages are counted
      // and their order is left open.
      ++lines[msg];
      if (msg != "Verifying series file") {
        EXPECT_EQ(e.at("partition").size(), 2u);
      }
      if (msg == "Verifying segment") {
        EXPECT_EQ(e.at("segment"), "0000");
      }
    }
    EXPECT_EQ(lines, (std::map<std::string, int>{{"Verifying series file", 1},
                                                  {"Verifying partition", 8},
                                                  {"Verifying segment", 8},
                                                  {"Verifying index", 8}}));
    EXPECT_EQ(Snapshot(tmp.path()), before);
  }
}

// Counts the threads of this process through /proc, where Linux lists one entry for each thread.
size_t Threads() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// The first partition found not valid ends the verification; the other
// workers stop and none is left when VerifySeriesFile returns.
TEST(VerifySeriesFile, TheFirstInvalidPartitionCancelsTheOthers) {
  TempDir tmp;
  const std::string dir = tmp.Join("_series");
  std::vector<std::string> keys;
  // The tag value makes each key different, which gives the other partitions many series to work
  // through while partition 00 fails at its second entry.
  for (int i = 0; i < 8000; ++i) keys.push_back(Key("m", {Tag{"k", models::Slice::Own(std::to_string(i))}}));
  ASSERT_TRUE(sampledata::WriteSeriesFile(dir, keys).ok());
  // Partition 00 starts with IDs out of order.
  fs::remove_all(dir + "/00");
  fs::create_directories(dir + "/00");
  WriteFile(dir + "/00/0000", kHeader + Ins(9, Key("x")) + Ins(1, Key("y")));
  // The baseline is taken after the series file is written, so that only threads left over by the
  // verifier can raise the count.
  const size_t threads = Threads();
  // How far the other workers get before the signal reaches them differs from run to run, so the
  // check is repeated.
  for (int round = 0; round < 5; ++round) {
    Outcome r = VerifyDir(dir, 8);
    EXPECT_FALSE(r.result.valid);
    EXPECT_TRUE(r.result.err.ok());
    std::vector<Entry> errors = Errors(r.log);
    // Guards the access to errors[0] below.
    ASSERT_GE(errors.size(), 1u);
    EXPECT_EQ(errors[0].at("msg"), "ID is not monotonically increasing");
    EXPECT_EQ(Threads(), threads);
  }
}

// A fired cancellation signal stops each level at its first check.
TEST(VerifySeriesFile, CancelledLevelsStopAtOnce) {
  TempDir tmp;
  const std::string dir = tmp.Join("_series");
  const std::vector<std::string> keys = {Key("a"), Key("b")};
  ASSERT_TRUE(sampledata::WriteSeriesFile(dir, keys).ok());
  tsdb::testutil::CaptureOutput out;
  Verify v = NewVerify();
  v.Logger = logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo);
  // The test sets the signal itself and calls the inner levels directly, since VerifySeriesFile
  // would replace it with a new one that has not fired.
  v.done = std::make_shared<pool::Signal>();
  v.done->Fire();
  for (int p = 0; p < 8; ++p) {
    verifyResult r = v.VerifyPartition(fmt::format("{}/{:02x}", dir, p));
    EXPECT_FALSE(r.valid);
    EXPECT_TRUE(r.err.ok());
  }
  IDMap ids;
  EXPECT_FALSE(v.VerifySegment(dir + "/00/0000", &ids).valid);
  // The signal is checked before each entry is read, so not even the first ID was recorded.
  EXPECT_TRUE(ids.empty());
  // A cancelled partition returns from its loop over the file names and does not get to the index
  // check.
  EXPECT_EQ(out.Text().find("Verifying index"), std::string::npos);
  EXPECT_EQ(out.Text().find("Verifying segment\" path"), std::string::npos);
}

TEST(Buffer, AdvanceRefusesPastTheEnd) {
  buffer b = newBuffer("abcdef");
  ASSERT_TRUE(b.advance(4).ok());
  EXPECT_EQ(b.offset, 4);
  EXPECT_EQ(b.data, "ef");
  // Asking for 3 bytes with 2 left fails, and the offset checked next shows that the cursor did
  // not move.
  EXPECT_EQ(b.advance(3).message(), "unable to advance 3 bytes: 2 remaining");
  EXPECT_EQ(b.offset, 4);
  // Taking exactly what remains is allowed and leaves the cursor empty, the state in which the
  // segment walk ends.
  EXPECT_TRUE(b.advance(2).ok());
  EXPECT_TRUE(b.data.empty());
}

}  // namespace
}  // namespace vorn::seriesfile
