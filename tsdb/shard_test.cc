/*
 * Checks a set of measurement fields that is saved to one index file, and the error that reports a
 * partly dropped write. The round-trip tests create fields, save, compare the raw bytes or the
 * directory listing, then load a second set from the same path. Others write the file or its
 * temporary neighbours by hand, to reach content that a plain save would not leave. Saves of one
 * set are numbered from 1, and several tests count them to know which temporary name comes next or
 * which save to hold up.
 */
#include "tsdb/shard.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/errors.h"
#include "tsdb/internal/field_set.pb.h"
#include "tsdb/series_test_util.h"

namespace vorn::tsdb {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;
using vornql::DataType;
namespace fs = std::filesystem;

// Pushing one char at a time keeps a leading 0x00, where building from a C string would stop.
// Taking ints lets a list mix hex values and character literals.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::string FieldsPath(const TempDir& dir) { return dir.path() + "/fields.idx"; }

// The file names in dir, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so whole lists can be compared only after this sort.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs protoc's own decoder over the message after the magic.
std::string ProtocDecode(const TempDir& dir, const std::string& file) {
  std::string body = dir.path() + "/body";
  // Skips the four magic bytes, which are not part of the message; substr throws if the file is
  // shorter than that. The body file stays in the test's directory and so appears in later
  // listings.
  WriteFile(body, file.substr(4));
  // Error output is merged into standard output, so a complaint from the decoder ends up in the
  // text shown on failure.
  std::string cmd = std::string(VORN_PROTOC) + " --decode=tsdb.MeasurementFieldSet -I " VORN_SOURCE_DIR
                    " tsdb/internal/field_set.proto < " + body + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) return "cannot run " + cmd;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The exit status is known only once the command ends, which pclose waits for.
  EXPECT_EQ(pclose(p), 0) << out;
  return out;
}

TEST(FieldSetFile, SavesTheDocumentedBytes) {
  TempDir dir;
  auto [fs, err] = NewMeasurementFieldSet(FieldsPath(dir));
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(fs->CreateFieldsIfNotExists("cpu")->CreateFieldIfNotExists("value", DataType::Float));
  ASSERT_FALSE(fs->Save());

  std::string file = ReadFile(FieldsPath(dir));
  // After the four magic bytes, 0x0A 0x10 opens a measurement of 16 bytes: 5 for the name "cpu"
  // with its tag and length, then 2 + 9 for the field. Those 9 are 7 for "value" with its tag and
  // length and 2 for the type, 0x10 0x01.
  EXPECT_EQ(file, Bytes({0x00, 0x06, 0x01, 0x03, 0x0A, 0x10, 0x0A, 0x03, 0x63, 0x70, 0x75, 0x12, 0x09, 0x0A, 0x05,
                         0x76, 0x61, 0x6C, 0x75, 0x65, 0x10, 0x01}));
  EXPECT_EQ(ProtocDecode(dir, file),
            "Measurements {\n"
            "  Name: \"cpu\"\n"
            "  Fields {\n"
            "    Name: \"value\"\n"
            "    Type: 1\n"
            "  }\n"
            "}\n");
  // Nothing but the file is left in the directory.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"body", "fields.idx"}));

  // A second set read from disk shows what the file holds, not what the first set still has in
  // memory.
  auto [again, lerr] = NewMeasurementFieldSet(FieldsPath(dir));
  ASSERT_FALSE(lerr) << lerr.message();
  auto f = again->Fields("cpu")->Field("value");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Type, DataType::Float);
  EXPECT_EQ(f->ID, 0);  // IDs are not stored
}

