/*
 * Keeps series inserts and tombstones in append-only files: entries are encoded to bytes, appended
 * through a buffered writer and read back through a memory mapping of the same file. A segment has
 * to be opened before InitForWrite, which scans the mapping for the end of the entries and places
 * the writer there; from then on size_ says where the next entry goes. Walks stop at the first
 * byte that is no valid flag, which the zero fill supplies. Compaction walks one segment and
 * appends the survivors to a newly created one, while clones share the mapping but cannot write.
 */
#include "tsdb/series_segment.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/errors/panic.h"
#include "pkg/file/file.h"
#include "tsdb/series_key.h"

namespace vorn::tsdb {

namespace {

using file::PathError;

std::string_view asText(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Segment positions are 32-bit: entries never start at or beyond 4 GiB.
constexpr uint64_t kMaxPosition = uint64_t(1) << 32;

// True when the entry decoded at the end of a writable segment is whole: an
// interrupted append leaves a prefix of an entry followed by the zero fill,
// which decodes as an entry with ID 0 or a key whose fields do not fill it.
bool wholeEntry(const SeriesEntry& e) {
  if (e.id == 0) return false;
  // A tombstone has no key, so a nonzero ID is all there is to check.
  if (e.flag != SeriesEntryInsertFlag) return true;
  auto parsed = ParseSeriesKey(e.key);
  if (!parsed) return false;
  // The fields must account for every byte the size field counts.
  size_t n = SeriesKeySize(parsed->first, parsed->second);
  return n == e.key.size();
}

// True for an empty view too, so an entry that ends exactly at the end of the mapping counts as
// followed by nothing but fill.
bool allZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; });
}

// Writes in chunks of at most 64 KiB, going on after short writes and retrying when a signal
// interrupts. pwrite leaves the descriptor's file position alone.
Error writeZeros(int fd, const std::string& path, size_t pos, size_t n) {
  std::string zeros(std::min<size_t>(n, 65536), '\0');
  while (n > 0) {
    size_t k = std::min(n, zeros.size());
    ssize_t w = ::pwrite(fd, zeros.data(), k, off_t(pos));
    if (w < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    pos += size_t(w);
    n -= size_t(w);
  }
  return Error();
}

}  // namespace

// ---- Header and entries -----------------------------------------------------

Result<int64_t> SeriesSegmentHeader::WriteTo(bufio::WriteSink& w) const {
  std::string b(SeriesSegmentMagic);
  b.push_back(char(Version));
  if (Error err = w.Write({reinterpret_cast<const uint8_t*>(b.data()), b.size()})) return Fail(err);
  return int64_t(b.size());
}

Result<SeriesSegmentHeader> ReadSeriesSegmentHeader(std::string_view data) {
  if (data.empty()) return Fail(ErrEOF);
  if (data.size() < SeriesSegmentMagic.size()) return Fail(ErrUnexpectedEOF);
  if (data.substr(0, SeriesSegmentMagic.size()) != SeriesSegmentMagic) return Fail(ErrInvalidSeriesSegment);
  // The magic matched but the version byte is absent, as with a 4-byte file; this check is what
  // makes reading data[4] valid.
  if (data.size() < SeriesSegmentHeaderSize) return Fail(ErrEOF);
  return SeriesSegmentHeader{uint8_t(data[4])};
}

