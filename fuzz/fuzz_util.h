// Helpers shared by the fuzz targets: a scratch directory that lives for the
// whole fuzzing process, and writing an input into a file there, for the
// readers that open files by name.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/testutil/temp_dir.h"

namespace vorn::fuzz {

// The directory is made on first use and removed when the process exits.
inline const std::string& ScratchDir() {
  static const testutil::TempDir dir;
  return dir.path();
}

// Replaces the file `name` of the scratch directory with data; returns its
// path. Aborts when the file cannot be written, which is no finding of the
// reader under test.
inline std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = ScratchDir() + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += size_t(n);
  }
  ::close(fd);
  return path;
}

inline void RemoveScratchFile(const std::string& name) {
  std::error_code ec;
  std::filesystem::remove(ScratchDir() + "/" + name, ec);
}

// True for a run-length timestamp or integer section (header 0x2?, first
// value, step and count varints) of more than 65536 values. Such runs are
// valid up to 2^24 values, and decoding one takes the same path as a short
// run but far longer; the targets skip them so each run tries more inputs.
inline bool LongRun(std::span<const uint8_t> b) {
  if (b.size() < 10 || (b[0] >> 4) != 2) return false;
  size_t pos = 9;
  uint64_t v = 0;
  int n = binaryutil::Uvarint(b.data() + pos, b.size() - pos, &v);
  if (n <= 0) return false;
  pos += size_t(n);
  n = binaryutil::Uvarint(b.data() + pos, b.size() - pos, &v);
  return n > 0 && v > 65536;
}

// The same for the timestamp and value sections of a block: type byte,
// timestamp section length (varint), timestamps, values.
inline bool LongRunBlock(std::span<const uint8_t> b) {
  if (b.size() < 2) return false;
  uint64_t tsLen = 0;
  int n = binaryutil::Uvarint(b.data() + 1, b.size() - 1, &tsLen);
  if (n <= 0) return false;
  std::span<const uint8_t> rest = b.subspan(1 + size_t(n));
  if (tsLen > rest.size()) return false;
  return LongRun(rest.first(size_t(tsLen))) || LongRun(rest.subspan(size_t(tsLen)));
}

}  // namespace vorn::fuzz