TEST(FieldSetFile, TypeZeroIsNotWrittenAndLoadsAsZero) {
  TempDir dir;
  auto [fs, err] = NewMeasurementFieldSet(FieldsPath(dir));
  ASSERT_FALSE(fs->CreateFieldsIfNotExists("m")->CreateFieldIfNotExists("f", DataType::Unknown));
  ASSERT_FALSE(fs->Save());
  // The field entry is 3 bytes long, just its name: no 0x10 tag follows, since a zero scalar is
  // left out of the encoding. The measurement is therefore 3 + 2 + 3 = 8 bytes.
  EXPECT_EQ(ReadFile(FieldsPath(dir)),
            Bytes({0x00, 0x06, 0x01, 0x03, 0x0A, 0x08, 0x0A, 0x01, 'm', 0x12, 0x03, 0x0A, 0x01, 'f'}));

  auto [again, lerr] = NewMeasurementFieldSet(FieldsPath(dir));
  ASSERT_FALSE(lerr) << lerr.message();
  auto f = again->Fields("m")->Field("f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Type, DataType::Unknown);
}

TEST(FieldSetFile, LoadFailuresLeaveTheSetEmpty) {
  const std::string magic = Bytes({0x00, 0x06, 0x01, 0x03});
  struct Case {
    const char* name;
    std::string content;
    // An empty Error here means that the case has no sentinel and only the text is checked.
    Error sentinel;        // compared by identity, or through a wrapper
    std::string message;  // the whole text
  };
  TempDir dir;
  const std::string path = FieldsPath(dir);
  // The first two cases differ from the magic in the last byte and in length; an empty file is
  // reported as end of file instead of an unknown format. The bad message announces 5 bytes but
  // only one follows.
  const Case cases[] = {
      {"other magic", Bytes({0x00, 0x06, 0x01, 0x04, 0x0A, 0x00}), ErrUnknownFieldsFormat, "unknown field index format"},
      {"short magic", Bytes({0x00, 0x06, 0x01}), ErrUnknownFieldsFormat, "unknown field index format"},
      {"empty file", "", ErrEOF, "read " + path + ": EOF"},
      {"bad message", magic + Bytes({0x0A, 0x05, 0x0A}), Error(),
       "decode " + path + ": the field set after offset 4 is not a valid encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.content);
    auto [fs, err] = NewMeasurementFieldSet(path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    if (c.sentinel) {
      EXPECT_TRUE(err.Is(c.sentinel));
    }
    // A wrong magic must give the sentinel itself, with no path added. The end-of-file case is
    // wrapped with the path, so it is matched through Is alone.
    if (c.sentinel == ErrUnknownFieldsFormat) {
      EXPECT_TRUE(err == ErrUnknownFieldsFormat);
    }
    // The set is usable even after a failed load: the pointer is not null and the set holds
    // nothing.
    EXPECT_TRUE(fs->IsEmpty());
  }
}

TEST(FieldSetFile, MissingFileIsAnEmptySet) {
  TempDir dir;
  auto [fs, err] = NewMeasurementFieldSet(FieldsPath(dir));
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(fs->IsEmpty());
  // With no measurements the size still depends on the length of the path.
  EXPECT_EQ(fs->Bytes(), 24 + int(FieldsPath(dir).size()) + 24);
}

// The message is built directly because a set holds one entry per name, so saving one could not
// give these duplicates.
TEST(FieldSetFile, LaterDuplicatesReplaceEarlierOnes) {
  ::tsdb::MeasurementFieldSet pb;
  auto add = [&pb](const char* m, std::vector<std::pair<const char*, int>> fields) {
    auto* mm = pb.add_measurements();
    mm->set_name(m);
    for (auto [name, type] : fields) {
      auto* f = mm->add_fields();
      f->set_name(name);
      f->set_type(type);
    }
  };
  add("cpu", {{"a", 1}});
  add("mem", {{"x", 2}, {"x", 3}});
  add("cpu", {{"b", 4}});
  TempDir dir;
  WriteFile(FieldsPath(dir), Bytes({0x00, 0x06, 0x01, 0x03}) + pb.SerializeAsString());

  auto [fs, err] = NewMeasurementFieldSet(FieldsPath(dir));
  ASSERT_FALSE(err) << err.message();
  // The second "cpu" replaces the first whole: "a" is gone, not merged with "b". Within "mem" the
  // second "x" wins in the same way, with type 3.
  EXPECT_EQ(fs->Fields("cpu")->FieldKeys(), std::vector<std::string>{"b"});
  EXPECT_EQ(fs->Fields("mem")->FieldN(), 1);
  EXPECT_EQ(fs->Fields("mem")->Field("x")->Type, DataType::String);
}

TEST(FieldSetFile, SavingAnEmptySetRemovesTheFile) {
  TempDir dir;
  auto [fs, err] = NewMeasurementFieldSet(FieldsPath(dir));
  // Saving an empty set when there is no file must succeed, not fail on the removal.
  EXPECT_FALSE(fs->Save()) << "no file to remove";
  fs->CreateFieldsIfNotExists("cpu");
  ASSERT_FALSE(fs->Save());
  // Only namespaces and types are considered for a name before "::", so fs:: still means the
  // filesystem library although a local variable fs is in scope.
  ASSERT_TRUE(fs::exists(FieldsPath(dir)));
  fs->Delete("cpu");
  ASSERT_FALSE(fs->Save());
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(FieldSetFile, DeleteWithLockKeepsTheEntryWhenTheCallbackFails) {
  TempDir dir;
  auto [fs, err] = NewMeasurementFieldSet(FieldsPath(dir));
  fs->CreateFieldsIfNotExists("cpu");
  Error boom = NewError("boom");
  // The callback's error comes back unchanged, and the entry goes only if the callback succeeds.
  EXPECT_EQ(fs->DeleteWithLock("cpu", [&] { return boom; }), boom);
  EXPECT_NE(fs->Fields("cpu"), nullptr);
  EXPECT_FALSE(fs->DeleteWithLock("cpu", [] { return Error(); }));
  EXPECT_EQ(fs->Fields("cpu"), nullptr);
}

// Two saves overlap: version 5 has written its temporary file but waits
// while version 6 is put in place; 5 must then leave 6's file alone.
TEST(FieldSetFile, OverlappingSavesKeepTheNewest) {
  TempDir dir;
  auto [created, err] = NewMeasurementFieldSet(FieldsPath(dir));
  auto& fs = created;  // a plain reference: the threads below capture it
  auto cpu = fs->CreateFieldsIfNotExists("cpu");
  ASSERT_FALSE(cpu->CreateFieldIfNotExists("a", DataType::Float));
  // These use up versions 1 to 4, so the save started in the thread below is number 5.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(fs->Save());

  std::mutex mu;
  std::condition_variable cv;
  bool fiveWritten = false, sixDone = false;
  // The hook runs for version 6 as well and must return at once there. If it waited too, the main
  // thread would never reach the line that sets sixDone.
  fs->SetSaveHook([&](uint64_t version) {
    if (version != 5) return;
    std::unique_lock lock(mu);
    fiveWritten = true;
    cv.notify_all();
    cv.wait(lock, [&] { return sixDone; });
  });
  Error fiveErr;
  std::thread five([&] { fiveErr = fs->Save(); });
  {
    // Without this wait the main thread's save could take number 5 and block in the hook, or "b"
    // could already be in the older save.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return fiveWritten; });
  }
  ASSERT_FALSE(cpu->CreateFieldIfNotExists("b", DataType::Integer));
  Error sixErr = fs->Save();
  // Read before version 5 is released, so that it holds exactly what version 6 wrote.
  std::string six = ReadFile(FieldsPath(dir));
  {
    // The flag changes under the mutex; otherwise the notification could fall between the waiter's
    // check and its sleep and be lost.
    std::lock_guard lock(mu);
    sixDone = true;
  }
  cv.notify_all();
  // The thread writes fiveErr, so it may be read only after the join.
  five.join();
  ASSERT_FALSE(sixErr) << sixErr.message();
  ASSERT_FALSE(fiveErr) << fiveErr.message();

  // Version 5 knows only "a". Had it renamed its file into place late, "b" would be lost.
  EXPECT_EQ(ReadFile(FieldsPath(dir)), six);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"fields.idx"});
  auto [again, lerr] = NewMeasurementFieldSet(FieldsPath(dir));
  EXPECT_EQ(again->Fields("cpu")->FieldKeys(), (std::vector<std::string>{"a", "b"}));
}

// A crash during a save leaves its temporary file; versions start again at
// 1 in the next process, whose first save must not trip over it.
TEST(FieldSetFile, LoadRemovesLeftoversOfInterruptedSaves) {
  TempDir dir;
  const std::string path = FieldsPath(dir);
  // Only the names with digits between "fields.idx." and ".tmp" count as leftovers, here 1 and 17.
  // A letter, an empty middle, a longer ending or another base name must be left alone.
  for (const char* name : {"fields.idx.1.tmp", "fields.idx.17.tmp", "fields.idx.x.tmp", "fields.idx..tmp",
                           "fields.idx.1.tmp.keep", "other.1.tmp"}) {
    WriteFile(dir.path() + "/" + name, "left over");
  }
  // A directory whose name fits the pattern stays, and must not make the load fail.
  ASSERT_EQ(::mkdir((dir.path() + "/fields.idx.2.tmp").c_str(), 0755), 0);

  auto [fs, err] = NewMeasurementFieldSet(path);
  ASSERT_FALSE(err) << err.message();
  fs->CreateFieldsIfNotExists("cpu");
  // This save is version 1 and needs the name fields.idx.1.tmp, which is free only because the
  // load removed the old file.
  EXPECT_FALSE(fs->Save());
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"fields.idx", "fields.idx..tmp", "fields.idx.1.tmp.keep",
                                                          "fields.idx.2.tmp", "fields.idx.x.tmp", "other.1.tmp"}));
}