Result<SeriesEntry> ReadSeriesEntry(std::string_view data) {
  SeriesEntry e;
  if (data.empty()) {
    return Fail(Wrapf(ErrSeriesDataMalformed, "entry flag at offset 0 runs past the end of the data (0 bytes)"));
  }
  const uint8_t flag = uint8_t(data[0]);
  // The flag is judged before the length, so a single zero byte at the very end of the data still
  // reads as the end of the entries and not as a cut-off entry.
  if (!IsValidSeriesEntryFlag(flag)) {
    e.size = 1;
    return e;
  }
  if (data.size() < SeriesEntryHeaderSize) {
    return Fail(Wrapf(ErrSeriesDataMalformed, "series ID at offset 1 runs past the end of the data ({} bytes)",
                      data.size()));
  }
  e.flag = flag;
  e.id = binaryutil::Uint64BE(reinterpret_cast<const uint8_t*>(data.data()) + 1);
  e.size = SeriesEntryHeaderSize;
  if (flag == SeriesEntryInsertFlag) {
    auto key = ReadSeriesKey(data.substr(SeriesEntryHeaderSize));
    if (!key) {
      return Fail(Wrapf(ErrSeriesDataMalformed, "key at offset {} runs past the end of the data ({} bytes)",
                        SeriesEntryHeaderSize, data.size()));
    }
    // The key is a view that includes its own length bytes, so adding its size to the 9 header
    // bytes gives the distance to the next entry.
    e.key = key->first;
    e.size += e.key.size();
  }
  return e;
}

std::string AppendSeriesEntry(std::string dst, uint8_t flag, uint64_t id, std::string_view key) {
  if (!IsValidSeriesEntryFlag(flag)) Panic(fmt::format("unreachable: invalid flag: {}", flag));
  dst.push_back(char(flag));
  binaryutil::AppendUint64BE(&dst, id);
  // No separate length is written: the key's own bytes tell ReadSeriesKey where it ends. For a
  // tombstone the key argument is ignored.
  if (flag == SeriesEntryInsertFlag) dst.append(key);
  return dst;
}

// The shift is capped at 28; segment 3, for example, gives 1 << 25, or 32 MiB. The sum 22 + id is
// computed as int, so it does not wrap even for ID 65535.
uint32_t SeriesSegmentSize(uint16_t id) { return uint32_t(1) << std::min<int>(22 + id, 28); }

Result<uint16_t> ParseSeriesSegmentFilename(std::string_view name) {
  uint32_t v = 0;
  const char* end = name.data() + name.size();
  auto [p, ec] = std::from_chars(name.data(), end, v, 16);
  // The whole name has to be consumed: "000a" gives 10, while "000a.initializing", the temporary
  // name CreateSeriesSegment uses, stops at the dot and is refused.
  if (name.empty() || ec != std::errc() || p != end) {
    return Fail(Errorf("not a series segment file name: {}", name));
  }
  return uint16_t(v);
}

std::string SeriesSegmentFilename(uint16_t id) { return fmt::format("{:04x}", id); }

// ---- SeriesSegment ----------------------------------------------------------

SeriesSegment::~SeriesSegment() { (void)Close(); }

Error SeriesSegment::checkHeader() {
  auto hdr = ReadSeriesSegmentHeader(Data());
  Error err;
  if (!hdr) {
    err = hdr.error();
  } else if (hdr->Version != SeriesSegmentVersion) {
    err = ErrInvalidSeriesSegmentVersion;
  }
  // Close's own result is dropped so that the caller sees the header problem, named by path.
  if (err) {
    (void)Close();
    return Wrapf(err, "series segment {}", path_);
  }
  return Error();
}

Error SeriesSegment::Open() {
  // Passing the full size makes the mapping cover the space of later appends as well, so it need
  // not be remapped as entries are added.
  auto m = mmap::Map(path_, int64_t(SeriesSegmentSize(id_)));
  if (!m) return m.error();
  data_ = std::make_shared<const mmap::Mapping>(std::move(*m));
  readOnly_ = false;
  return checkHeader();
}

Error SeriesSegment::OpenReadOnly() {
  auto m = mmap::Mapping::FromPath(path_);
  if (!m) return m.error();
  data_ = std::make_shared<const mmap::Mapping>(std::move(*m));
  readOnly_ = true;
  return checkHeader();
}

std::string_view SeriesSegment::Data() const {
  if (data_ == nullptr) return {};
  return asText(data_->bytes());
}

std::string_view SeriesSegment::Slice(size_t pos) const {
  std::string_view d = Data();
  // substr throws for a position past the end, hence the test before it.
  return pos >= d.size() ? std::string_view() : d.substr(pos);
}

