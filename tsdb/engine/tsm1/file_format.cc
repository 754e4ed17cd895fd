#include "pkg/file/file.h"
#include "tsdb/engine/tsm1/file_format.h"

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
  if (!std::is_sorted(entries.begin(), entries.end(), less)) std::sort(entries.begin(), entries.end(), less);
}

std::vector<uint8_t> indexEntries::MarshalBinary() const {
  std::vector<uint8_t> b(entries.size() * indexEntrySize);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].EncodeTo(b.data() + i * indexEntrySize);
  return b;
}

std::pair<std::string_view, std::string_view> SeriesAndFieldFromCompositeKey(std::string_view key) {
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
  std::reverse(s.begin(), s.end());
  return s;
}

}  // namespace

Error verifyVersion(int fd) {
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
  // Split into whole seconds and nanoseconds, flooring towards minus infinity.
  int64_t secs = unixnano / 1000000000;
  int64_t nanos = unixnano % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", year, month, day, rem / 3600,
                                rem / 60 % 60, rem % 60);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += " +0000 UTC";
  return out;
}

}  // namespace vorn::tsm1
