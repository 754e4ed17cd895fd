// Helpers of the buildtsi tests: running the command in-process, an
// independent reader of series segment files, and snapshots of directory
// trees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/vorn_inspect/buildtsi/buildtsi.h"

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

}  // namespace vorn::buildtsi::testing
