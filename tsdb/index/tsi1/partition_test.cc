/*
 * Runs a Partition against real directories and checks what opening, reading and closing do to its
 * files. The fixture opens a series file, and tests first lay out logs, a manifest or stray files
 * on disk, then open a partition over them. Setup and partition share that series file, so a
 * series has the same ID in a log, in the partition and in the expected values. Several tests set
 * options such as readOnly or MaxLogFileSize between construction and Open. File-tree snapshots
 * and descriptor counts catch side effects that return values would not show.
 */
#include "tsdb/index/tsi1/partition.h"

#include <dirent.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tsdb/errors.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsi1 {
namespace {

using models::Tag;
using models::Tags;
using tsdb::testutil::ReadFile;
using tsdb::testutil::Snapshot;
using tsdb::testutil::TempDir;
using tsdb::testutil::WriteFile;

// The descriptors this process holds open.
int OpenFDs() {
  int n = 0;
  // The iterator's own descriptor is listed too. It adds the same amount to every count, so
  // compare two results rather than reading one as exact.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sfile = std::make_unique<tsdb::SeriesFile>(dir.Join("_series"));
    ASSERT_TRUE(sfile->Open().ok());
  }
  void TearDown() override {
    // The partition was built with a raw pointer to the series file, so it has to go before that
    // file closes.
    p.reset();
    ASSERT_TRUE(sfile->Close().ok());
  }

  // Returns an unopened partition, so a test can still change its options or examine a failing
  // Open.
  std::unique_ptr<Partition> Make(bool readOnly = false) {
    auto q = std::make_unique<Partition>(sfile.get(), pdir);
    q->readOnly = readOnly;
    return q;
  }
  void MustOpen(bool readOnly = false) {
    p = Make(readOnly);
    Error err = p->Open();
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // Writes a log file of the partition directory through a log file of its
  // own: each step adds series ("+name,k=v") or removes one ("-name,k=v"),
  // or drops a measurement ("!name").
  void WriteLog(const std::string& name, const std::vector<std::string>& steps) {
    std::filesystem::create_directories(pdir);
    LogFile l(sfile.get(), pdir + "/" + name);
    ASSERT_TRUE(l.Open().ok());
    for (const std::string& s : steps) {
      const std::string body = s.substr(1);
      if (s[0] == '!') {
        ASSERT_TRUE(l.DeleteMeasurement(body).ok());
        continue;
      }
      // A step names exactly one tag. In "cpu,host=a" the comma is at 3 and the equals sign at 8,
      // so the measurement is "cpu", the key is the 4 characters from 4, "host", and the value is
      // "a".
      const size_t comma = body.find(',');
      const size_t eq = body.find('=');
      const std::string m = body.substr(0, comma), k = body.substr(comma + 1, eq - comma - 1),
                        v = body.substr(eq + 1);
      // The views point into m, k and v, which must outlive the calls below.
      std::vector<std::string_view> names{m};
      std::vector<Tags> tags{Tags{Tag{std::string_view(k), std::string_view(v)}}};
      if (s[0] == '+') {
        // A new empty set for every addition, so nothing carries over from earlier steps or other
        // logs.
        tsdb::SeriesIDSet held;
        ASSERT_TRUE(l.AddSeriesList(&held, names, tags).has_value());
      } else {
        // Deletion takes an ID, so the name is resolved through the shared series file. This lets
        // a log remove a series that was added in another log.
        auto ids = sfile->CreateSeriesListIfNotExists(names, tags);
        ASSERT_TRUE(ids.has_value());
        ASSERT_TRUE(l.DeleteSeriesID((*ids)[0]).ok());
      }
    }
    ASSERT_TRUE(l.Close().ok());
  }
  // Keeps the names in the order given; tests with several logs list the newest first. It does not
  // create the directory, so WriteLog comes first.
  void WriteManifest(const std::vector<std::string>& files) {
    Manifest m = NewManifest(pdir + "/MANIFEST");
    m.Files = files;
    ASSERT_TRUE(m.Write().has_value());
  }
  // Looks up the ID of a series, creating the series if it is absent. A misspelt name therefore
  // yields a new ID rather than an error.
  uint64_t ID(const std::string& m, const std::string& k, const std::string& v) {
    std::vector<std::string_view> names{m};
    std::vector<Tags> tags{Tags{Tag{std::string_view(k), std::string_view(v)}}};
    return (*sfile->CreateSeriesListIfNotExists(names, tags))[0];
  }

  // Declaration order matters: pdir is initialised from dir, and destruction runs in reverse, so
  // the directory outlives the objects using it.
  TempDir dir;
  std::string pdir = dir.Join("3");
  std::unique_ptr<tsdb::SeriesFile> sfile;
  std::unique_ptr<Partition> p;
};

TEST_F(PartitionTest, AnEmptyDirectoryGetsALogFileAndAManifest) {
  MustOpen();
  // An empty path will do here, since the comparison is on the marshalled JSON alone.
  Manifest want = NewManifest("");
  want.Files = {"L0-00000001.tsl"};
  EXPECT_EQ(ReadFile(pdir + "/MANIFEST"), want.MarshalJSON());
  EXPECT_EQ(p->ManifestSize(), int64_t(want.MarshalJSON().size()));
  EXPECT_TRUE(std::filesystem::exists(pdir + "/L0-00000001.tsl"));
  EXPECT_EQ(p->NextSequence(), 2);
  EXPECT_EQ(p->FileN(), 1);
  ASSERT_NE(p->ActiveLogFile(), nullptr);
  EXPECT_EQ(p->ActiveLogFile()->ID(), 1);
  EXPECT_EQ(p->Open(), ErrPartitionAlreadyOpen);
  ASSERT_TRUE(p->Close().ok());
  // Closing does not make the object reusable; opening the directory again takes a new Partition.
  EXPECT_EQ(p->Open(), ErrPartitionAlreadyOpen);
}

TEST_F(PartitionTest, ReopenPicksTheActiveLogFile) {
  WriteLog("L0-00000004.tsl", {"+cpu,host=a"});
  WriteLog("L0-00000003.tsl", {"+cpu,host=b"});
  WriteManifest({"L0-00000004.tsl", "L0-00000003.tsl"});
  // Both logs hold one addition with names of equal length. With a limit of size + 1, log 4 is
  // still below it; with a limit of exactly size, it counts as full.
  const int64_t size = int64_t(std::filesystem::file_size(pdir + "/L0-00000004.tsl"));

  // The first listed log below the limit is active.
  p = Make();
  p->MaxLogFileSize = size + 1;
  ASSERT_TRUE(p->Open().ok());
  EXPECT_EQ(p->ActiveLogFile()->ID(), 4);
  ASSERT_TRUE(p->Close().ok());

  // All at or above it: a new one with the next ID, listed first.
  p = Make();
  p->MaxLogFileSize = size;
  ASSERT_TRUE(p->Open().ok());
  EXPECT_EQ(p->ActiveLogFile()->ID(), 5);
  auto m = ReadManifestFile(pdir + "/MANIFEST");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->first.Files, (std::vector<std::string>{"L0-00000005.tsl", "L0-00000004.tsl", "L0-00000003.tsl"}));
}

