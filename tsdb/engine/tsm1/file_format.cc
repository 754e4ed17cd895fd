/*
 * Converts index entries to and from their 28-byte form, checks a file's header, and renders times
 * and entries for messages. IndexEntry::EncodeTo is the one place that fixes the field offsets for
 * writing; AppendTo and indexEntries::MarshalBinary go through it, and UnmarshalBinary reads the
 * same offsets back. verifyVersion moves the descriptor's own file position, so a descriptor in
 * use elsewhere must not depend on where it stood before.
 */
#include "tsdb/engine/tsm1/file_format.h"
#include "pkg/file/file.h"
#include "pkg/format/format.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <algorithm>

#include "pkg/binaryutil/binaryutil.h"

namespace vorn::tsm1 {

using binaryutil::PutUint32BE;
using binaryutil::PutUint64BE;
using binaryutil::Uint32BE;
using binaryutil::Uint64BE;

Error IndexEntry::UnmarshalBinary(std::span<const uint8_t> b) {
  // Only a short buffer is an error, and it is refused before a field is changed, so a failed call
  // leaves the entry as it was.
  if (b.size() < indexEntrySize) return Errorf("unmarshalBinary: short buf: {} < {}", b.size(), indexEntrySize);
  const uint8_t* p = b.data();
  MinTime = int64_t(Uint64BE(p));
  MaxTime = int64_t(Uint64BE(p + 8));
  Offset = int64_t(Uint64BE(p + 16));
  Size = Uint32BE(p + 24);
  return Error();
}

void IndexEntry::EncodeTo(uint8_t* p) const {
  PutUint64BE(p, uint64_t(MinTime));
  PutUint64BE(p + 8, uint64_t(MaxTime));
  PutUint64BE(p + 16, uint64_t(Offset));
  PutUint32BE(p + 24, Size);
}

std::vector<uint8_t> IndexEntry::AppendTo(std::vector<uint8_t> b) const {
  if (b.size() < indexEntrySize) b.resize(indexEntrySize);
  EncodeTo(b.data());
  return b;
}

std::string IndexEntry::String() const {
  return fmt::format("min={} max={} ofs={} siz={}", FormatUTCTime(MinTime), FormatUTCTime(MaxTime), Offset, Size);
}

void indexEntries::SortByMinTime() {
  auto less = [](const IndexEntry& a, const IndexEntry& b) { return a.MinTime < b.MinTime; };
  // The check makes the common ordered list a single linear pass. std::sort is not stable, so once
  // it runs, entries with equal MinTime may change places.
  if (!std::is_sorted(entries.begin(), entries.end(), less)) std::sort(entries.begin(), entries.end(), less);
}

std::vector<uint8_t> indexEntries::MarshalBinary() const {
  std::vector<uint8_t> b(entries.size() * indexEntrySize);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].EncodeTo(b.data() + i * indexEntrySize);
  return b;
}

std::pair<std::string_view, std::string_view> SeriesAndFieldFromCompositeKey(std::string_view key) {
  // With "cpu,host=a#!~#value" the separator is found at 10, so the series key is the first 10
  // bytes and the field starts at 14.
  size_t i = key.find(keyFieldSeparator);
  if (i == std::string_view::npos) return {key, std::string_view()};
  return {key.substr(0, i), key.substr(i + keyFieldSeparator.size())};
}

namespace {

// Reads exactly n bytes at the current position: "EOF" when none could be
// read, "unexpected EOF" when the file ended inside them.
Error ReadFull(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      // A signal may interrupt the read before it delivers bytes; the same range is then asked for
      // again.
      if (errno == EINTR) continue;
      return NewError(file::ErrnoText(errno));
    }
    if (r == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    got += size_t(r);
  }
  return Error();
}

// Writes v in base 2.
std::string Binary(uint64_t v) {
  if (v == 0) return "0";
  std::string s;
  for (; v != 0; v >>= 1) s.push_back(char('0' + (v & 1)));
  // The loop yields the lowest digit first: 6 gives "011", which is turned round to "110".
  std::reverse(s.begin(), s.end());
  return s;
}

}  // namespace

Error verifyVersion(int fd) {
  // The header is read from the current position, so the seek makes the result independent of
  // earlier reads.
  if (::lseek(fd, 0, SEEK_SET) < 0) return Wrapf(NewError(file::ErrnoText(errno)), "init: failed to seek");
  uint8_t magic[4];
  if (Error err = ReadFull(fd, magic, 4)) return Wrapf(err, "init: error reading magic number of file");
  if (Uint32BE(magic) != MagicNumber) return NewError("can only read from tsm file");
  uint8_t version;
  if (Error err = ReadFull(fd, &version, 1)) return Wrapf(err, "init: error reading version");
  if (version != Version) return Errorf("init: file is version {}. expected {}", Binary(version), Binary(Version));
  return Error();
}

std::string FormatUTCTime(int64_t unixnano) {
  // The RFC 3339 form "2006-01-02T15:04:05.5Z" with a blank for the "T" and
  // the zone written out.
  std::string out = format::FormatTime(unixnano);
  const size_t t = out.find('T');
  if (t != std::string::npos) out[t] = ' ';
  if (!out.empty() && out.back() == 'Z') out.pop_back();
  out += " +0000 UTC";
  return out;
}

}  // namespace vorn::tsm1
