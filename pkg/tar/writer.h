// A writer of POSIX tar archives.
//
// Each entry is a 512-byte ustar header block followed by its data padded
// with zero bytes to a multiple of 512; the archive ends with two zero
// blocks. A name, link target, size, time or owner that the ustar fields
// cannot hold goes first into a PAX extended header ("x" entry) whose
// records override the fields of the header after it.
//
// The byte layout is in format.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/tar/format.h"

namespace vorn::tar {

// The destination of an archive.
class Output {
 public:
  virtual ~Output() = default;
  // Writes all of data or fails.
  virtual Error Write(std::string_view data) = 0;
};

// An archive kept in memory.
class StringOutput : public Output {
 public:
  Error Write(std::string_view d) override {
    data.append(d);
    return Error();
  }
  std::string data;
};

// An output on a file descriptor, which it does not own.
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;

 private:
  int fd_;
};

// Writes one archive to an output, which must outlive the writer.
class Writer {
 public:
  explicit Writer(Output& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Completes the previous entry and starts a new one. For a regular file,
  // exactly h.Size bytes must then be given to Write.
  Error WriteHeader(const Header& h);
  // Writes data of the current entry; more than it has left is refused.
  Error Write(std::string_view data);
  // Completes the archive with its trailer. An entry with data missing is
  // an error, and no trailer is written then.
  Error Close();

 private:
  Error Flush();

  Output& out_;
  int64_t remaining_ = 0;  // data bytes the current entry still needs
  int64_t pad_ = 0;        // zero bytes after the current entry's data
  bool closed_ = false;
  Error err_;              // the first failure of the output; it sticks
};

// The 512-byte ustar header block of h (whose fields must fit, see
// Writer), without PAX records. For tests of the layout.
std::string EncodeHeaderBlock(const Header& h);

}  // namespace vorn::tar