TEST_F(PartitionTest, OpenRemovesOnlyUnlistedFilesOfItsOwnKinds) {
  WriteLog("L0-00000002.tsl", {"+cpu,host=a"});
  WriteManifest({"L0-00000002.tsl", "notes.txt"});
  WriteFile(pdir + "/notes.txt", "listed, another kind");
  WriteFile(pdir + "/L1-00000001.tsi", "an unlisted compaction output");
  WriteFile(pdir + "/L0-00000001.tsl", "an unlisted log");
  WriteFile(pdir + "/MANIFEST.tmp", "a leftover");
  WriteFile(pdir + "/other.dat", "not the partition's");
  // Matches the naming of an unlisted index file, but is a directory and must survive with its
  // contents.
  std::filesystem::create_directories(pdir + "/L1-00000009.tsi");
  WriteFile(pdir + "/L1-00000009.tsi/inner", "a directory named like a file");
  MustOpen();
  for (const char* gone : {"L1-00000001.tsi", "L0-00000001.tsl", "MANIFEST.tmp"}) {
    EXPECT_FALSE(std::filesystem::exists(pdir + "/" + gone)) << gone;
  }
  for (const char* kept : {"notes.txt", "other.dat", "L1-00000009.tsi/inner", "L0-00000002.tsl"}) {
    EXPECT_TRUE(std::filesystem::exists(pdir + "/" + kept)) << kept;
  }
  // The manifest lists two names, but notes.txt is not opened as a partition file, so one is
  // counted.
  EXPECT_EQ(p->FileN(), 1);
  EXPECT_EQ(*p->MeasurementExists("cpu"), true);
}