Result<SeriesEntry> SeriesSegment::entryAt(size_t pos) const {
  // Beyond this bound a position no longer fits the low 32 bits of an offset and would be cut to a
  // wrong one.
  if (pos >= kMaxPosition) {
    return Fail(Wrapf(ErrSeriesDataMalformed, "series segment {}: entries run past position {}", path_, kMaxPosition));
  }
  auto e = ReadSeriesEntry(Slice(pos));
  if (!e) return Fail(Wrapf(e.error(), "series segment {} at position {}", path_, pos));
  return e;
}

// Walks from the header to the first invalid flag or the end of the mapping. It needs file_ to be
// open already, because the repair writes through that descriptor; the mapping itself is
// read-only.
Result<size_t> SeriesSegment::findEnd() {
  const std::string_view d = Data();
  size_t pos = SeriesSegmentHeaderSize;
  while (pos < d.size()) {
    auto e = ReadSeriesEntry(d.substr(pos));
    // The mapping covers the full size, which every append fits in, so even
    // the prefix of an interrupted append decodes: a failure is damage.
    if (!e) return Fail(Wrapf(e.error(), "series segment {} at position {}", path_, pos));
    if (e->flag == 0) break;
    if (wholeEntry(*e)) {
      pos += e->size;
      continue;
    }
    // An entry whose fields do not hold together: the remains of an
    // interrupted append when nothing but the zero fill follows it.
    const size_t torn = e->size;
    // Nonzero bytes after the broken entry mean that more was written behind it, so it is reported
    // as damage and left untouched.
    if (!allZero(d.substr(pos + torn))) {
      return Fail(Wrapf(ErrSeriesDataMalformed, "series segment {}: damaged entry at position {}", path_, pos));
    }
    // Trims the trailing zeros so that only bytes up to the last nonzero one are rewritten. If
    // just the flag byte reached the file, used shrinks to 1; it cannot reach 0, since the flag at
    // pos is 1 or 2.
    size_t used = torn;
    while (used > 0 && d[pos + used - 1] == 0) --used;
    if (Error err = writeZeros(file_->fd(), path_, pos, used)) return Fail(err);
    // The zeros are synced before any new entry can be appended at this position.
    if (Error err = file_->Sync()) return Fail(err);
    Logger.Warn("Removed the remains of an interrupted append from series segment",
                {logger::String("path", path_), logger::Uint64("position", pos), logger::Uint64("bytes", used)});
    break;
  }
  if (pos >= kMaxPosition) {
    return Fail(Wrapf(ErrSeriesDataMalformed, "series segment {}: entries run past position {}", path_, kMaxPosition));
  }
  return pos;
}

Error SeriesSegment::InitForWrite() {
  if (data_ == nullptr) return Errorf("series segment {} is not open", path_);
  if (readOnly_) return Errorf("series segment {} is open read-only", path_);
  // There is no O_TRUNC, because the existing entries have to survive.
  auto f = bufio::FileSink::Open(path_, O_WRONLY | O_CREAT, 0666);
  if (!f) return f.error();
  file_ = std::move(*f);
  auto end = findEnd();
  // The seek is needed because a newly opened file starts at position 0, where the header is.
  Error err = end ? file_->Seek(int64_t(*end)) : end.error();
  if (err) {
    file_.reset();
    return err;
  }
  // The cast loses nothing: findEnd refuses positions of 2^32 and above.
  size_ = uint32_t(*end);
  // The writer holds a plain pointer to file_, so it must be dropped before the file is.
  w_ = std::make_unique<bufio::BufferedWriter>(file_.get(), SeriesSegmentWriteBufferSize);
  return Error();
}

// Each step runs even if an earlier one failed, and the first failure is returned. Both pointers
// end up null, so a second call does nothing and succeeds.
Error SeriesSegment::CloseForWrite() {
  Error err;
  if (w_ != nullptr) {
    err = w_->Flush();
    w_.reset();
  }
  if (file_ != nullptr) {
    Error cerr = file_->Close();
    if (!err) err = cerr;
    file_.reset();
  }
  return err;
}