TEST(FieldSetFile, FailedSaveKeepsThePreviousFile) {
  TempDir dir;
  auto [fs, err] = NewMeasurementFieldSet(FieldsPath(dir));
  fs->CreateFieldsIfNotExists("cpu");
  ASSERT_FALSE(fs->Save());
  std::string before = ReadFile(FieldsPath(dir));

  // The next save's temporary name is taken: exclusive creation fails.
  WriteFile(FieldsPath(dir) + ".2.tmp", "someone else's");
  fs->CreateFieldsIfNotExists("mem");
  Error e = fs->Save();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "open " + FieldsPath(dir) + ".2.tmp: file exists");
  EXPECT_EQ(ReadFile(FieldsPath(dir)), before);
  // A save that could not create its temporary file must not delete the one it found there.
  EXPECT_EQ(ReadFile(FieldsPath(dir) + ".2.tmp"), "someone else's");

  // Renaming over a directory fails: the written temporary file goes.
  fs::remove(FieldsPath(dir));
  // Frees the name so that the save gets past creating its file and fails at the rename, whichever
  // number it takes.
  fs::remove(FieldsPath(dir) + ".2.tmp");
  // The directory is given a child because a rename cannot replace a directory that is not empty.
  fs::create_directories(FieldsPath(dir) + "/x");
  ASSERT_TRUE(fs->Save());
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"fields.idx"});
}

