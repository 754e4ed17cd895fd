/*
 * Runs whole indexes against real directories. Most tests use a fixture that keeps a series file
 * open beside an index path in a temporary directory. Tests that need earlier state open an index,
 * close it, change files in the numbered partition directories and open another one over them. Log
 * output goes to a capture object, so messages can be checked as text. The start-up test runs this
 * same binary again as a child process, since its environment must be set before the process
 * begins. Retained file sets have to be released before Close, which waits for them.
 */
#include "tsdb/index/tsi1/index.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tsdb/errors.h"
#include "tsdb/index/tsi1/index_test_util.h"
#include "tsdb/registry.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsi1 {
namespace {

using tsdb::testutil::CaptureOutput;
using tsdb::testutil::ReadFile;
using tsdb::testutil::Snapshot;
using tsdb::testutil::WriteFile;

// The order is that of strings, to match SubDirsOf: with n = 12, "10" and "11" come before "2".
std::vector<std::string> Numbers(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::to_string(i));
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(IndexTest, OpenMakesThePartitionsAndLogsTheirCount) {
  CaptureOutput out;
  auto idx = New();
  idx->WithLogger(logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo));
  EXPECT_EQ(idx->FieldSet(), nullptr);
  idx->SetFieldSet(std::make_shared<tsdb::MeasurementFieldSet>(base + "/fields.idx"));
  ASSERT_TRUE(idx->Open().ok());
  EXPECT_EQ(SubDirsOf(path), Numbers(8));
  EXPECT_NE(out.Text().find("msg=\"index opened with 8 partitions\" index=tsi"), std::string::npos) << out.Text();
  // The field set handed over before Open went nowhere.
  EXPECT_EQ(idx->FieldSet(), nullptr);
  EXPECT_EQ(idx->Type(), "tsi1");
  EXPECT_EQ(idx->Database(), "db0");

  // A second Open on an open index is refused with an error, unlike a second Close, which
  // succeeds.
  Error again = idx->Open();
  EXPECT_EQ(again.message(), "index already open");

  // Holding this pointer keeps the old partition allocated after Close. A new partition can then
  // not reuse its address, so the comparison after the reopening really tells two objects apart.
  const std::shared_ptr<Partition> first = idx->PartitionAt(0);
  ASSERT_TRUE(idx->Close().ok());
  // A second Close does nothing.
  ASSERT_TRUE(idx->Close().ok());
  ASSERT_TRUE(idx->Open().ok());
  EXPECT_NE(idx->PartitionAt(0), first);
  ASSERT_TRUE(idx->Close().ok());
}

TEST_F(IndexTest, APartitionLogsWithItsNumberFromOne) {
  {
    // The first index only creates the files. It is closed before the log is changed, so no writer
    // of its own is still at work on that log.
    auto idx = MustOpen();
    ASSERT_TRUE(idx->Close().ok());
  }
  // A torn tail on the log of the partition in "3" makes it warn.
  const std::string log = path + "/3/" + FormatLogFileName(1);
  // The length 2 is needed because the literal starts with a zero byte and would otherwise give an
  // empty string. Read as an entry, the two bytes are a flag and a series ID, after which the name
  // length is missing, so replay sees a cut entry.
  WriteFile(log, ReadFile(log) + std::string("\x00\x07", 2));
  CaptureOutput out;
  auto idx = New();
  idx->WithLogger(logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo));
  ASSERT_TRUE(idx->Open().ok());
  const std::string text = out.Text();
  const size_t at = text.find("Log file ends in a damaged or cut entry");
  ASSERT_NE(at, std::string::npos) << text;
  // Only the rest of this one message line is searched, so that a field logged by another
  // partition cannot satisfy the checks. If no newline follows, the count is huge and substr stops
  // at the end of the text.
  const std::string line = text.substr(at, text.find('\n', at) - at);
  // The directories count from 0 and the log field from 1, so directory "3" reports 4.
  EXPECT_NE(line.find("tsi1_partition=4"), std::string::npos) << line;
  EXPECT_NE(line.find("index=tsi"), std::string::npos) << line;
  ASSERT_TRUE(idx->Close().ok());
}

