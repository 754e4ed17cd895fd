/*
 * Builds 512-byte header blocks and streams them with the entry data to an Output. WriteHeader has
 * Flush finish the previous entry, writes an extended header if a field needs one, then the plain
 * header, and sets remaining_ and pad_. Write counts remaining_ down; the next Flush refuses to go
 * on until it is zero, then writes the padding. A failure of the output stays in err_ and stops
 * later headers and data.
 */
#include "pkg/tar/writer.h"

#include "pkg/file/file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace vorn::tar {
namespace {

constexpr size_t kNameSize = kName.size;
constexpr size_t kPrefixSize = kPrefix.size;

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != 0; });
}

// The largest number the octal digits of a field of this size can hold.
int64_t MaxOctal(size_t size) { return (int64_t{1} << (3 * (size - 1))) - 1; }

// One byte of the field is left for the NUL, so 8 bytes hold seven digits, 0 to 2097151.
bool FitsOctal(int64_t v, FieldPos f) { return v >= 0 && v <= MaxOctal(f.size); }

void PutString(std::string& b, FieldPos f, std::string_view s) {
  // Text that fills the field gets no NUL. An empty view may have a null data pointer, which
  // memcpy must not be given.
  if (!s.empty()) std::memcpy(&b[f.off], s.data(), std::min(s.size(), f.size));
}

// Octal digits, zero-padded, then a NUL; numbers that do not fit use the
// base-256 form (high bit of the first byte set, two's complement).
void PutNumber(std::string& b, FieldPos f, int64_t v) {
  if (FitsOctal(v, f)) {
    for (size_t i = 0; i + 1 < f.size; i++) {
      b[f.off + f.size - 2 - i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    b[f.off + f.size - 1] = '\0';
    return;
  }
  auto u = static_cast<uint64_t>(v);
  for (size_t i = 0; i < f.size; i++) {
    // Bytes past the eighth repeat the sign, since shifting a 64-bit number by 64 or more is
    // undefined.
    b[f.off + f.size - 1 - i] = static_cast<char>(i < 8 ? (u >> (8 * i)) & 0xFF : (v < 0 ? 0xFF : 0));
  }
  b[f.off] = static_cast<char>(static_cast<unsigned char>(b[f.off]) | 0x80);
}

// Splits a long ASCII name into the prefix and name fields at a slash.
bool SplitName(std::string_view name, std::string_view* prefix, std::string_view* base) {
  size_t length = name.size();
  if (length <= kNameSize || !IsASCII(name)) return false;
  // The window ends just after index kPrefixSize, the last place where a slash leaves a prefix
  // that fits.
  if (length > kPrefixSize + 1) {
    length = kPrefixSize + 1;
  } else if (name[length - 1] == '/') {
    length--;
  }
  const size_t i = name.substr(0, length).rfind('/');
  if (i == std::string_view::npos || i == 0) return false;
  const size_t nlen = name.size() - i - 1;
  // The rightmost slash leaves the shortest rest, so if that is too long no other slash helps.
  // With fields of 100 and 155 bytes, a 150-byte name split at index 60 gives 60 and 89 bytes; the
  // slash is in neither.
  if (nlen > kNameSize || nlen == 0 || i > kPrefixSize) return false;
  *prefix = name.substr(0, i);
  *base = name.substr(i + 1);
  return true;
}

}  // namespace

Error FdOutput::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write: {}", file::ErrnoText(errno));
    }
    // write may take only part of the data; the loop offers the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

std::string EncodeHeaderBlock(const Header& h) {
  std::string b(kBlockSize, '\0');
  std::string_view prefix, name = h.Name;
  // SplitName sets its results only on success, so otherwise name is still all of h.Name, which
  // PutString cuts to the field.
  if (!SplitName(h.Name, &prefix, &name)) prefix = {};
  PutString(b, kName, name);
  PutString(b, kPrefix, prefix);
  PutNumber(b, kMode, h.Mode);
  PutNumber(b, kUid, h.Uid);
  PutNumber(b, kGid, h.Gid);
  PutNumber(b, kSize, h.Size);
  PutNumber(b, kMtime, h.ModTime);
  b[kType.off] = h.Typeflag;
  PutString(b, kLinkname, h.Linkname);
  PutString(b, kMagic, kMagicUSTAR);
  PutString(b, kVersion, kVersionUSTAR);
  if (h.Typeflag == kTypeChar || h.Typeflag == kTypeBlock) {
    PutNumber(b, kDevmajor, h.Devmajor);
    PutNumber(b, kDevminor, h.Devminor);
  }
  // The sum counts its own field as blanks and so must come after all other fields. It is at most
  // 512 * 255 = 130560, which fits six octal digits.
  std::memset(&b[kChksum.off], ' ', kChksum.size);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  // Six octal digits, a NUL and a blank.
  for (int i = 5; i >= 0; i--) {
    b[kChksum.off + static_cast<size_t>(i)] = static_cast<char>('0' + (sum & 7));
    sum >>= 3;
  }
  b[kChksum.off + 6] = '\0';
  return b;
}

