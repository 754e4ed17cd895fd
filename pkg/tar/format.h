// The byte layout of POSIX tar archives, shared by the writer and the reader.
//
// An archive is a sequence of 512-byte blocks. Each entry is a header block
// followed by its data, padded with zero bytes to a multiple of 512; the
// archive ends with two zero blocks.
//
// Header block layout (offset, size): name (0, 100), mode (100, 8),
// uid (108, 8), gid (116, 8), size (124, 12), mtime (136, 12),
// checksum (148, 8), typeflag (156, 1), linkname (157, 100),
// magic (257, 6), version (263, 2), uname (265, 32), gname (297, 32),
// devmajor (329, 8), devminor (337, 8), then in the ustar form
// prefix (345, 155); the old GNU form keeps atime, ctime and a sparse map
// there instead (see below).
//
// Texts end at their first NUL or fill their field. Numbers are octal digits
// ending in NUL or blank; a number too large for its field is stored in the
// base-256 form (high bit of the first byte set, the rest two's complement).
// The checksum is the sum of the header's bytes with the checksum field
// taken as blanks, as six octal digits, a NUL and a blank.
//
// Extensions: a PAX extended header ("x" entry) holds records
// "<length> <key>=<value>\n", the length counting the whole record, whose
// values override the fields of the header after it; a global one ("g")
// applies to every later entry. The GNU form names an entry or its link
// target that does not fit in a header through an entry of its own ("L" or
// "K") whose data is the name, NUL-terminated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::tar {

inline constexpr size_t kBlockSize = 512;

// Entry types.
inline constexpr char kTypeReg = '0';
inline constexpr char kTypeRegA = '\0';  // regular file of old archives
inline constexpr char kTypeLink = '1';   // hard link
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDir = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeCont = '7';  // contiguous file: a regular file
inline constexpr char kTypePAX = 'x';
inline constexpr char kTypePAXGlobal = 'g';
inline constexpr char kTypeGNULongName = 'L';
inline constexpr char kTypeGNULongLink = 'K';
inline constexpr char kTypeGNUSparse = 'S';

// One field of a header block.
struct FieldPos {
  size_t off, size;
};
inline constexpr FieldPos kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12},
    kMtime{136, 12}, kChksum{148, 8}, kType{156, 1}, kLinkname{157, 100}, kMagic{257, 6}, kVersion{263, 2},
    kDevmajor{329, 8}, kDevminor{337, 8}, kPrefix{345, 155};

// Magic and version of the ustar form (also used by PAX archives) and of the
// old GNU form.
inline constexpr std::string_view kMagicUSTAR{"ustar\0", 6}, kVersionUSTAR{"00", 2};
inline constexpr std::string_view kMagicGNU{"ustar ", 6}, kVersionGNU{" \0", 2};

// Old GNU sparse files ("S"): a non-zero byte at kGNUIsExtended says that a
// sparse extension block follows the header; a non-zero byte at
// kSparseIsExtended of an extension block says that another one follows.
// The entry's data comes after the last of them.
inline constexpr FieldPos kGNUIsExtended{482, 1}, kSparseIsExtended{504, 1};

// PAX record keys that stand for header fields.
inline constexpr std::string_view kPAXPath = "path", kPAXLinkpath = "linkpath", kPAXSize = "size",
                                  kPAXMtime = "mtime", kPAXUid = "uid", kPAXGid = "gid";
// PAX records of sparse files all start with this; the file's own name is
// under kPAXGNUSparseName.
inline constexpr std::string_view kPAXGNUSparse = "GNU.sparse.", kPAXGNUSparseName = "GNU.sparse.name";

// One entry of an archive.
struct Header {
  char Typeflag = kTypeReg;
  std::string Name;
  std::string Linkname;
  int64_t Size = 0;      // bytes of data after the header (none for links, devices, directories, FIFOs)
  int64_t Mode = 0;      // permission bits with set-user-ID, set-group-ID and sticky bits
  int64_t Uid = 0;
  int64_t Gid = 0;
  int64_t ModTime = 0;   // seconds since the Unix epoch
  int64_t Devmajor = 0;
  int64_t Devminor = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

// One PAX record: "<length> <key>=<value>\n", the length counting itself.
inline std::string PAXRecord(std::string_view key, std::string_view value) {
  const size_t body = 3 + key.size() + value.size();  // blank, '=', newline
  size_t n = body + 1;
  while (std::to_string(n).size() + body != n) n = std::to_string(n).size() + body;
  return std::to_string(n) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace vorn::tar
