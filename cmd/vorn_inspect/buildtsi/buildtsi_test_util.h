// Helpers of the buildtsi tests: running the command in-process, an
// independent reader of series segment files, and snapshots of directory
// trees.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/vorn_inspect/buildtsi/buildtsi.h"
#include "pkg/cmdtest/cmdtest.h"

namespace vorn::buildtsi::testing {

struct Ran {
  Error err;
  std::string out;
  std::string log;
};

// Runs a command with the given answer on its standard input, as the user
// `user`, on 4 processors.
inline Ran RunCommand(const std::vector<std::string>& args, const std::string& user = "tester",
                      const std::string& input = "", const std::function<void(Command&)>& setup = nullptr) {
  std::ostringstream out, log;
  std::istringstream in(input);
  Command c = NewCommand();
  c.Stdout = &out;
  c.Stderr = &log;
  c.Stdin = &in;
  c.CurrentUser = [user]() -> std::optional<std::string> { return user; };
  c.Processors = [] { return 4; };
  if (setup) setup(c);
  Ran r;
  r.err = c.Run(args);
  r.out = out.str();
  r.log = log.str();
  return r;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every regular file below root by relative path, with its bytes.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    out[rel] = e.is_regular_file() ? ReadFile(e.path().string()) : "<dir>";
  }
  return out;
}

// Lines of a logfmt log, each as its fields (log_id and ts left out).
inline std::vector<std::map<std::string, std::string>> ParseLogfmt(const std::vector<std::string>& lines) {
  std::vector<std::map<std::string, std::string>> out;
  for (const std::string& line : lines) {
    std::map<std::string, std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
      const size_t eq = line.find('=', i);
      if (eq == std::string::npos) break;
      std::string key = line.substr(i, eq - i);
      std::string value;
      size_t j = eq + 1;
      if (j < line.size() && line[j] == '"') {
        for (++j; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\' && j + 1 < line.size()) ++j;
          value += line[j];
        }
        ++j;
      } else {
        const size_t end = line.find(' ', j);
        value = line.substr(j, end == std::string::npos ? std::string::npos : end - j);
        j = end == std::string::npos ? line.size() : end;
      }
      if (key != "ts" && key != "log_id") fields[key] = value;
      i = j + 1;
    }
    out.push_back(std::move(fields));
  }
  return out;
}

inline std::vector<std::map<std::string, std::string>> ParseLogfmtLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return ParseLogfmt(lines);
}

// One entry of a series segment, read from the bytes alone.
struct SegmentEntry {
  int flag = 0;  // 1 insert, 2 tombstone
  uint64_t id = 0;
  std::string name;                                 // inserts: the measurement name
  std::vector<std::pair<std::string, std::string>> tags;  // inserts: the tags in key order
};

// Reads a segment file: "SSEG", version 1, then entries up to a zero flag or
// the end. Fails the test on anything else.
inline std::vector<SegmentEntry> DecodeSegment(const std::string& path) {
  const std::string b = ReadFile(path);
  std::vector<SegmentEntry> out;
  EXPECT_GE(b.size(), 5u) << path;
  if (b.size() < 5) return out;
  EXPECT_EQ(b.substr(0, 5), std::string("SSEG\x01", 5)) << path;
  size_t pos = 5;
  auto u8 = [&](size_t at) { return uint64_t(static_cast<unsigned char>(b.at(at))); };
  auto varint = [&]() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      uint64_t c = u8(pos++);
      v |= (c & 0x7f) << shift;
      if ((c & 0x80) == 0) return v;
    }
  };
  auto u16 = [&]() {
    uint64_t v = (u8(pos) << 8) | u8(pos + 1);
    pos += 2;
    return size_t(v);
  };
  auto bytes = [&](size_t n) {
    std::string s = b.substr(pos, n);
    EXPECT_EQ(s.size(), n) << path;
    pos += n;
    return s;
  };
  while (pos < b.size() && (b[pos] == 1 || b[pos] == 2)) {
    SegmentEntry e;
    e.flag = b[pos++];
    for (int i = 0; i < 8; ++i) e.id = (e.id << 8) | u8(pos++);
    if (e.flag == 1) {
      const uint64_t size = varint();
      const size_t end = pos + size;
      e.name = bytes(u16());
      for (uint64_t n = varint(), i = 0; i < n; ++i) {
        std::string k = bytes(u16());
        std::string v = bytes(u16());
        e.tags.emplace_back(std::move(k), std::move(v));
      }
      EXPECT_EQ(pos, end) << path;
    }
    out.push_back(std::move(e));
  }
  for (; pos < b.size(); ++pos) EXPECT_EQ(b[pos], 0) << path << " at " << pos;
  return out;
}

// The series key in text form of an insert entry ("cpu,host=a"), for keys
// without characters that need escapes.
inline std::string TextKey(const SegmentEntry& e) {
  std::string s = e.name;
  for (const auto& [k, v] : e.tags) s += "," + k + "=" + v;
  return s;
}

// The killed-run tests check what files a stopped process leaves, the same
// in every build; the sanitizer builds, which make each run many times
// slower, skip them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSkipKilledRuns = true;
#else
inline constexpr bool kSkipKilledRuns = false;
#endif
#define VORN_SKIP_KILLED_RUNS_UNDER_SANITIZERS() \
  if (::vorn::buildtsi::testing::kSkipKilledRuns) GTEST_SKIP() << "killed runs are checked in the normal build"

// Runs the program as cmdtest::Spawn does, kills it with SIGKILL after `delay`
// (unless it ended before), and waits for it.
inline void RunAndKill(const std::string& program, const std::vector<std::string>& args,
                       const std::string& stdinPath, std::chrono::nanoseconds delay) {
  pid_t pid = cmdtest::Spawn(program, args, stdinPath);
  ASSERT_GT(pid, 0);
  const int64_t ns = delay.count();
  timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
  ::nanosleep(&ts, nullptr);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

// Runs the program as cmdtest::Spawn does and kills it with SIGKILL as soon
// as `seen` holds, polling it, unless the program ended before; true when it
// was killed so. For kills that must fall in a given stage of a run, which
// delays measured on another run may miss on a loaded machine.
inline bool RunAndKillWhen(const std::string& program, const std::vector<std::string>& args,
                           const std::string& stdinPath, const std::function<bool()>& seen) {
  pid_t pid = cmdtest::Spawn(program, args, stdinPath);
  EXPECT_GT(pid, 0);
  if (pid <= 0) return false;
  int status = 0;
  for (;;) {
    if (seen()) {
      ::kill(pid, SIGKILL);
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      return true;
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    EXPECT_GE(done, 0);
    if (done != 0) return false;
  }
}

// Replaces dst by a copy of src.
inline void CopyTree(const std::string& src, const std::string& dst) {
  std::filesystem::remove_all(dst);
  std::filesystem::copy(src, dst, std::filesystem::copy_options::recursive);
}

}  // namespace vorn::buildtsi::testing
