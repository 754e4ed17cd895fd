/*
 * Walks a tar archive forward, handing out one header at a time with that entry's data readable in
 * between. Next() keeps the sticky end and failure states and leaves the work to next(), which
 * skips what is left of the current entry and then takes header blocks, gathering extension
 * entries until an ordinary header comes to apply them to. Read() and skipEntry() share
 * remaining_, so a caller may read all, part or none of the data. Read() and fill() both advance
 * offset_, from which error messages take their positions.
 */
#include "pkg/tar/reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "pkg/format/format.h"

namespace vorn::tar {
namespace {

using Block = std::array<uint8_t, kBlockSize>;

std::string_view FieldOf(const Block& b, FieldPos f) {
  return {reinterpret_cast<const char*>(b.data()) + f.off, f.size};
}

// A text field: its bytes up to the first NUL.
std::string_view CString(std::string_view s) {
  const size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

bool IsZero(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

// Octal digits, with blanks and NULs allowed around them; an empty field
// is 0.
bool ParseOctal(std::string_view f, int64_t* v) {
  const size_t first = f.find_first_not_of(std::string_view(" \0", 2));
  if (first == std::string_view::npos) {
    *v = 0;
    return true;
  }
  f = f.substr(first, f.find_last_not_of(std::string_view(" \0", 2)) - first + 1);
  uint64_t x = 0;
  for (char c : f) {
    // A value of 2^60 or more would reach 2^63 when multiplied by 8 and not fit an int64_t, so it
    // is refused first.
    if (c < '0' || c > '7' || (x >> 60) != 0) return false;
    x = x * 8 + static_cast<uint64_t>(c - '0');
  }
  if ((x >> 63) != 0) return false;
  *v = static_cast<int64_t>(x);
  return true;
}

// A number field: octal, or base-256 when the first byte has its high bit
// set (then bit 6 of that byte is the sign of a two's complement number).
bool ParseNumber(std::string_view f, int64_t* v) {
  if (f.empty() || (static_cast<uint8_t>(f[0]) & 0x80) == 0) return ParseOctal(f, v);
  // A negative number is gathered with its bits inverted and inverted back at the end, so overflow
  // is checked on a small magnitude: seven bytes 0xFF and a last 0xFE give x = 1 and the result ~1
  // = -2.
  const bool negative = (static_cast<uint8_t>(f[0]) & 0x40) != 0;
  const uint8_t inv = negative ? 0xFF : 0;
  uint64_t x = 0;
  for (size_t i = 0; i < f.size(); i++) {
    uint8_t c = static_cast<uint8_t>(f[i]) ^ inv;
    if (i == 0) c &= 0x7F;
    if ((x >> 56) != 0) return false;
    x = x << 8 | c;
  }
  if ((x >> 63) != 0) return false;
  *v = negative ? ~static_cast<int64_t>(x) : static_cast<int64_t>(x);
  return true;
}

// A whole decimal integer; a leading "-" only where `sign` allows it.
bool ParseDecimal(std::string_view s, bool sign, int64_t* v) {
  if (s.empty() || (s[0] == '-' && !sign) || s[0] == '+') return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size();
}

// A PAX time: decimal seconds with an optional fraction, rounded down to
// whole seconds.
bool ParsePAXTime(std::string_view s, int64_t* v) {
  const size_t dot = s.find('.');
  std::string_view frac;
  if (dot != std::string_view::npos) {
    frac = s.substr(dot + 1);
    s = s.substr(0, dot);
    if (!std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }
  if (!ParseDecimal(s, true, v)) return false;
  // Dropping the fraction rounds toward zero, so a negative time with a non-zero fraction needs
  // one second less: "-1.5" gives -1, then -2. The sign is taken from the text because "-0.5" has
  // the whole part 0, which has lost it.
  if (s[0] == '-' && frac.find_first_not_of('0') != std::string_view::npos) {
    if (*v == INT64_MIN) return false;
    (*v)--;
  }
  return true;
}

// Checks the value of a record the reader applies; others pass unchecked.
bool ValidPAXValue(std::string_view key, std::string_view value) {
  if (value.empty()) return true;  // an empty value undoes the record
  int64_t n;
  if (key == kPAXPath || key == kPAXLinkpath || key == kPAXGNUSparseName) {
    return value.find('\0') == std::string_view::npos;
  }
  if (key == kPAXSize) return ParseDecimal(value, false, &n);
  if (key == kPAXUid || key == kPAXGid) return ParseDecimal(value, true, &n);
  if (key == kPAXMtime) return ParsePAXTime(value, &n);
  return true;
}

// Records with other keys are checked for their form but not stored, so a PAXRecords holds at most
// these seven keys.
bool Applied(std::string_view key) {
  return key == kPAXPath || key == kPAXLinkpath || key == kPAXSize || key == kPAXMtime || key == kPAXUid ||
         key == kPAXGid || key == kPAXGNUSparseName;
}

// The outer remainder turns a whole block of padding into none: 600 gives 512 - 88 = 424, while
// 512 gives 512 % 512 = 0.
int64_t Padding(int64_t size) {
  return static_cast<int64_t>((kBlockSize - static_cast<uint64_t>(size) % kBlockSize) % kBlockSize);
}

// Entry types that carry no data whatever their size field says.
bool HeaderOnly(char type) {
  return type == kTypeLink || type == kTypeSymlink || type == kTypeChar || type == kTypeBlock ||
         type == kTypeDir || type == kTypeFifo;
}

// kV7 is the fallback when magic and version match neither other form. The form decides whether
// the prefix is joined to the name, whether device numbers are read and whether sparse extension
// blocks may follow.
enum class Form { kV7, kUSTAR, kGNU };

}  // namespace

// An empty entryName_ means that no name is known, so next() has to set or clear it before each
// step that may fail.
Error Reader::fault(int64_t offset, std::string_view what) const {
  if (entryName_.empty()) return Errorf("tar: entry at offset {}: {}", offset, what);
  return Errorf("tar: entry {} at offset {}: {}", format::Quote(entryName_), offset, what);
}

Error Reader::cut(int64_t offset, std::string_view what) const {
  return Wrap(ErrUnexpectedEOF, fault(offset, what).message());
}

Error Reader::dataCut(int64_t offset, int64_t got, int64_t size) const {
  return cut(offset, fmt::format("data cut after {} of {} bytes", got, size));
}

// A source may return fewer bytes than asked for, so this goes on until p is full or a read gives
// 0 bytes. Callers can therefore take a short result as the end of the input.
Result<size_t> Reader::fill(std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto n = r_.Read(p.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += std::min(*n, p.size() - got);
  }
  offset_ += static_cast<int64_t>(got);
  return got;
}

Result<int64_t> Reader::discard(int64_t n) {
  if (scratch_.empty() && n > 0) scratch_.resize(32 << 10);
  int64_t done = 0;
  while (done < n) {
    const auto want = static_cast<size_t>(std::min<int64_t>(n - done, static_cast<int64_t>(scratch_.size())));
    auto got = fill(std::span<uint8_t>(scratch_.data(), want));
    if (!got) return Fail(got.error());
    done += static_cast<int64_t>(*got);
    if (*got < want) break;
  }
  return done;
}

// Has to run while entryName_ and entryOffset_ still describe the old entry, which its errors
// name. Before the first entry both counts are 0 and nothing is read.
Error Reader::skipEntry() {
  const int64_t left = remaining_;
  auto n = discard(left);
  if (!n) return n.error();
  // Stored before the test so that the message can tell how much was there: with 100 of 600 bytes
  // present, 500 remain and the data is cut after 100.
  remaining_ = left - *n;
  if (remaining_ > 0) {
    return dataCut(entryOffset_, entrySize_ - remaining_, entrySize_);
  }
  auto m = discard(pad_);
  if (!m) return m.error();
  if (*m < pad_) return cut(entryOffset_, "archive cut in the padding after the data");
  pad_ = 0;
  return Error();
}

Result<std::string> Reader::readExtension(int64_t size) {
  const int64_t off = entryOffset_;
  // Tested before the string is allocated, since the size comes straight from the header. Negative
  // sizes were refused by next().
  if (size > kMaxExtendedSize) {
    return Fail(fault(off, fmt::format("extended header of {} bytes is larger than {}", size, kMaxExtendedSize)));
  }
  std::string data(static_cast<size_t>(size), '\0');
  auto n = fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(data.data()), data.size()));
  if (!n) return Fail(n.error());
  if (*n < data.size()) return Fail(dataCut(off, static_cast<int64_t>(*n), size));
  // The padding is consumed here because remaining_ and pad_ are not set for extension entries, so
  // skipEntry() would not drop it.
  const int64_t pad = Padding(size);
  auto m = discard(pad);
  if (!m) return Fail(m.error());
  if (*m < pad) return Fail(cut(off, "archive cut in the padding after the data"));
  return data;
}

// Records are taken by their stated length, so a value may itself hold newlines or equals signs.
// In "6 a=b\n" the blank is at 1, which leaves 6 - 1 - 2 = 3 bytes for "a=b". A repeated key keeps
// its last value.
Error Reader::parsePAX(std::string_view data, PAXRecords* into) {
  size_t pos = 0;
  while (pos < data.size()) {
    const std::string_view rest = data.substr(pos);
    auto bad = [&] { return fault(entryOffset_, fmt::format("bad extended header record at byte {}", pos)); };
    const size_t blank = rest.find(' ');
    int64_t n = 0;
    // The length must reach past the blank and stay within the data; with a smaller one the
    // subtraction for kv below could wrap around.
    if (blank == std::string_view::npos || !ParseDecimal(rest.substr(0, blank), false, &n) ||
        n <= static_cast<int64_t>(blank) + 1 || n > static_cast<int64_t>(rest.size())) {
      return bad();
    }
    const std::string_view record = rest.substr(0, static_cast<size_t>(n));
    if (record.back() != '\n') return bad();
    const std::string_view kv = record.substr(blank + 1, record.size() - blank - 2);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) return bad();
    const std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (!ValidPAXValue(key, value)) {
      return fault(entryOffset_, fmt::format("bad {} record {}", key, format::Quote(value)));
    }
    if (key.starts_with(kPAXGNUSparse)) into->sparse = true;
    if (Applied(key)) into->values[std::string(key)] = std::string(value);
    pos += static_cast<size_t>(n);
  }
  return Error();
}

// The parse results are not looked at because parsePAX() ran the same parsers over each value
// before storing it. An empty value leaves the header's own field in place.
void Reader::apply(const PAXRecords& pax, Header* h) {
  for (const auto& [key, value] : pax.values) {
    if (value.empty()) continue;
    if (key == kPAXPath) {
      h->Name = value;
    } else if (key == kPAXLinkpath) {
      h->Linkname = value;
    } else if (key == kPAXSize) {
      ParseDecimal(value, false, &h->Size);
    } else if (key == kPAXMtime) {
      ParsePAXTime(value, &h->ModTime);
    } else if (key == kPAXUid) {
      ParseDecimal(value, true, &h->Uid);
    } else if (key == kPAXGid) {
      ParseDecimal(value, true, &h->Gid);
    }
  }
  if (pax.sparse) {
    h->Typeflag = kTypeGNUSparse;
    const auto name = pax.values.find(kPAXGNUSparseName);
    // Comes after the loop so that the sparse name wins over a path record.
    if (name != pax.values.end() && !name->second.empty()) h->Name = name->second;
  }
}

Result<Header> Reader::Next() {
  if (err_) return Fail(err_);
  if (done_) return Fail(ErrEOF);
  auto h = next();
  if (!h) {
    // The end goes into done_ and not into err_, so that Read() after it still gives 0 bytes and
    // no error.
    if (h.error() == ErrEOF) {
      done_ = true;
    } else {
      err_ = h.error();
    }
  }
  return h;
}

Result<Header> Reader::next() {
  if (Error err = skipEntry()) return Fail(err);
  const std::string previous = entryName_;
  entryName_.clear();
  remaining_ = entrySize_ = 0;

  std::optional<std::string> longName, longLink;
  PAXRecords local;
  bool pending = false;  // an extension waits for its entry
  Block b;
  for (;;) {
    const int64_t off = offset_;
    entryOffset_ = off;
    auto n = fill(b);
    if (!n) return Fail(n.error());
    // The input ends where an entry or the end marker should be.
    auto ending = [&](std::string_view what) {
      const std::string after = previous.empty() ? "" : ", after entry " + format::Quote(previous) + ",";
      return Wrap(ErrUnexpectedEOF, fmt::format("tar: archive ends at offset {}{} {}", offset_, after, what));
    };
    if (*n == 0) {
      if (pending) return Fail(cut(off, "archive ends after an extended header"));
      return Fail(ending("without its end marker"));
    }
    if (*n < kBlockSize) return Fail(cut(off, fmt::format("header cut after {} of {} bytes", *n, kBlockSize)));
    if (IsZero(b)) {
      if (pending) return Fail(fault(off, "end marker after an extended header"));
      auto m = fill(b);
      if (!m) return Fail(m.error());
      if (*m != 0 && *m < kBlockSize) return Fail(ending("inside its end marker"));
      if (*m != 0 && !IsZero(b)) return Fail(fault(off + kBlockSize, "header after a single zero block"));
      return Fail(ErrEOF);
    }

    int64_t want = 0;
    if (!ParseOctal(FieldOf(b, kChksum), &want)) {
      return Fail(fault(off, fmt::format("bad checksum field {}", format::Quote(FieldOf(b, kChksum)))));
    }
    // Old writers summed the bytes as signed numbers.
    int64_t unsignedSum = 0, signedSum = 0;
    // The two sums are equal while all bytes are below 0x80; each higher byte counts 256 less in
    // the signed one.
    for (size_t i = 0; i < kBlockSize; i++) {
      const bool inField = i >= kChksum.off && i < kChksum.off + kChksum.size;
      unsignedSum += inField ? ' ' : b[i];
      signedSum += inField ? ' ' : static_cast<int8_t>(b[i]);
    }
    if (want != unsignedSum && want != signedSum) {
      return Fail(fault(off, fmt::format("header checksum {:o} does not match its bytes ({:o})", want, unsignedSum)));
    }

    Form form = Form::kV7;
    if (FieldOf(b, kMagic) == kMagicUSTAR && FieldOf(b, kVersion) == kVersionUSTAR) {
      form = Form::kUSTAR;
    } else if (FieldOf(b, kMagic) == kMagicGNU && FieldOf(b, kVersion) == kVersionGNU) {
      form = Form::kGNU;
    }
    Header h;
    h.Typeflag = static_cast<char>(b[kType.off]);
    h.Name = CString(FieldOf(b, kName));
    // In the GNU form the same bytes hold times and a sparse map, which would end up in the name.
    if (form == Form::kUSTAR) {
      const std::string_view prefix = CString(FieldOf(b, kPrefix));
      if (!prefix.empty()) h.Name = std::string(prefix) + "/" + h.Name;
    }
    h.Linkname = CString(FieldOf(b, kLinkname));
    // With an extension pending, entryName_ already holds the name it gave, or is empty if it gave
    // none.
    if (!pending) entryName_ = h.Name;

    struct NumberField {
      const char* what;
      FieldPos pos;
      int64_t* v;
    };
    const NumberField numbers[] = {{"mode", kMode, &h.Mode},         {"uid", kUid, &h.Uid},
                                   {"gid", kGid, &h.Gid},            {"size", kSize, &h.Size},
                                   {"mtime", kMtime, &h.ModTime},    {"devmajor", kDevmajor, &h.Devmajor},
                                   {"devminor", kDevminor, &h.Devminor}};
    for (const NumberField& f : numbers) {
      // Archives of the oldest form have no device numbers.
      if (form == Form::kV7 && (f.v == &h.Devmajor || f.v == &h.Devminor)) continue;
      if (!ParseNumber(FieldOf(b, f.pos), f.v)) {
        return Fail(fault(off, fmt::format("bad {} field {}", f.what, format::Quote(FieldOf(b, f.pos)))));
      }
    }
    if (h.Size < 0) return Fail(fault(off, fmt::format("negative size {}", h.Size)));

    if (h.Typeflag == kTypePAX || h.Typeflag == kTypePAXGlobal || h.Typeflag == kTypeGNULongName ||
        h.Typeflag == kTypeGNULongLink) {
      entryName_ = h.Name;
      auto data = readExtension(h.Size);
      if (!data) return Fail(data.error());
      if (h.Typeflag == kTypePAX) {
        if (Error err = parsePAX(*data, &local)) return Fail(err);
      } else if (h.Typeflag == kTypePAXGlobal) {
        // Only the values are carried over to globals_; a sparse flag set here ends with g.
        PAXRecords g;
        if (Error err = parsePAX(*data, &g)) return Fail(err);
        for (auto& [k, v] : g.values) globals_.values[k] = std::move(v);
      } else {
        (h.Typeflag == kTypeGNULongName ? longName : longLink) = std::string(CString(*data));
      }
      // A global header needs no entry behind it, so the end marker may follow it. Once a local
      // extension was seen, pending stays set.
      pending = pending || h.Typeflag != kTypePAXGlobal;
      // Name the coming entry in messages as far as it is known.
      entryName_.clear();
      const auto path = local.values.find(kPAXPath);
      if (path != local.values.end() && !path->second.empty()) {
        entryName_ = path->second;
      } else if (longName) {
        entryName_ = *longName;
      }
      continue;
    }

    // The GNU names go in before the PAX records, so a path or linkpath record wins over them.
    if (longName && !longName->empty()) h.Name = *longName;
    if (longLink && !longLink->empty()) h.Linkname = *longLink;
    // Merging by key on a copy lets an empty local value hide a global one for this entry alone;
    // apply() then keeps the header's field.
    PAXRecords merged = globals_;
    for (const auto& [k, v] : local.values) merged.values[k] = v;
    merged.sparse = local.sparse;
    apply(merged, &h);

    // Done after the extensions, since the final slash may come from a long name, and before
    // HeaderOnly(), so that an old directory loses its size too.
    if (h.Typeflag == kTypeRegA) {
      h.Typeflag = !h.Name.empty() && h.Name.back() == '/' ? kTypeDir : kTypeReg;
    } else if (h.Typeflag == kTypeCont) {
      h.Typeflag = kTypeReg;
    }
    // A sparse entry marked by PAX records in a ustar header has no such blocks; reading them
    // would eat its data.
    if (form == Form::kGNU && h.Typeflag == kTypeGNUSparse && b[kGNUIsExtended.off] != 0) {
      // Sparse extension blocks stand between the header and the data.
      Block ext;
      do {
        auto e = fill(ext);
        if (!e) return Fail(e.error());
        if (*e < kBlockSize) return Fail(cut(off, "sparse header cut"));
      } while (ext[kSparseIsExtended.off] != 0);
    }
    // This also drops a size set by a PAX record. Left in place, it would make skipEntry() swallow
    // the headers that follow.
    if (HeaderOnly(h.Typeflag)) h.Size = 0;

    entryOffset_ = off;
    entryName_ = h.Name;
    entrySize_ = remaining_ = h.Size;
    pad_ = Padding(h.Size);
    return h;
  }
}

// Passes on a single read of the source, so the result may be short before the data ends. An empty
// p gives 0 as well, which then says nothing about the end.
Result<size_t> Reader::Read(std::span<uint8_t> p) {
  if (err_) return Fail(err_);
  if (remaining_ == 0 || p.empty()) return size_t{0};
  const auto want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(p.size())));
  auto n = r_.Read(p.first(want));
  if (!n) {
    err_ = n.error();
    return Fail(err_);
  }
  // The source ended while data was still due. Storing the error makes Next() return it too.
  if (*n == 0) {
    err_ = dataCut(entryOffset_, entrySize_ - remaining_, entrySize_);
    return Fail(err_);
  }
  const size_t got = std::min(*n, want);
  remaining_ -= static_cast<int64_t>(got);
  offset_ += static_cast<int64_t>(got);
  return got;
}

}  // namespace vorn::tar