TEST(MeasurementFields, CreatesEachFieldOnceWithItsFirstType) {
  MeasurementFields mf;
  ASSERT_FALSE(mf.CreateFieldIfNotExists("x", DataType::Integer));
  // The refused call must change nothing: "x" keeps its type, and "a" below still gets ID 2, the
  // next after 1.
  EXPECT_EQ(mf.CreateFieldIfNotExists("x", DataType::Float), ErrFieldTypeConflict);
  EXPECT_FALSE(mf.CreateFieldIfNotExists("x", DataType::Integer));
  ASSERT_FALSE(mf.CreateFieldIfNotExists("a", DataType::String));

  EXPECT_EQ(mf.FieldN(), 2);
  EXPECT_EQ(mf.Field("x")->Type, DataType::Integer);
  EXPECT_EQ(mf.Field("x")->ID, 1);
  EXPECT_EQ(mf.FieldBytes("a")->ID, 2);
  EXPECT_EQ(mf.Field("nope"), nullptr);
  EXPECT_TRUE(mf.HasField("a"));
  EXPECT_FALSE(mf.HasField("b"));
  EXPECT_EQ(mf.FieldKeys(), (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(mf.FieldSet(), (std::unordered_map<std::string, DataType>{{"a", DataType::String},
                                                                       {"x", DataType::Integer}}));
  int calls = 0;
  // The callback returns false on its first call, since 1 < 1 does not hold, and that ends the
  // loop although a second field exists.
  mf.ForEachField([&](const std::string&, DataType) { return ++calls < 1; });
  EXPECT_EQ(calls, 1);
  // Two terms for four create calls: the repeated and the refused call add no size.
  EXPECT_EQ(mf.bytes(), 32 + (1 + 1 + 56) + (1 + 1 + 56));
}

TEST(MeasurementFields, FieldOutlivesLaterAdditions) {
  MeasurementFields mf;
  ASSERT_FALSE(mf.CreateFieldIfNotExists("x", DataType::Boolean));
  // This handle must stay good while 100 more fields go in, so growth may not move or free the
  // field behind it.
  auto x = mf.Field("x");
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(mf.CreateFieldIfNotExists("f" + std::to_string(i), DataType::Float));
  EXPECT_EQ(x->Name, "x");
  EXPECT_EQ(x->Type, DataType::Boolean);
}

// Readers look fields up while writers add them and the set is saved;
// every reader sees each field with its one type, or not at all.
TEST(MeasurementFields, ConcurrentReadersWritersAndSaves) {
  TempDir dir;
  auto [created, err] = NewMeasurementFieldSet(FieldsPath(dir));
  auto& fs = created;  // a plain reference: the threads below capture it
  constexpr int kFields = 200;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        auto mf = fs->Fields("cpu");
        // Readers may start before a writer has created the measurement.
        if (!mf) continue;
        for (int i = 0; i < kFields; i += 7) {
          auto f = mf->Field("f" + std::to_string(i));
          if (f && f->Type != DataType::Integer) wrong++;
        }
        // Both writers create the same 200 names, so a higher count would mean that a field was
        // added twice.
        if (mf->FieldN() > kFields) wrong++;
      }
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kFields; ++i) {
        // The slower writer finds each field present with the same type, which is not a conflict,
        // so any error counts as wrong.
        if (fs->CreateFieldsIfNotExists("cpu")->CreateFieldIfNotExists("f" + std::to_string(i), DataType::Integer)) {
          wrong++;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      if (fs->Save()) wrong++;
    }
  });
  // Threads 0 to 2 are the readers, which loop until done is set; joining them first would hang.
  // The writers and the saver end by themselves.
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  done = true;
  for (size_t i = 0; i < 3; ++i) threads[i].join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(fs->Fields("cpu")->FieldN(), kFields);
  // The five saves may all have run before the last field was added, so one more is needed before
  // the reload is compared.
  ASSERT_FALSE(fs->Save());
  auto [again, lerr] = NewMeasurementFieldSet(FieldsPath(dir));
  EXPECT_EQ(again->Fields("cpu")->FieldN(), kFields);
}

TEST(PartialWriteError, TextHasReasonAndCountButNoKeys) {
  PartialWriteError e{"max-values-per-tag limit exceeded", 2, {"cpu,host=a", "cpu,host=b"}};
  EXPECT_EQ(e.Error(), "partial write: max-values-per-tag limit exceeded dropped=2");
}

TEST(PartialWriteError, CarriedByAnErrorThroughWrappers) {
  vorn::Error err = NewPartialWriteError({"max-values-per-tag limit exceeded", 2, {"cpu,host=a", "cpu,host=b"}});
  EXPECT_EQ(err.message(), "partial write: max-values-per-tag limit exceeded dropped=2");
  // As must find the payload beneath the added "shard 1" text, with its keys intact.
  const PartialWriteError* pwe = Wrapf(err, "shard 1").As<PartialWriteError>();
  ASSERT_NE(pwe, nullptr);
  EXPECT_EQ(pwe->Dropped, 2);
  EXPECT_EQ(pwe->DroppedKeys, (std::vector<std::string>{"cpu,host=a", "cpu,host=b"}));
  EXPECT_EQ(NewError("other").As<PartialWriteError>(), nullptr);
}

}  // namespace
}  // namespace vorn::tsdb