TEST_F(PartitionTest, RefusedManifests) {
  struct Case {
    const char* name;
    std::string json;
    Error is;
  };
  // Two levels are the accepted shape here, so the "one level" case fails on its level count
  // although its version is 1.
  const std::string levels = R"("levels": [{}, {}])";
  for (const Case& tc : {
           Case{"version 2", "{" + levels + R"(, "version": 2})", ErrIncompatibleVersion},
           Case{"no version", "{" + levels + "}", ErrIncompatibleVersion},
           Case{"one level", R"({"levels": [{}], "version": 1})", ErrIncompatibleVersion},
           Case{"parent", "{" + levels + R"(, "files": ["../x.tsl"], "version": 1})", ErrManifestCorrupt},
           Case{"subdirectory", "{" + levels + R"(, "files": ["a/b.tsi"], "version": 1})", ErrManifestCorrupt},
           Case{"empty", "{" + levels + R"(, "files": [""], "version": 1})", ErrManifestCorrupt},
           Case{"NUL", "{" + levels + R"(, "files": ["x\u0000.tsl"], "version": 1})", ErrManifestCorrupt},
       }) {
    SCOPED_TRACE(tc.name);
    // "../x.tsl" seen from the partition directory is this path, so it is cleared before the
    // snapshot.
    std::filesystem::remove_all(dir.Join("x.tsl"));
    std::filesystem::create_directories(pdir);
    WriteFile(pdir + "/MANIFEST", tc.json);
    // Covers the parent directory, so a file made through the "../" name would show up as well.
    const auto before = Snapshot(dir.path());
    p = Make();
    Error err = p->Open();
    EXPECT_TRUE(err.Is(tc.is)) << err.message();
    EXPECT_EQ(Snapshot(dir.path()), before);
    p.reset();
  }
}

TEST_F(PartitionTest, TheSeriesSetFollowsTheFilesOldestFirst) {
  // a: added in the older file, removed in the newer; b: the other way.
  WriteLog("L0-00000001.tsl", {"+cpu,host=a", "+cpu,host=b", "-cpu,host=b"});
  WriteLog("L0-00000002.tsl", {"-cpu,host=a", "+cpu,host=b"});
  WriteManifest({"L0-00000002.tsl", "L0-00000001.tsl"});
  MustOpen();
  // Oldest first, log 1 leaves {a}, then log 2 removes a and adds b, giving {b}. Replaying newest
  // first would end with {a}, so the result reveals the order.
  EXPECT_EQ(p->SeriesIDSet()->Slice(), std::vector<uint64_t>{ID("cpu", "host", "b")});
}