TEST(IndexOptions, LogFileBufferSizeIsHeldInRange) {
  IndexFixture f;
  // Each pair is the configured size and the size in effect. 100 is raised to 4096 and 200000 is
  // lowered to 131072, while the two bounds themselves pass unchanged.
  const std::vector<std::pair<int, int>> cases = {{100, 4096}, {4096, 4096}, {131072, 131072}, {200000, 131072}};
  for (const auto& [given, want] : cases) {
    auto idx = NewIndex(f.sfile.get(), "", {WithPath(f.path), WithLogFileBufferSize(given)});
    ASSERT_TRUE(idx->Open().ok());
    EXPECT_EQ(idx->PartitionAt(0)->logbufferSize, want) << given;
    ASSERT_TRUE(idx->Close().ok());
  }
}

// The child side of the start-up test: runs only when the parent asks.
TEST(IndexStartup, Child) {
  // In an ordinary run of all tests the variable is unset and this test is skipped. The parent
  // sets it to a directory that it owns and removes.
  const char* dir = std::getenv("VORN_TSI_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by IndexStartup.PartitionCountFromEnvironment";
  IndexFixture f(dir);
  auto idx = NewIndex(f.sfile.get(), "", {WithPath(f.path)});
  ASSERT_TRUE(idx->Open().ok());
  // The parent searches the child's output for this text, so its form must stay in step with the
  // expected strings there.
  std::printf("partitions=%zu\n", SubDirsOf(f.path).size());
  ASSERT_TRUE(idx->Close().ok());
}

TEST(IndexStartup, PartitionCountFromEnvironment) {
  struct Case {
    const char* setting;  // for env(1)
    int status;
    std::string out;
  };
  // The -u form removes the variable, so that a value in the environment of the test run cannot
  // leak into the default case. An empty value counts as unset. "-1" parses as a number and fails
  // the range check, while the 20-digit value already fails in parsing.
  const std::vector<Case> cases = {
      {"-u DOVIVE_EXP_TSI_PARTITIONS", 0, "partitions=8"},
      {"DOVIVE_EXP_TSI_PARTITIONS=", 0, "partitions=8"},
      {"DOVIVE_EXP_TSI_PARTITIONS=16", 0, "partitions=16"},
      {"DOVIVE_EXP_TSI_PARTITIONS=abc", 1,
       "DOVIVE_EXP_TSI_PARTITIONS=\"abc\": invalid TSI partition count: not a decimal number"},
      {"DOVIVE_EXP_TSI_PARTITIONS=0", 1,
       "DOVIVE_EXP_TSI_PARTITIONS=\"0\": invalid TSI partition count: the partition count must be from 1 to 1024"},
      {"DOVIVE_EXP_TSI_PARTITIONS=-1", 1,
       "DOVIVE_EXP_TSI_PARTITIONS=\"-1\": invalid TSI partition count: the partition count must be from 1 to 1024"},
      {"DOVIVE_EXP_TSI_PARTITIONS=2000", 1,
       "DOVIVE_EXP_TSI_PARTITIONS=\"2000\": invalid TSI partition count: the partition count must be from 1 to "
       "1024"},
      {"DOVIVE_EXP_TSI_PARTITIONS=99999999999999999999", 1,
       "DOVIVE_EXP_TSI_PARTITIONS=\"99999999999999999999\": invalid TSI partition count: value out of range"},
  };
  // The link is resolved here, in the parent. Inside the command, /proc/self would refer to the
  // process that reads it and not to this test binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const Case& c : cases) {
    tsdb::testutil::TempDir dir;
    // Standard error is merged into the pipe, because popen passes on standard output alone and
    // the messages of failing cases may go to either.
    const std::string cmd = fmt::format("env {} VORN_TSI_CHILD_DIR={} {} --gtest_filter=IndexStartup.Child 2>&1",
                                        c.setting, dir.path(), self);
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose gives a wait status, not an exit code. The code inside it has a meaning only if the
    // child exited normally, hence the WIFEXITED check first.
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << c.setting << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.setting << "\n" << out;
    // The text matters as much as the status: a failed test run in the child also exits with 1, so
    // the status alone would not show that the setting was refused.
    EXPECT_NE(out.find(c.out), std::string::npos) << c.setting << "\n" << out;
  }
}