Error SeriesSegment::Close() {
  Error err = CloseForWrite();
  // Gives up only this segment's share; the mapping lives on while a clone still holds it.
  data_.reset();
  return err;
}

bool SeriesSegment::CanWrite(std::string_view entry) const {
  // The sum is taken in 64 bits so that a huge entry cannot wrap around and seem to fit. An entry
  // that ends exactly at the full size is accepted.
  return w_ != nullptr && uint64_t(size_) + entry.size() <= SeriesSegmentSize(id_);
}

Result<int64_t> SeriesSegment::WriteLogEntry(std::string_view entry) {
  if (!CanWrite(entry)) return Fail(ErrSeriesSegmentNotWritable);
  // Taken before size_ advances, so it is where the entry starts: in segment 2 with 5 bytes in
  // use, 2 * 2^32 + 5 = 8589934597. The entry may still sit in the buffer, and walks do not see it
  // until Flush.
  const int64_t offset = JoinSeriesOffset(id_, size_);
  if (Error err = w_->Write({reinterpret_cast<const uint8_t*>(entry.data()), entry.size()})) return Fail(err);
  size_ += uint32_t(entry.size());
  return offset;
}

Error SeriesSegment::Flush() { return w_ == nullptr ? Error() : w_->Flush(); }

Error SeriesSegment::ForEachEntry(const SeriesEntryFunc& fn) const {
  return ForEachEntry(fn, std::numeric_limits<int64_t>::max());
}

Error SeriesSegment::ForEachEntry(const SeriesEntryFunc& fn, int64_t maxOffset) const {
  const size_t end = Data().size();
  for (size_t pos = SeriesSegmentHeaderSize; pos < end;) {
    // The position is clamped before the cast so that one past 32 bits cannot wrap to a small
    // offset; entryAt then reports it as an error. Checking the bound before decoding keeps the
    // walk away from bytes still being appended.
    if (JoinSeriesOffset(id_, uint32_t(std::min<size_t>(pos, kMaxPosition - 1))) > maxOffset) return Error();
    auto e = entryAt(pos);
    if (!e) return e.error();
    if (e->flag == 0) return Error();
    VORN_RETURN_IF_ERROR(fn(e->flag, e->id, JoinSeriesOffset(id_, uint32_t(pos)), e->key));
    pos += e->size;
  }
  return Error();
}

Error SeriesSegment::AppendSeriesIDs(std::vector<uint64_t>* ids) const {
  return ForEachEntry([ids](uint8_t flag, uint64_t id, int64_t, std::string_view) {
    if (flag == SeriesEntryInsertFlag) ids->push_back(id);
    return Error();
  });
}

Result<uint64_t> SeriesSegment::MaxSeriesID() const {
  uint64_t max = 0;
  Error err = ForEachEntry([&max](uint8_t flag, uint64_t id, int64_t, std::string_view) {
    if (flag == SeriesEntryInsertFlag && id > max) max = id;
    return Error();
  });
  if (err) return Fail(err);
  return max;
}

// With no writer, and with readOnly_ set, the clone refuses both WriteLogEntry and InitForWrite.
// Its size_ is a snapshot that does not follow later appends to the source.
std::unique_ptr<SeriesSegment> SeriesSegment::Clone() const {
  auto c = std::make_unique<SeriesSegment>(id_, path_);
  c->data_ = data_;
  c->size_ = size_;
  c->readOnly_ = true;
  return c;
}

