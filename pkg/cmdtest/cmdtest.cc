/*
 * Runs programs as child processes and collects what they print. Run forks, points the child's
 * standard streams at files or pipes, drains the pipes under an optional deadline, then reaps the
 * child and turns its end into one status number. Spawn only starts a child with its output
 * discarded and returns the pid, or -1, leaving the wait to the caller. Both take the program as a
 * path, without searching PATH.
 */
#include "pkg/cmdtest/cmdtest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace vorn::cmdtest {

namespace {

// Closes the descriptors it holds on every way out.
class Pipe {
 public:
  Pipe() = default;
  // A copy would close the same descriptors a second time.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  // O_CLOEXEC drops the child's pipe ends at execve; the duplicates that dup2 puts on 1 and 2 do
  // not carry the flag and stay open.
  bool Open() { return pipe2(fds_, O_CLOEXEC) == 0; }
  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }
  void CloseRead() { CloseFd(&fds_[0]); }
  void CloseWrite() { CloseFd(&fds_[1]); }

 private:
  static void CloseFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  int fds_[2] = {-1, -1};
};

}  // namespace

Result<Output> Run(const std::string& program, const std::vector<std::string>& args, const Options& opts) {
  // Everything the child needs is built before fork: after it, the child
  // only calls functions that are safe there.
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_s, which must not change or grow from here on.
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; e++) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : opts.env) {
      // The "=" is part of the comparison: the key "HOME" replaces "HOME=/x" but leaves
      // "HOMEDIR=/x" alone.
      if (entry.compare(0, k.size() + 1, k + "=") == 0) replaced = true;
    }
    if (!replaced) env_s.push_back(std::move(entry));
  }
  for (const auto& [k, v] : opts.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe out_pipe, err_pipe;
  if (!out_pipe.Open() || !err_pipe.Open()) return Failf("pipe: {}", std::strerror(errno));

  pid_t pid = fork();
  if (pid < 0) return Failf("fork: {}", std::strerror(errno));
  if (pid == 0) {
    int null_fd = open(opts.stdin_path.empty() ? "/dev/null" : opts.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    int out_fd = opts.stdout_path.empty()
                     ? out_pipe.write_fd()
                     : open(opts.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (null_fd < 0 || out_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_pipe.write_fd(), 2) < 0) {
      // _exit skips the exit handlers and stdio buffers inherited from the parent, whose pending
      // output would otherwise appear twice.
      _exit(127);
    }
    // Comes after the opens, so relative stdin and stdout paths start from the caller's directory,
    // while a relative program path starts from opts.dir.
    if (!opts.dir.empty() && chdir(opts.dir.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, its reads would never see the end of the stream.
  out_pipe.CloseWrite();
  err_pipe.CloseWrite();

  // Read both streams as they come, so neither pipe fills up and blocks the
  // child.
  Output result;
  struct pollfd fds[2] = {{out_pipe.read_fd(), POLLIN, 0}, {err_pipe.read_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeout_ms);
  while (open_fds > 0) {
    int wait_ms = -1;
    // A timeout of 0 or less means no limit. Once the child was killed the wait is unlimited too,
    // so the kill happens once.
    if (opts.timeout_ms > 0 && !result.timed_out) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // poll takes a negative wait as endless, so a deadline already passed has to become 0.
      wait_ms = int(std::max<int64_t>(0, left.count()));
    }
    const int ready = poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      // The deadline passed: end the child, then read what it left.
      kill(pid, SIGKILL);
      result.timed_out = true;
      continue;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores entries with a negative descriptor; the Pipe still owns the real one and
        // closes it.
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Failf("waitpid: {}", std::strerror(errno));
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // A child ended by SIGKILL, signal 9, gives 137.
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

int Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& stdinPath) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order added, before the program starts, each opening its
  // file directly on descriptor 0, 1 or 2.
  posix_spawn_file_actions_addopen(&actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns the error number itself; the caller sees only -1.
  if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace vorn::cmdtest