TEST_F(IndexTest, SizesAndTheJoinedFileSetOfAClosingIndex) {
  CaptureOutput out;
  auto idx = New();
  idx->WithLogger(logger::Logger(out, logger::Encoding::kLogfmt, logger::Level::kInfo));
  ASSERT_TRUE(idx->Open().ok());

  // Every partition holds an empty active log and a MANIFEST.
  int64_t want = 0;
  // The logs hold no bytes yet, so the sum of the eight MANIFEST sizes is the whole expected size.
  for (int i = 0; i < 8; ++i) {
    want += int64_t(std::filesystem::file_size(path + "/" + std::to_string(i) + "/MANIFEST"));
  }
  EXPECT_EQ(idx->DiskSizeBytes(), want);
  // The joined set holds one file for each partition, its active log, which gives 8.
  auto fs = idx->RetainFileSet();
  ASSERT_TRUE(fs.has_value());
  EXPECT_EQ((*fs)->Files().size(), 8u);
  (*fs)->Release();
  EXPECT_GT(idx->Bytes(), 0);

  // A partition that closes fails the joined set; what was taken of the
  // partitions before it is released, or the Close below would wait forever.
  ASSERT_TRUE(idx->PartitionAt(2)->Close().ok());
  auto failed = idx->RetainFileSet();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), tsdb::ErrIndexClosing);
  EXPECT_EQ(failed.error().message(), "index is closing");
  ASSERT_TRUE(idx->Close().ok());

  EXPECT_EQ(idx->DiskSizeBytes(), 0);
  // The whole captured text is searched, so it does not matter which of the calls since Open
  // logged the warning.
  EXPECT_NE(out.Text().find("lvl=warn msg=\"Index is closing down\""), std::string::npos) << out.Text();
}

