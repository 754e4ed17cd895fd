// The engine killed in the middle of its work loses no acknowledged write:
// a writer program (tsm1_crash_writer) is SIGKILLed while a snapshot writes,
// while a compaction writes, and at other moments; after each kill the shard
// is opened here and every batch the writer acknowledged must read back.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_test_util.h"
#include "tsdb/engine/tsm1/key_cursor.h"
#include "tsdb/index_set_test_util.h"

extern char** environ;

namespace vorn::tsm1 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The writer program, running until Kill; its acknowledged batches are
// read from its output as they come.
class Writer {
 public:
  Writer(const std::string& dir, const std::string& walDir, int64_t first) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string firstText = std::to_string(first);
    std::string prog = CRASH_WRITER;
    char* argv[] = {prog.data(), const_cast<char*>(dir.c_str()), const_cast<char*>(walDir.c_str()),
                    const_cast<char*>(firstText.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string partial;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        partial.append(buf, size_t(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
          last_.store(std::stoll(partial.substr(0, nl)));
          acked_.fetch_add(1);
          partial.erase(0, nl + 1);
        }
      }
      ::close(fd);  // a line cut by the kill was never acknowledged
    });
  }
  ~Writer() { Kill(); }

  // The last acknowledged batch (-1 for none) and how many were.
  int64_t Last() const { return last_.load(); }
  int64_t Acked() const { return acked_.load(); }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    reader_.join();
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::atomic<int64_t> last_{-1};
  std::atomic<int64_t> acked_{0};
};

// What temporary TSM file the directory holds now: 0 none, 1 a snapshot's
// (sequence 1), 2 a compaction's (a higher sequence).
int TmpKind(const std::string& dir) {
  int kind = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name.size() < 8 || name.compare(name.size() - 8, 8, ".tsm.tmp") != 0) continue;
    const size_t dash = name.find('-');
    if (dash == std::string::npos) continue;
    const long seq = std::strtol(name.c_str() + dash + 1, nullptr, 10);
    kind = std::max(kind, seq == 1 ? 1 : 2);
  }
  ::closedir(d);
  return kind;
}

// Opens the shard, checks that batches [0, upTo] read back through key
// cursors and the cache and that no temporary file is left, closes it.
void CheckShard(const std::string& root, const std::string& dir, const std::string& walDir, int64_t upTo) {
  auto index = std::make_shared<tsdb::testutil::FakeIndex>("db", true);
  auto e = NewEngine(1, index, dir, walDir, nullptr, TestOptions());
  e->WithClock(std::make_shared<FakeClock>());
  e->SetEnabled(false);
  ASSERT_FALSE(e->Open());
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }
  for (int j = 0; j < kCrashSeries; j++) {
    const std::string key = CrashKey(j);
    std::map<int64_t, int64_t> got;
    auto cur = e->FileStore->KeyCursor(context::Context::Background(), key, std::numeric_limits<int64_t>::min(), true);
    IntegerValues buf;
    for (;;) {
      auto run = cur->ReadIntegerBlock(&buf);
      ASSERT_TRUE(run.has_value()) << run.error().message();
      if (run->empty()) break;
      for (const IntegerValue& v : *run) got[v.UnixNano()] = v.value;
      buf = std::move(*run);
      cur->Next();
    }
    cur->Close();
    for (const Value& v : e->Cache->Values(key)) got[v.UnixNano()] = v.As<IntegerValue>()->value;
    for (int64_t b = 0; b <= upTo; b++) {
      auto it = got.find(b);
      ASSERT_NE(it, got.end()) << key << " lost batch " << b;
      EXPECT_EQ(it->second, CrashValue(b, j));
    }
  }
  ASSERT_FALSE(e->Close());

  EXPECT_THAT(CheckTSMFiles(root).problems, testing::IsEmpty());
}

TEST(EngineCrash, AcknowledgedWritesSurviveKills) {
  TempDir tmp;
  const std::string root = tmp.path();
  const std::string dir = root + "/data/db/rp/1";
  const std::string walDir = root + "/wal/db/rp/1";

  int64_t upTo = -1;  // every batch up to this one was acknowledged
  bool killedInSnapshot = false, killedInCompaction = false;
  // Rounds that wait for a snapshot or a compaction to be writing, and
  // rounds that kill after some batches, until both were hit.
  for (int round = 0; round < 12 && !(killedInSnapshot && killedInCompaction && round >= 6); round++) {
    Writer w(dir, walDir, upTo + 1);
    const int want = round % 3;  // 1 snapshot, 2 compaction, 0 after a number of batches
    const auto deadline = std::chrono::steady_clock::now() + 4s;
    int seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (want == 0) {
        if (w.Acked() >= 20 + 15 * round) break;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const int kind = TmpKind(dir);
      if (kind == want && w.Acked() > 0) {
        seen = kind;
        break;
      }
    }
    w.Kill();
    if (seen == 1) killedInSnapshot = true;
    if (seen == 2) killedInCompaction = true;
    if (w.Last() >= 0) upTo = w.Last();
    CheckShard(root, dir, walDir, upTo);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(killedInSnapshot);
  EXPECT_TRUE(killedInCompaction);
  EXPECT_GT(upTo, 0);
}

}  // namespace
}  // namespace vorn::tsm1
