// Read-only memory mappings of files, owned through RAII.
//
// A Mapping is a read-only, shared view of the first bytes of a file (or a
// zero-filled anonymous buffer). The view stays valid after the descriptor it
// was made from is closed, and after its file is renamed or unlinked: the
// mapping keeps the file's contents alive until it is released. The view is
// released when the Mapping is destroyed or Unmap() is called; bytes handed
// out by data()/bytes() must not be used after that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pkg/errors/error.h"

namespace vorn::mmap {

class Mapping {
 public:
  Mapping() = default;
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;

  // Maps the first `length` bytes of the open descriptor read-only. A length
  // of 0 gives an empty mapping and no error. The descriptor may be closed
  // afterwards; the mapping does not own it.
  static Result<Mapping> FromFd(int fd, size_t length);

  // Maps the whole file at path read-only; an empty file gives an empty
  // mapping. The file is opened only while the mapping is made.
  static Result<Mapping> FromPath(const std::string& path);

  // A private, zero-filled buffer of `length` bytes.
  static Result<Mapping> Anonymous(size_t length);

  // Releases the view; the mapping is empty afterwards. Releasing an empty
  // mapping succeeds and does nothing.
  Error Unmap();

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const uint8_t* data() const { return static_cast<const uint8_t*>(addr_); }
  std::span<const uint8_t> bytes() const { return {data(), size_}; }

 private:
  Mapping(void* addr, size_t size) : addr_(addr), size_(size) {}
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// Maps the whole file at path read-only after growing it (with zero bytes)
// to sz bytes when it is shorter; a file is never shortened. A file of 0
// bytes (with sz 0) gives an empty mapping and makes none. No descriptor
// stays open.
Result<Mapping> Map(const std::string& path, int64_t sz);

// Releases a mapping made by Map; an empty mapping succeeds.
inline Error Unmap(Mapping& m) { return m.Unmap(); }

}  // namespace vorn::mmap