TEST_F(IndexTest, IsIndexDir) {
  auto idx = MustOpen();
  ASSERT_TRUE(idx->Close().ok());
  auto yes = IsIndexDir(path);
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(*yes);

  tsdb::testutil::TempDir other;
  // The only sub-directory stays empty and the MANIFEST lies one level too high. The answer is a
  // plain false, not an error.
  std::filesystem::create_directories(other.Join("0"));
  WriteFile(other.Join("MANIFEST"), "{}");  // a file beside the directories counts for nothing
  auto no = IsIndexDir(other.path());
  ASSERT_TRUE(no.has_value());
  EXPECT_FALSE(*no);

  // A path that cannot be read is an error and not a "no", and the message has to name the path.
  auto missing = IsIndexDir(other.Join("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find(other.Join("missing")), std::string::npos) << missing.error().message();
}

TEST_F(IndexTest, AFailedPartitionOpenFailsOpenAndCloseClosesTheOthers) {
  {
    auto idx = MustOpen();
    ASSERT_TRUE(idx->Close().ok());
  }
  WriteFile(path + "/5/MANIFEST", "{ not json");
  // Counted before the failing index exists. The count includes the descriptor used to list the
  // directory, but so does the later count, and the two cancel out.
  const int fds = OpenFDs();
  auto idx = New();
  Error err = idx->Open();
  ASSERT_FALSE(err.ok());
  // Partition 0 did open, with its one log, and stays open after the failure of partition 5. That
  // is why Close has work to do on an index that never became open.
  EXPECT_EQ(idx->PartitionAt(0)->FileN(), 1);
  // The index is not open: Open may run again and fails the same way.
  EXPECT_FALSE(idx->Open().ok());
  ASSERT_TRUE(idx->Close().ok());
  EXPECT_EQ(OpenFDs(), fds);
  // A closed partition refuses to hand out its files, so this shows that none of the eight was
  // left open, whichever of them had opened before the failure.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(idx->PartitionAt(i)->RetainFileSet().has_value()) << i;
}

TEST_F(IndexTest, AReadOnlyOpenWithoutCompactionsChangesNothing) {
  // Partition "0" holds two full logs (due for compaction, as the size limit
  // is 1 byte), the newer with a torn tail, and a stray index file.
  const std::string p0 = path + "/0";
  WriteSeriesLog(p0 + "/L0-00000002.tsl", "cpu", {"a", "b"});
  WriteSeriesLog(p0 + "/L0-00000003.tsl", "mem", {"c"});
  // The list runs from the newest file to the oldest.
  WriteManifestOf(p0, {"L0-00000003.tsl", "L0-00000002.tsl"});
  WriteFile(p0 + "/L0-00000003.tsl", ReadFile(p0 + "/L0-00000003.tsl") + std::string("\x00\x07", 2));
  // The MANIFEST does not list this file, so it is not loaded and FileN below stays at 2.
  WriteFile(p0 + "/L1-00000001.tsi", "a stray");
  // Taken after the last preparation. Nothing has been made for partitions 1 to 7 at this point,
  // so files created for them would count as a change too.
  const auto before = Snapshot(path);

  auto idx = NewIndex(sfile.get(), "db0",
                      {WithPath(path), WithMaximumLogFileSize(1), DisableCompactions(), WithReadOnly()});
  ASSERT_TRUE(idx->Open().ok());
  EXPECT_EQ(idx->PartitionAt(0)->FileN(), 2);
  // Hosts a and b of cpu and c of mem: the damaged tail of the newer log costs none of the whole
  // entries before it.
  EXPECT_EQ(idx->SeriesN(), 3);
  auto names = idx->MeasurementIterator();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(Drain(names->get()), (std::vector<std::string>{"cpu", "mem"}));
  EXPECT_EQ(idx->CreateSeriesIfNotExists("cpu,host=z", "cpu", models::Tags{{"host", "z"}}), ErrIndexReadOnly);
  EXPECT_EQ(idx->DropMeasurement("cpu"), ErrIndexReadOnly);
  // Any background work has to end before the second snapshot, or a late change could be missed.
  idx->Wait();
  ASSERT_TRUE(idx->Close().ok());
  EXPECT_EQ(Snapshot(path), before);
}

// A read-only index adds its partitions' sketches up when they are first
// asked for, and they come out as those of the same index opened for
// writing; a stored sketch that does not read fails the read-only open as
// it fails the other.
TEST_F(IndexTest, AReadOnlyIndexHasTheSketchesOfAWritableOne) {
  {
    // 600 series over eight partitions are 75 each on average. At 9 bytes or more per log entry
    // that is at least 675 bytes, above the limit of 512, so logs become due for compaction and
    // index files appear.
    auto idx = NewIndex(sfile.get(), "db0", {WithPath(path), WithMaximumLogFileSize(512)});
    ASSERT_TRUE(idx->Open().ok());
    std::string buf;
    for (int i = 0; i < 600; ++i) {
      // Every third series belongs to mem, which gives 200 of mem and 400 of cpu. Every seventh is
      // dropped again, 86 in all, so the sketches of removed series have content as well.
      const std::string name = i % 3 == 0 ? "mem" : "cpu", host = "h" + std::to_string(i);
      const models::Tags tags{models::Tag{"host", std::string_view(host)}};
      const std::string key = name + ",host=" + host;
      ASSERT_TRUE(idx->CreateSeriesIfNotExists(key, name, tags).ok());
      if (i % 7 == 0) {
        ASSERT_TRUE(idx->DropSeries(sfile->SeriesID(name, tags, &buf), key, false).ok());
      }
    }
    ASSERT_TRUE(idx->DropMeasurement("mem").ok());
    idx->Compact();
    // Compactions must be finished before Close, because the second half of the test needs an
    // index file with a stored sketch.
    idx->Wait();
    ASSERT_TRUE(idx->Close().ok());
  }
  // Opens the index in one of the two modes and returns four serialized sketches: series added and
  // removed, then measurements added and removed. Only a failure of Open gets the prefix "open: ",
  // which lets the last check tell at which step a damaged sketch was noticed. Compactions are off
  // in both modes, so that the writable run does not rewrite the files the read-only run is
  // compared on.
  auto sketches = [&](bool readOnly) -> Result<std::vector<std::string>> {
    std::vector<IndexOption> opts = {WithPath(path), DisableCompactions()};
    if (readOnly) opts.push_back(WithReadOnly());
    auto idx = NewIndex(sfile.get(), "db0", opts);
    if (Error err = idx->Open()) return Failf("open: {}", err.message());
    std::vector<std::string> out;
    for (bool measurements : {false, true}) {
      auto pair = measurements ? idx->MeasurementsSketches() : idx->SeriesSketches();
      if (!pair) return Fail(pair.error());
      for (const auto* s : {pair->added.get(), pair->removed.get()}) {
        auto bytes = s->MarshalBinary();
        if (!bytes) return Fail(bytes.error());
        out.push_back(*bytes);
      }
    }
    if (Error err = idx->Close()) return Fail(err);
    return out;
  };
  auto writable = sketches(false);
  ASSERT_TRUE(writable.has_value()) << writable.error().message();
  auto readOnly = sketches(true);
  ASSERT_TRUE(readOnly.has_value()) << readOnly.error().message();
  EXPECT_EQ(*readOnly, *writable);

  // The stored series sketch of an index file, with a precision no sketch
  // has.
  std::string tsi;
  // Whichever index file comes last is taken. Any of them will do, since one partition that fails
  // to open fails the whole index.
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    if (e.path().extension() == ".tsi") tsi = e.path().string();
  }
  ASSERT_FALSE(tsi.empty());
  std::string data = ReadFile(tsi);
  IndexFileTrailer t;
  ASSERT_TRUE(ReadIndexFileTrailer(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), &t).ok());
  // Without this check the byte changed below might belong to some other block of the file.
  ASSERT_GT(t.SeriesSketch.Size, 0);
  data[size_t(t.SeriesSketch.Offset) + 1] = char(0x7f);  // the precision
  WriteFile(tsi, data);
  auto damagedWritable = sketches(false);
  ASSERT_FALSE(damagedWritable.has_value());
  auto damagedReadOnly = sketches(true);
  ASSERT_FALSE(damagedReadOnly.has_value());
  // Equal messages mean that both modes fail at the same step for the same reason.
  EXPECT_EQ(damagedReadOnly.error().message(), damagedWritable.error().message());
  EXPECT_TRUE(damagedReadOnly.error().message().starts_with("open: ")) << damagedReadOnly.error().message();
}

// A run whose second partition fails returns that failure at once; the
// workers still running finish on what the run owns, also after the index
// is gone.
TEST_F(IndexTest, AFanOutReturnsTheFirstFailureWhileTheOthersFinish) {
  // The outcome depends on thread timing, so the case is repeated to give different interleavings
  // a chance.
  for (int round = 0; round < 20; ++round) {
    auto idx = MustOpen();
    ASSERT_TRUE(idx->PartitionAt(1)->Close().ok());
    auto found = idx->MeasurementExists("cpu");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), tsdb::ErrIndexClosing);
    auto has = idx->HasTagValue("cpu", "host", "a");
    ASSERT_FALSE(has.has_value());
    // There is no Close first: the index goes away right after the calls return, while workers of
    // either call may still be running.
    idx.reset();
  }
}

TEST(IndexRegistry, TsiIsRegistered) {
  // Once per process: a repeated run of this test finds it registered.
  static std::once_flag once;
  std::call_once(once, Register);
  // The list is searched and not compared as a whole, since other index kinds may be registered in
  // the same process.
  const auto kinds = tsdb::RegisteredIndexes();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tsi1"), kinds.end());
}

}  // namespace
}  // namespace vorn::tsi1
