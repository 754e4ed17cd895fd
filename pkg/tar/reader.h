// A reader of tar archives: the ustar form with PAX extended headers (local
// "x" and global "g"), the old GNU form with its long names ("L", "K") and
// sparse headers, and the pre-POSIX form. The byte layout is in format.h.
//
// Archives are read as untrusted input. Every header's checksum is checked,
// every number field must be well formed, and every size is checked against
// the bytes that follow: a damaged or cut archive is an error that names the
// entry (by name where one is known) and its offset in the archive, and
// running out of input wraps ErrUnexpectedEOF. Extended headers and long
// names hold at most kMaxExtendedSize bytes. The reader never asks its
// source for a byte past the archive's end marker.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "pkg/bufio/bufio.h"
#include "pkg/errors/error.h"
#include "pkg/tar/format.h"

namespace vorn::tar {

// The largest extended header ("x", "g") or long name ("L", "K") accepted.
inline constexpr int64_t kMaxExtendedSize = 1 << 20;

// Reads one archive from a source, which must outlive the reader. The
// reader is itself the source of the current entry's data.
class Reader : public bufio::ReadSource {
 public:
  explicit Reader(bufio::ReadSource& r) : r_(r) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Moves to the next entry, skipping whatever is left of the current
  // one's data, and returns its header with every extension applied.
  // Extension entries are never returned. Old regular-file types ("\0",
  // "7") come back as kTypeReg, and "\0" with a name ending in "/" as
  // kTypeDir. A sparse file (old GNU "S", or PAX "GNU.sparse." records)
  // comes back as kTypeGNUSparse under its own name, its Size being the
  // bytes stored for it; every other type comes back as it stands. Returns
  // ErrEOF at the end marker (two zero blocks, or one at the end of the
  // input). After a failure every call returns that failure.
  Result<Header> Next();

  // Reads data of the current entry; 0 at the end of its data.
  Result<size_t> Read(std::span<uint8_t> p) override;
  // Data bytes of the current entry not yet read.
  int64_t Remaining() const override { return remaining_; }

 private:
  // Record values of PAX extended headers that the reader applies, by key.
  struct PAXRecords {
    std::map<std::string, std::string, std::less<>> values;
    bool sparse = false;
  };

  Result<Header> next();
  // Reads up to p.size() bytes, fewer only at the end of the input.
  Result<size_t> fill(std::span<uint8_t> p);
  // Reads and drops n bytes; returns how many there were.
  Result<int64_t> discard(int64_t n);
  Error skipEntry();
  // The data of an extension entry, padding consumed.
  Result<std::string> readExtension(int64_t size);
  Error parsePAX(std::string_view data, PAXRecords* into);
  static void apply(const PAXRecords& pax, Header* h);

  // A failure of the entry whose header starts at `offset`.
  Error fault(int64_t offset, std::string_view what) const;
  Error cut(int64_t offset, std::string_view what) const;
  Error dataCut(int64_t offset, int64_t got, int64_t size) const;

  bufio::ReadSource& r_;
  int64_t offset_ = 0;      // bytes taken from the source
  int64_t remaining_ = 0;   // data bytes of the current entry still unread
  int64_t pad_ = 0;         // padding after them
  int64_t entrySize_ = 0;   // data bytes of the current entry
  int64_t entryOffset_ = 0; // offset of the current entry's header
  std::string entryName_;   // its name, as far as known; for messages
  PAXRecords globals_;
  bool done_ = false;
  Error err_;
  std::vector<uint8_t> scratch_;
};

}  // namespace vorn::tar
