/*
 * Pins down the MANIFEST's exact bytes, its decoding and validation, and its replacement on disk.
 * The first test sends one manifest through MarshalJSON, Write and ReadManifestFile and compares
 * literal text, so a changed space or key order fails it. The table test runs decoding and then
 * Validate as one step and looks at whichever error comes first. The last test kills a writing
 * child process at varying moments and expects a complete list afterwards.
 */
#include "tsdb/index/tsi1/manifest.h"

#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pkg/file/file.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsi1 {
namespace {

using tsdb::testutil::ReadFile;
using tsdb::testutil::TempDir;
using tsdb::testutil::WriteFile;

// What NewManifest's levels plus one log file must print. Level 0 has neither "m" nor "k" and so
// shrinks to "{}". A change to the default levels has to be repeated here.
constexpr std::string_view kDefault =
    "{\n"
    "  \"levels\": [\n"
    "    {},\n"
    "    {\n      \"m\": 33554432,\n      \"k\": 6\n    },\n"
    "    {\n      \"m\": 33554432,\n      \"k\": 6\n    },\n"
    "    {\n      \"m\": 67108864,\n      \"k\": 6\n    },\n"
    "    {\n      \"m\": 134217728,\n      \"k\": 6\n    },\n"
    "    {\n      \"m\": 268435456,\n      \"k\": 6\n    },\n"
    "    {\n      \"m\": 536870912,\n      \"k\": 6\n    },\n"
    "    {\n      \"m\": 1073741824,\n      \"k\": 6\n    }\n"
    "  ],\n"
    "  \"files\": [\n"
    "    \"L0-00000001.tsl\"\n"
    "  ],\n"
    "  \"version\": 1\n"
    "}\n";

TEST(Manifest, WritesTheExactTextAndReadsItBack) {
  TempDir dir;
  Manifest m = NewManifest(dir.Join("MANIFEST"));
  m.Files = {"L0-00000001.tsl"};
  EXPECT_EQ(m.MarshalJSON(), kDefault);
  auto n = m.Write();
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(ReadFile(dir.Join("MANIFEST")), kDefault);
  EXPECT_EQ(*n, int64_t(kDefault.size()));
  // The rename consumed the temporary file; one still present would mean that the text was copied
  // or never moved.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("MANIFEST.tmp")));

  auto read = ReadManifestFile(dir.Join("MANIFEST"));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->second, int64_t(kDefault.size()));
  EXPECT_EQ(read->first.Levels, DefaultCompactionLevels());
  EXPECT_EQ(read->first.Files, m.Files);
  EXPECT_EQ(read->first.Version, 1);
  EXPECT_EQ(read->first.path, dir.Join("MANIFEST"));
  EXPECT_TRUE(read->first.HasFile("L0-00000001.tsl"));
  // Names match whole: a prefix without the extension is not a hit.
  EXPECT_FALSE(read->first.HasFile("L0-00000001"));
  EXPECT_TRUE(read->first.Validate().ok());

  // Empty lists and a zero version are left out; "m" and "k" each alone.
  Manifest small;
  // The three levels print as "{}", "m" alone and "k" alone. Files is empty and Version 0, so the
  // text ends right after the levels.
  small.Levels = {{0, 0}, {5, 0}, {0, 7}};
  EXPECT_EQ(small.MarshalJSON(),
            "{\n  \"levels\": [\n    {},\n    {\n      \"m\": 5\n    },\n    {\n      \"k\": 7\n    }\n  ]\n}\n");
  EXPECT_EQ(Manifest().MarshalJSON(), "{}\n");
}