Error Writer::Flush() {
  if (err_) return err_;
  if (closed_) return NewError("tar: write after close");
  // Not kept in err_: after a refused WriteHeader the caller can still supply the missing bytes.
  if (remaining_ > 0) return Errorf("tar: missed writing {} bytes", remaining_);
  if (pad_ > 0) {
    err_ = out_.Write(std::string(static_cast<size_t>(pad_), '\0'));
    pad_ = 0;
  }
  return err_;
}

Error Writer::WriteHeader(const Header& h) {
  VORN_RETURN_IF_ERROR(Flush());
  if (h.Size < 0) return Errorf("tar: negative size {} of {}", h.Size, h.Name);
  if (h.Name.find('\0') != std::string::npos || h.Linkname.find('\0') != std::string::npos) {
    return Errorf("tar: name holds a NUL byte: {}", h.Name.substr(0, h.Name.find('\0')));
  }
  // Records for what the ustar fields cannot hold, in key order.
  std::map<std::string_view, std::string> pax;
  std::string_view prefix, base;
  if (!(h.Name.size() <= kNameSize && IsASCII(h.Name)) && !SplitName(h.Name, &prefix, &base)) pax[kPAXPath] = h.Name;
  if (h.Linkname.size() > kNameSize || !IsASCII(h.Linkname)) pax[kPAXLinkpath] = h.Linkname;
  if (!FitsOctal(h.Size, kSize)) pax[kPAXSize] = std::to_string(h.Size);
  if (!FitsOctal(h.ModTime, kMtime)) pax[kPAXMtime] = std::to_string(h.ModTime);
  if (!FitsOctal(h.Uid, kUid)) pax[kPAXUid] = std::to_string(h.Uid);
  if (!FitsOctal(h.Gid, kGid)) pax[kPAXGid] = std::to_string(h.Gid);
  if (!pax.empty()) {
    std::string records;
    for (const auto& [k, v] : pax) records += PAXRecord(k, v);
    // The extended header is named after the entry, in ASCII and short.
    const size_t slash = h.Name.rfind('/');
    std::string name = "PaxHeaders.0/" + h.Name.substr(slash == std::string::npos ? 0 : slash + 1);
    for (char& c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '_';
    }
    if (name.size() > kNameSize) name.resize(kNameSize);
    Header x;
    x.Typeflag = kTypePAX;
    x.Name = name;
    x.Mode = 0644;
    x.Size = static_cast<int64_t>(records.size());
    // The extended header has no records of its own to carry a time that does not fit.
    x.ModTime = FitsOctal(h.ModTime, kMtime) ? h.ModTime : 0;
    // Padded only after x.Size is taken, which counts the records alone.
    records.resize((records.size() + kBlockSize - 1) / kBlockSize * kBlockSize, '\0');
    err_ = out_.Write(EncodeHeaderBlock(x) + records);
    if (err_) return err_;
  }
  Header plain = h;
  // The cut may fall inside a UTF-8 character; the record already written holds the full name.
  if (pax.contains(kPAXPath)) plain.Name = h.Name.substr(0, kNameSize);
  if (pax.contains(kPAXLinkpath)) plain.Linkname = h.Linkname.substr(0, kNameSize);
  err_ = out_.Write(EncodeHeaderBlock(plain));
  if (err_) return err_;
  remaining_ = h.Size;
  // A size of 700 fills 188 bytes of its last block and needs 324 more; the outer remainder turns
  // 512 into 0 for whole blocks and empty entries.
  pad_ = static_cast<int64_t>((kBlockSize - static_cast<uint64_t>(h.Size) % kBlockSize) % kBlockSize);
  return Error();
}

Error Writer::Write(std::string_view data) {
  if (err_) return err_;
  if (closed_) return NewError("tar: write after close");
  if (static_cast<uint64_t>(remaining_) < data.size()) return NewError("tar: write too long");
  err_ = out_.Write(data);
  if (err_) return err_;
  remaining_ -= static_cast<int64_t>(data.size());
  return Error();
}

Error Writer::Close() {
  if (closed_) return Error();
  Error err = Flush();
  // Set after Flush, which refuses a closed writer, but before its error is looked at, so a Close
  // that found data missing also ends the writer.
  closed_ = true;
  if (err) return err;
  err_ = out_.Write(std::string(2 * kBlockSize, '\0'));
  return err_;
}

}  // namespace vorn::tar
