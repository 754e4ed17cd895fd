// Byte outputs of the file writers: an output interface with optional
// capabilities, a file output, an in-memory output, and a buffer in front of
// any output. And byte inputs: a source interface, a string source and a
// file source, with a read of an exact length.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::bufio {

// The destination of a writer. Write writes all of p or fails. The optional
// capabilities (sync, a file name, close) are reported by CanSync, Name and
// CanClose; a writer skips every step whose capability its output lacks.
class WriteSink {
 public:
  virtual ~WriteSink() = default;
  virtual Error Write(std::span<const uint8_t> p) = 0;
  // Write, also reporting in *accepted how many bytes of p the output took
  // before a failure (all of p on success). Outputs that cannot tell report
  // 0 on failure.
  virtual Error WriteCounted(std::span<const uint8_t> p, size_t* accepted) {
    Error err = Write(p);
    *accepted = err ? 0 : p.size();
    return err;
  }
  virtual bool CanSync() const { return false; }
  virtual Error Sync() { return Error(); }
  // The path of the file behind the output, or null.
  virtual const std::string* Name() const { return nullptr; }
  virtual bool CanClose() const { return false; }
  virtual Error Close() { return Error(); }
};

// A file opened by path, with every capability. Closed on destruction.
class FileSink : public WriteSink {
 public:
  // Opens path with the open(2) flags given (O_CLOEXEC is added) and the
  // permission bits used when the file is created.
  static Result<std::unique_ptr<FileSink>> Open(const std::string& path, int flags, mode_t mode = 0666);
  // Creates or truncates path for writing.
  static Result<std::unique_ptr<FileSink>> Create(const std::string& path);

  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  Error Write(std::span<const uint8_t> p) override;
  // Counts the bytes the file took before a failed write(2).
  Error WriteCounted(std::span<const uint8_t> p, size_t* accepted) override;
  bool CanSync() const override { return true; }
  Error Sync() override;
  const std::string* Name() const override { return &path_; }
  bool CanClose() const override { return true; }
  Error Close() override;

  // Moves the write position to `offset` bytes from the start of the file.
  Error Seek(int64_t offset);

  // The descriptor, -1 once closed.
  int fd() const { return fd_; }

 private:
  FileSink(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// Collects written bytes in memory; no further capabilities.
class StringSink : public WriteSink {
 public:
  Error Write(std::span<const uint8_t> p) override {
    data.append(reinterpret_cast<const char*>(p.data()), p.size());
    return Error();
  }
  std::string data;
};

// A buffer of a fixed capacity in front of another output. Writes fill the
// buffer; a full buffer goes to the output in one write, and a write at
// least as large as the buffer goes to an empty buffer's output directly.
// The first failure of the output is kept: every later Write and Flush
// returns it, and the bytes still buffered stay there, until Reset. The
// output must outlive the writer.
class BufferedWriter : public WriteSink {
 public:
  BufferedWriter(WriteSink* out, size_t capacity);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  Error Write(std::span<const uint8_t> p) override;
  // Write, also reporting in *accepted how many bytes of p the writer took
  // (into its buffer or on to the output) before a failure; all of p on
  // success, 0 when a kept failure refused it.
  Error Write(std::span<const uint8_t> p, size_t* accepted);
  Error WriteCounted(std::span<const uint8_t> p, size_t* accepted) override { return Write(p, accepted); }
  // Writes the buffered bytes to the output.
  Error Flush();
  // Drops the buffered bytes and the kept failure; later writes go to out.
  void Reset(WriteSink* out);

  size_t buffered() const { return buf_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  WriteSink* out_;
  size_t capacity_;
  std::vector<uint8_t> buf_;
  Error err_;
};

// A readable, closable source of bytes.
class ReadSource {
 public:
  virtual ~ReadSource() = default;
  // Reads up to p.size() bytes; 0 only at the end of the source.
  virtual Result<size_t> Read(std::span<uint8_t> p) = 0;
  // The bytes not yet read, or -1 when unknown.
  virtual int64_t Remaining() const { return -1; }
  virtual Error Close() { return Error(); }
};

// The bytes of a string, read from the start.
class StringSource : public ReadSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> p) override;
  int64_t Remaining() const override { return int64_t(data_.size() - pos_); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A file opened read-only by path; closed by Close or on destruction.
class FileSource : public ReadSource {
 public:
  // Fails with "open <path>: <reason>".
  static Result<std::unique_ptr<FileSource>> Open(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  Result<size_t> Read(std::span<uint8_t> p) override;
  int64_t Remaining() const override { return size_ < 0 ? -1 : size_ - pos_; }
  Error Close() override;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  FileSource(int fd, std::string path, int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_;
  std::string path_;
  int64_t size_;
  int64_t pos_ = 0;
};

// Reads exactly p.size() bytes from r: ErrEOF when the source ends before
// the first byte, ErrUnexpectedEOF when it ends after some; a read failure
// of the source is returned as it is. An empty p reads nothing.
Error ReadFull(ReadSource& r, std::span<uint8_t> p);

}  // namespace vorn::bufio