TEST(Manifest, DecodingAndValidation) {
  struct Case {
    const char* name;
    std::string json;
    std::string err;  // "" for a valid manifest; else a part of the message
  };
  // Two levels are the fewest Validate accepts, so a case built on this string fails for its own
  // reason and not for its levels.
  const std::string levels = R"("levels": [{}, {"m": 1, "k": 2}])";
  for (const Case& tc : {
           Case{"valid, unknown keys ignored", "{" + levels + R"(, "files": ["L1-00000002.tsi", "x.txt"], "version": 1, "other": [1]})", ""},
           Case{"version 2", "{" + levels + R"(, "version": 2})", "incompatible tsi1 index MANIFEST"},
           Case{"no version", "{" + levels + "}", "incompatible tsi1 index MANIFEST"},
           Case{"one level", R"({"levels": [{}], "version": 1})", "incompatible tsi1 index MANIFEST"},
           Case{"no levels", R"({"version": 1})", "incompatible tsi1 index MANIFEST"},
           Case{"parent", "{" + levels + R"(, "files": ["../x.tsl"], "version": 1})", "file entry \"../x.tsl\""},
           Case{"subdirectory", "{" + levels + R"(, "files": ["a/b.tsi"], "version": 1})", "file entry \"a/b.tsi\""},
           Case{"empty", "{" + levels + R"(, "files": [""], "version": 1})", "file entry \"\""},
           Case{"NUL", "{" + levels + R"(, "files": ["L1-1.tsi\u0000x"], "version": 1})", "file entry \"L1-1.tsi\\u0000x\""},
           Case{"log file without an ID", "{" + levels + R"(, "files": ["active.tsl"], "version": 1})",
                "log file without an ID"},
           Case{"not JSON", "{\"levels\": [", "decode /d/MANIFEST: "},
           Case{"files not strings", "{" + levels + R"(, "files": [3], "version": 1})", "not a string"},
           Case{"negative m", R"({"levels": [{}, {"m": -1}], "version": 1})", "not an unsigned integer"},
           Case{"array", "[]", "not a JSON object"},
       }) {
    SCOPED_TRACE(tc.name);
    auto m = UnmarshalManifest(tc.json, "/d/MANIFEST");
    // Validate runs on a manifest that decoded; otherwise the decoding error is the one examined.
    Error err = m ? m->Validate() : m.error();
    if (tc.err.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(tc.err), std::string::npos) << err.message();
    // The case without an ID expects a different message, so it is picked by name. The std::string
    // makes this a comparison of text, not of pointers.
    if (tc.err.starts_with("file entry") || tc.name == std::string("log file without an ID")) {
      EXPECT_TRUE(err.Is(ErrManifestCorrupt));
      EXPECT_NE(err.message().find("/d/MANIFEST"), std::string::npos) << err.message();
    }
    if (tc.err == "incompatible tsi1 index MANIFEST") {
      EXPECT_TRUE(err.Is(ErrIncompatibleVersion));
      // The whole message is compared, which also proves that the path is put in front exactly
      // once.
      EXPECT_EQ(err.message(), "/d/MANIFEST: incompatible tsi1 index MANIFEST");
    }
  }
}

TEST(Manifest, MissingFilesAndPartitionDirs) {
  TempDir dir;
  auto missing = ReadManifestFile(dir.Join("MANIFEST"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(file::ErrNotExist)) << missing.error().message();
  EXPECT_FALSE(*IsPartitionDir(dir.path()));
  // "{}" would fail Validate, having no levels and version 0, yet the directory counts as a
  // partition: the presence of the file decides, not its content.
  WriteFile(dir.Join("MANIFEST"), "{}");
  EXPECT_TRUE(*IsPartitionDir(dir.path()));
  EXPECT_FALSE(*IsPartitionDir(dir.Join("nothing")));
}

// A writer killed at any moment leaves the old or the new list, never a
// torn file.
TEST(Manifest, AKilledWriterLeavesTheOldOrTheNewList) {
  TempDir dir;
  Manifest a = NewManifest(dir.Join("MANIFEST"));
  a.Files = {"L0-00000001.tsl"};
  Manifest b = a;
  // b ends up with 199 entries against a's one, so the two texts differ greatly in length and a
  // mixture of them would match neither list.
  for (int i = 2; i < 200; ++i) b.Files.push_back(FormatIndexFileName(i, 1));
  // Written before the first fork, so a child killed before it finishes any write still leaves a
  // readable MANIFEST.
  ASSERT_TRUE(a.Write().has_value());
  // The delay before the kill grows from 200 microseconds in round 0 to 3050 in round 19, which
  // spreads the kills over different points of a write.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so it cannot run on into the parent's checks. It starts
      // with b and then alternates.
      for (int i = 0;; ++i) (void)(i % 2 ? a : b).Write();
    }
    ::usleep(useconds_t(200 + 150 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaping the child first ensures that no writer is still active when the file is read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto read = ReadManifestFile(dir.Join("MANIFEST"));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_TRUE(read->first.Files == a.Files || read->first.Files == b.Files);
    EXPECT_TRUE(read->first.Validate().ok());
  }
}

}  // namespace
}  // namespace vorn::tsi1
