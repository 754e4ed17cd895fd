// The engine killed in the middle of its work loses no acknowledged write:
// a writer program (tsm1_crash_writer) is SIGKILLed while the file of a
// snapshot, or of a compaction, is written but not yet installed, and after
// a number of batches; after each kill the shard is opened here and every
// batch the writer acknowledged must read back.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_test_util.h"
#include "tsdb/engine/tsm1/key_cursor.h"
#include "tsdb/index_set_test_util.h"

extern char** environ;

namespace vorn::tsm1 {
namespace {

namespace fs = std::filesystem;

// The writer program, running until Kill; its acknowledged batches are
// read from its output as they come. Given a kind of file and n, it holds
// when it is about to install the n-th file of that kind of its run.
class Writer {
 public:
  Writer(const std::string& dir, const std::string& walDir, int64_t first, int holdKind, int holdNth) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> args = {CRASH_WRITER, dir, walDir, std::to_string(first)};
    if (holdKind != 0) {
      args.push_back(std::to_string(holdKind));
      args.push_back(std::to_string(holdNth));
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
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
          if (partial.compare(0, nl, "held") == 0) {
            std::lock_guard<std::mutex> lock(mu_);
            held_ = true;
            cv_.notify_all();
          } else {
            last_.store(std::stoll(partial.substr(0, nl)));
            std::lock_guard<std::mutex> lock(mu_);
            ++acked_;
            cv_.notify_all();
          }
          partial.erase(0, nl + 1);
        }
      }
      ::close(fd);  // a line cut by the kill was never acknowledged
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Writer() { Kill(); }

  // The last acknowledged batch (-1 for none).
  int64_t Last() const { return last_.load(); }

  // Waits until the writer holds, and says whether it does; false when it
  // ended or did not hold within the time that guards against a hang.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(5), [&] { return held_ || ended_; });
    return held_;
  }
  // Waits until n batches were acknowledged, the writer ended or the time
  // that guards against a hang passed.
  void WaitAcked(int64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(5), [&] { return acked_ >= n || ended_; });
  }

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
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t acked_ = 0;
  bool held_ = false;
  bool ended_ = false;
};

// Whether the directory holds a temporary TSM file of the kind
// (CrashFileKind).
bool HoldsTmp(const std::string& dir, int kind) {
  bool found = false;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (dirent* ent = ::readdir(d)) found = found || CrashFileKind(ent->d_name) == kind;
  ::closedir(d);
  return found;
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
  // Rounds that kill the writer while it holds the first, second or third
  // snapshot or compaction of its run, its file written in full under its
  // temporary name, and rounds that kill it after a number of batches.
  for (int round = 0; round < 9; round++) {
    SCOPED_TRACE(round);
    const int hold = round % 3;  // 1 snapshot, 2 compaction, 0 none
    Writer w(dir, walDir, upTo + 1, hold, round / 3 + 1);
    if (hold == 0) {
      w.WaitAcked(20 + 15 * round);
    } else {
      ASSERT_TRUE(w.WaitHeld());
      EXPECT_TRUE(HoldsTmp(dir, hold));
    }
    w.Kill();
    if (w.Last() >= 0) upTo = w.Last();
    CheckShard(root, dir, walDir, upTo);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(upTo, 0);
}

}  // namespace
}  // namespace vorn::tsm1