TEST_F(PartitionTest, ReadsAndClosing) {
  WriteLog("L0-00000001.tsl", {"+cpu,host=a", "+mem,host=b", "+gone,host=c", "!gone"});
  WriteManifest({"L0-00000001.tsl"});
  MustOpen();

  std::vector<std::string> all;
  ASSERT_TRUE(p->ForEachMeasurementName([&](std::string_view n) {
    all.emplace_back(n);
    return Error();
  }).ok());
  // A dropped measurement is still reported here and by the regex lookup, while the iterator below
  // leaves it out. Names come back sorted, not in log order.
  EXPECT_EQ(all, (std::vector<std::string>{"cpu", "gone", "mem"}));
  // The pattern is unanchored: "gone" matches on o, "mem" on m, and "cpu" on neither.
  auto re = vornql::CompileRegex("o|m");
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ(*p->MeasurementNamesByRegex(**re), (std::vector<std::string>{"gone", "mem"}));
  std::vector<std::string> live;
  auto mitr = p->MeasurementIterator();
  ASSERT_TRUE(mitr.has_value() && *mitr);
  // Two ways out: an error makes n false, while the normal end is a good result holding no name.
  while (auto n = (*mitr)->Next()) {
    if (!n->has_value()) break;
    live.emplace_back(**n);
  }
  ASSERT_TRUE((*mitr)->Close().ok());
  EXPECT_EQ(live, (std::vector<std::string>{"cpu", "mem"}));
  EXPECT_TRUE(*p->MeasurementExists("cpu"));
  EXPECT_FALSE(*p->MeasurementExists("gone"));
  EXPECT_TRUE(*p->MeasurementHasSeries("cpu"));
  EXPECT_TRUE(*p->HasTagValue("cpu", "host", "a"));
  EXPECT_FALSE(*p->HasTagKey("cpu", "nokey"));
  auto keys = p->TagKeyIterator("cpu");
  ASSERT_NE(keys, nullptr);
  // Null also comes back once the partition is closed, as checked below, so null alone does not
  // tell an unknown measurement from a closed partition.
  EXPECT_EQ(p->TagKeyIterator("nothing"), nullptr);
  auto sitr = p->TagValueSeriesIDIterator("cpu", "host", "a");
  ASSERT_TRUE(sitr.has_value() && *sitr);
  auto first = (*sitr)->Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->SeriesID, ID("cpu", "host", "a"));
  ASSERT_TRUE((*sitr)->Close().ok());
  ASSERT_TRUE(keys->Close().ok());

  ASSERT_TRUE(p->Close().ok());
  EXPECT_EQ(p->MeasurementExists("cpu").error(), tsdb::ErrIndexClosing);
  EXPECT_EQ(p->ForEachMeasurementName([](std::string_view) { return Error(); }), tsdb::ErrIndexClosing);
  EXPECT_EQ(p->RetainFileSet().error(), tsdb::ErrIndexClosing);
  EXPECT_EQ(p->TagKeyIterator("cpu"), nullptr);
  EXPECT_EQ(p->TagValueIterator("cpu", "host"), nullptr);
}

TEST_F(PartitionTest, AFailedOpenLeavesNoFileOpen) {
  WriteLog("L0-00000002.tsl", {"+cpu,host=a"});
  std::filesystem::create_directories(pdir);
  WriteFile(pdir + "/L1-00000001.tsi", "TSI1 and nothing a trailer could be read from, not at all");
  WriteManifest({"L0-00000002.tsl", "L1-00000001.tsi"});
  // Taken after the setup files are closed and before the partition exists. The series file's
  // descriptors are in both counts and cancel out.
  const int fds = OpenFDs();
  p = Make();
  Error err = p->Open();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(OpenFDs(), fds);
  EXPECT_TRUE(p->Close().ok());
}

TEST_F(PartitionTest, AReadOnlyOpenChangesNothing) {
  WriteLog("L0-00000002.tsl", {"+cpu,host=a"});
  WriteLog("L0-00000003.tsl", {"+cpu,host=b"});
  WriteManifest({"L0-00000003.tsl", "L0-00000002.tsl"});
  WriteFile(pdir + "/L1-00000001.tsi", "a stray");
  // A torn tail on the newest log.
  WriteFile(pdir + "/L0-00000003.tsl", ReadFile(pdir + "/L0-00000003.tsl") + std::string("\x00\x07", 2));
  // Taken with the torn bytes in place, so cutting them off would count as a change, as would
  // deleting the stray index file.
  const auto before = Snapshot(dir.path());
  p = Make(true);
  p->MaxLogFileSize = 1;  // every log is full: a writable open would add one
  ASSERT_TRUE(p->Open().ok());
  EXPECT_EQ(p->FileN(), 2);
  // Both series are there: the torn tail does not cost the newest log the complete entry before
  // it.
  EXPECT_EQ(p->SeriesIDSet()->Cardinality(), 2u);
  EXPECT_EQ(p->ActiveLogFile(), nullptr);
  ASSERT_TRUE(p->Close().ok());
  EXPECT_EQ(Snapshot(dir.path()), before);

  // A missing directory is an empty partition, and stays missing.
  auto q = std::make_unique<Partition>(sfile.get(), dir.Join("7"));
  q->readOnly = true;
  ASSERT_TRUE(q->Open().ok());
  EXPECT_EQ(q->FileN(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("7")));
}

TEST_F(PartitionTest, ADirectoryNameThatIsNoNumber) {
  auto q = std::make_unique<Partition>(sfile.get(), dir.Join("x1"));
  Error err = q->Open();
  EXPECT_FALSE(err.ok());
  // The name is rejected before anything is created. The other tests use "3" and "7", which are
  // numbers.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("x1")));
}

}  // namespace
}  // namespace vorn::tsi1
