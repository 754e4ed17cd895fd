// Helpers of the series-file tests: temporary directories, a lowered
// file-size limit, whole-file reads and writes, a snapshot of a directory
// tree to show that a reader changed nothing, a log output that keeps what
// was logged, and a decoder of segment files written from the format's
// layout alone.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <xxhash.h>

#include "logger/logger.h"
#include "pkg/testutil/temp_dir.h"

namespace vorn::tsdb::testutil {

using TempDir = ::vorn::testutil::TempDir;

// Lowers the file-size limit, so that writes beyond it fail with EFBIG, and
// ignores SIGXFSZ; both are restored on every way out.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &old_);
    prev_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    r.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, prev_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*prev_)(int) = nullptr;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  std::string s(size_t(in.tellg()), '\0');
  in.seekg(0);
  in.read(s.data(), std::streamsize(s.size()));
  return s;
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
}

// Every entry below root by relative path: "dir/" for a directory, else the
// file's size and the XXH64 of its bytes.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> m;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root).string();
    if (e.is_directory()) {
      m[rel + "/"] = "";
      continue;
    }
    const std::string b = ReadFile(e.path().string());
    m[rel] = std::to_string(b.size()) + " " + std::to_string(XXH64(b.data(), b.size(), 0));
  }
  return m;
}

inline std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Bytes from hexadecimal digits; blanks between them are skipped.
inline std::string Unhex(std::string_view hex) {
  std::string digits, out;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(char(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Keeps every logged entry.
class CaptureOutput : public logger::Output {
 public:
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string t = Text();
    size_t start = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\n') {
        lines.push_back(t.substr(start, i - start));
        start = i + 1;
      }
    }
    return lines;
  }

 protected:
  void Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += data;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

using LogfmtEntry = std::map<std::string, std::string>;

// The keys and values of one logfmt line; quoted values unescaped.
inline LogfmtEntry ParseLogfmt(std::string_view line) {
  LogfmtEntry e;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(line.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;
          value.push_back(line[i] == 'n' ? '\n' : line[i] == 't' ? '\t' : line[i]);
        } else {
          value.push_back(line[i]);
        }
      }
      ++i;
    } else {
      const size_t end = std::min(line.find(' ', i), line.size());
      value = std::string(line.substr(i, end - i));
      i = end;
    }
    e[key] = value;
  }
  return e;
}

// One entry of a segment, decoded by LayoutDecoder.
struct DecodedEntry {
  int flag;
  uint64_t id;
  uint64_t pos;
  std::string name;                                         // inserts only
  std::vector<std::pair<std::string, std::string>> tags;   // inserts only
  bool operator==(const DecodedEntry&) const = default;
  friend void PrintTo(const DecodedEntry& e, std::ostream* os) {
    *os << "{flag " << e.flag << " id " << e.id << " pos " << e.pos << " " << e.name;
    for (const auto& t : e.tags) *os << "," << t.first << "=" << t.second;
    *os << "}";
  }
};

// Decodes a segment file from its layout: "SSEG", version 1, then entries of
// flag (1 insert, 2 tombstone, else the end), 8-byte big-endian ID and, for
// inserts, a key of varint size, 2-byte name length, name, varint tag count,
// and per tag 2-byte lengths with key and value. Sets *ok to false when the
// bytes break that layout.
inline std::vector<DecodedEntry> LayoutDecoder(std::string_view b, bool* ok) {
  *ok = false;
  std::vector<DecodedEntry> out;
  if (b.size() < 5 || b.substr(0, 4) != "SSEG" || b[4] != 1) return out;
  size_t p = 5;
  auto u8 = [&](size_t i) { return uint64_t(static_cast<unsigned char>(b[i])); };
  auto varint = [&](uint64_t* v) {
    *v = 0;
    for (int shift = 0; p < b.size() && shift < 64; shift += 7) {
      uint64_t c = u8(p++);
      *v |= (c & 0x7f) << shift;
      if (c < 0x80) return true;
    }
    return false;
  };
  auto u16 = [&](uint64_t* v) {
    if (p + 2 > b.size()) return false;
    *v = (u8(p) << 8) | u8(p + 1);
    p += 2;
    return true;
  };
  auto bytes = [&](uint64_t n, std::string* s) {
    if (p + n > b.size()) return false;
    *s = std::string(b.substr(p, n));
    p += n;
    return true;
  };
  while (p < b.size()) {
    DecodedEntry e{};
    e.pos = p;
    e.flag = int(u8(p));
    if (e.flag != 1 && e.flag != 2) break;
    if (p + 9 > b.size()) return out;
    for (size_t i = 1; i <= 8; ++i) e.id = (e.id << 8) | u8(p + i);
    p += 9;
    if (e.flag == 1) {
      uint64_t size, n, count;
      if (!varint(&size)) return out;
      const size_t end = p + size;
      if (end > b.size() || !u16(&n) || !bytes(n, &e.name) || !varint(&count)) return out;
      for (uint64_t i = 0; i < count; ++i) {
        std::string k, v;
        if (!u16(&n) || !bytes(n, &k) || !u16(&n) || !bytes(n, &v)) return out;
        e.tags.emplace_back(k, v);
      }
      if (p != end) return out;
    }
    out.push_back(e);
  }
  *ok = true;
  return out;
}

}  // namespace vorn::tsdb::testutil