Error SeriesSegment::CompactToPath(const std::string& path, const std::function<bool(uint64_t id)>& isDeleted) const {
  auto dst = CreateSeriesSegment(id_, path);
  if (!dst) return dst.error();
  SeriesSegment& out = **dst;
  VORN_RETURN_IF_ERROR(out.InitForWrite());

  uint64_t maxID = 0;
  bool maxDropped = false;
  std::string buf;
  Error err = ForEachEntry([&](uint8_t flag, uint64_t id, int64_t, std::string_view key) -> Error {
    // Tracks the highest ID so far and whether an entry of it was dropped. With inserts 5 and 9
    // and 9 deleted, maxDropped ends true and a tombstone of 9 is added; a later live insert of 10
    // resets it and none is needed.
    if (id >= maxID) {
      if (id > maxID) maxDropped = false;
      maxID = id;
    }
    if (isDeleted(id)) {
      if (id == maxID) maxDropped = true;
      return Error();
    }
    if (flag == SeriesEntryTombstoneFlag) return Errorf("[series id {}]: tombstone entry but exists in index", id);
    buf = AppendSeriesEntry(std::move(buf), flag, id, key);
    auto off = out.WriteLogEntry(buf);
    // Clearing the buffer matters because AppendSeriesEntry adds to what it is given; without it
    // each write would repeat the previous entries.
    buf.clear();
    return off ? Error() : off.error();
  });
  if (!err && maxDropped) {
    buf = AppendSeriesEntry(std::move(buf), SeriesEntryTombstoneFlag, maxID, {});
    auto off = out.WriteLogEntry(buf);
    if (!off) err = off.error();
  }
  if (err) return err;

  const int64_t size = out.Size();
  VORN_RETURN_IF_ERROR(out.Close());
  // The cut comes after Close, once the buffered entries are in the file and the mapping of its
  // full size is released.
  if (::truncate(path.c_str(), off_t(size)) != 0) return PathError("truncate", path, errno);
  return Error();
}

// ---- Free functions ---------------------------------------------------------

Result<std::unique_ptr<SeriesSegment>> CreateSeriesSegment(uint16_t id, const std::string& path) {
  // The file is completed under a temporary name and only then renamed, so an interrupted creation
  // does not leave a half-made segment at path. O_TRUNC discards leftovers of an earlier attempt.
  const std::string tmp = path + ".initializing";
  auto f = bufio::FileSink::Open(tmp, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!f) return Fail(f.error());
  bufio::FileSink& file = **f;
  if (auto n = SeriesSegmentHeader{}.WriteTo(file); !n) return Fail(n.error());
  // Growing the file fills it with zero bytes, which decode as an invalid flag, so a new segment
  // reads as having no entries.
  if (::ftruncate(file.fd(), off_t(SeriesSegmentSize(id))) != 0) return Fail(PathError("truncate", tmp, errno));
  if (Error err = file.Sync()) return Fail(err);
  if (Error err = file.Close()) return Fail(err);
  if (Error err = file::RenameFile(tmp, path)) return Fail(err);

  auto s = std::make_unique<SeriesSegment>(id, path);
  if (Error err = s->Open()) return Fail(err);
  return s;
}

std::vector<std::unique_ptr<SeriesSegment>> CloneSeriesSegments(
    std::span<const std::unique_ptr<SeriesSegment>> segments) {
  std::vector<std::unique_ptr<SeriesSegment>> out;
  out.reserve(segments.size());
  for (const auto& s : segments) out.push_back(s->Clone());
  return out;
}

SeriesSegment* FindSegment(std::span<const std::unique_ptr<SeriesSegment>> segments, uint16_t id) {
  for (const auto& s : segments) {
    if (s->ID() == id) return s.get();
  }
  return nullptr;
}

// The offset must point at the key and not at its entry: for an entry at position 5, the key
// starts 9 bytes later, at 14. The result is a view into the segment's mapping and is valid only
// while that mapping is held.
Result<std::string_view> ReadSeriesKeyFromSegments(std::span<const std::unique_ptr<SeriesSegment>> segments,
                                                   int64_t offset) {
  auto [id, pos] = SplitSeriesOffset(offset);
  const SeriesSegment* s = FindSegment(segments, id);
  if (s == nullptr) return std::string_view();
  std::string_view data = s->Slice(pos);
  auto key = ReadSeriesKey(data);
  if (!key) return Fail(Wrapf(key.error(), "series segment {} at position {}", s->Path(), pos));
  return key->first;
}

}  // namespace vorn::tsdb
