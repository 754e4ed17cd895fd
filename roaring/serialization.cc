// The portable byte form: container bodies, the writer, the copying stream
// reader and the zero-copy buffer reader.
#include "roaring/serialization.h"

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/bufio/bufio.h"
#include "roaring/array_container.h"
#include "roaring/bitmap.h"
#include "roaring/bitmap_container.h"
#include "roaring/popcnt_slices.h"
#include "roaring/run_container.h"

namespace vorn::roaring {

using binaryutil::PutUint16LE;
using binaryutil::PutUint32LE;
using binaryutil::Uint16LE;
using binaryutil::Uint32LE;

namespace {

// Marks the failures of the checks beyond the layout, so that the readers
// can name the container's key and the body's offset.
const Error errInvalidBody = NewError("invalid container body");

// The wrapped sentinel lets readError recognise these failures through Is, while the message shown
// stays the formatted text alone.
template <typename... Args>
Error invalidBody(fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(errInvalidBody, fmt::format(f, std::forward<Args>(args)...));
}

std::span<const uint8_t> bytesOf(const uint8_t* p, int64_t n) { return {p, size_t(n)}; }

// The runs of a body checked: in order (the stored format's own text), each
// within 65535, and how many values they hold; touching runs are counted as
// one.
struct RunScan {
  // Wider than 16 bits because a full container holds 65536 values.
  int64_t values = 0;
  // Set when a run starts right after the previous one ends, as with 5..7 followed by 8; the
  // readers then rebuild the list through joinTouching.
  bool touching = false;
};

// Both readers pass their runs through here before building a container. The order check comes
// before the range check, so prevLast is exact: the turn before has already refused a run that
// passes 65535.
Result<RunScan> scanRuns(View<interval16> runs) {
  RunScan scan;
  for (int64_t i = 0; i < runs.size(); ++i) {
    const interval16 r = runs[i];
    if (i > 0) {
      const uint16_t prevLast = runs[i - 1].last();
      // Equality counts as out of order too, since a value shared by two runs would be counted
      // twice. This error is not marked with errInvalidBody, so readError hands its text on
      // without key and offset.
      if (prevLast >= r.start) {
        return Failf(
            "error: stored runContainer had runs that were not in sorted order!! (b.iv[i-1={}].last = {} >= "
            "encRun[i={}] = {})",
            i - 1, prevLast, i, r.start);
      }
      if (int64_t(prevLast) + 1 == r.start) scan.touching = true;
    }
    // The wide form of the last value is needed for this comparison, as 16 bits would wrap: start
    // 65535 with length 1 ends at 65536 and is refused.
    if (r.lastWide() > maxLowBit) return Fail(invalidBody("run {} of {} values from {} passes 65535", i, r.runlen(), r.start));
    scan.values += r.runlen();
  }
  return scan;
}

// The runs with touching neighbours joined, in storage of their own.
Store<interval16> joinTouching(View<interval16> runs) {
  // Joining can only shorten the list, so the input's size is enough capacity.
  Store<interval16> out = Store<interval16>::withCapacity(runs.size());
  for (int64_t i = 0; i < runs.size(); ++i) {
    const interval16 r = runs[i];
    // Expects runs that scanRuns has accepted. The comparison is with the run last written, so a
    // chain of three or more touching runs collapses into one.
    if (!out.empty() && out.back().lastWide() + 1 == r.start) {
      interval16& last = out.data()[out.size() - 1];
      // The new length is the distance from the joined start to the new last value: {5, 2}
      // followed by {8, 0} gives 8 - 5 = 3, so {5, 3}.
      last.length = uint16_t(r.lastWide() - last.start);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Equal neighbours fail as well, so a duplicate is refused. With no value or a single one there is
// no pair to compare and the check passes.
Error checkAscending(U16s v) {
  for (int64_t i = 1; i < v.size(); ++i) {
    if (v[i - 1] >= v[i]) return invalidBody("array value {} at position {} does not follow {}", v[i], i, v[i - 1]);
  }
  return Error();
}

// A failed check of the container of key whose body is at offset.
Error bodyError(uint16_t key, int64_t offset, const Error& what) {
  // Takes over the text of what, not the error itself; offset counts from the first byte of the
  // serialization.
  return Errorf("roaring: container of key {} at offset {}: {}", key, offset, what.message());
}

// A reader's failure: the checks beyond the layout name the container;
// stream failures and the format's own texts pass unchanged.
Error readError(uint16_t key, int64_t offset, const Error& err) {
  return err.Is(errInvalidBody) ? bodyError(key, offset, err) : err;
}

}  // namespace

// ---- Container bodies ---------------------------------------------------------

Result<int64_t> arrayContainer::writeTo(bufio::WriteSink& w) const {
  // The values go out as they lie in memory without conversion, so that layout has to match the
  // format's little-endian one.
  const int64_t n = 2 * content.size();
  if (Error err = w.Write(bytesOf(content.view().bytes(), n))) return Fail(err);
  return n;
}

// The number of bytes to read comes from the current size of content, so the caller must create
// the container with the header's cardinality first. On failure content may be partly filled, and
// the caller drops the container.
Result<int64_t> arrayContainer::readFrom(bufio::ReadSource& r) {
  const int64_t n = 2 * content.size();
  if (Error err = bufio::ReadFull(r, {reinterpret_cast<uint8_t*>(content.data()), size_t(n)})) return Fail(err);
  if (Error err = checkAscending(values())) return Fail(err);
  return n;
}

Result<int64_t> bitmapContainer::writeTo(bufio::WriteSink& w) const {
  // A reader picks the body's kind from the header's cardinality, so a bitmap body with 4096
  // values or fewer would be parsed as an array and throw off everything after it.
  if (cardinality <= arrayDefaultMaxSize) {
    return Fail(NewError("refusing to write bitmap container with cardinality of array container"));
  }
  const int64_t n = bitmapContainerWords * wordSizeInBytes;
  if (Error err = w.Write(bytesOf(words().bytes(), n))) return Fail(err);
  return n;
}

// Recounts the set bits instead of taking a number from outside, which gives
// roaringArray::readFrom something independent to compare with the header.
Result<int64_t> bitmapContainer::readFrom(bufio::ReadSource& r) {
  const int64_t n = bitmapContainerWords * wordSizeInBytes;
  if (Error err = bufio::ReadFull(r, {reinterpret_cast<uint8_t*>(bitmap.data()), size_t(n)})) return Fail(err);
  cardinality = popcntSlice(words());
  return n;
}

// Count and runs are gathered in one buffer and leave in a single Write; one run makes 2 + 4 = 6
// bytes.
Result<int64_t> runContainer16::writeTo(bufio::WriteSink& w) const {
  const int64_t runsBytes = int64_t(sizeof(interval16)) * iv.size();
  std::vector<uint8_t> buf(static_cast<size_t>(baseDiskRc16Size + runsBytes));
  PutUint16LE(buf.data(), uint16_t(iv.size()));
  moveBytes(buf.data() + baseDiskRc16Size, iv.view().bytes(), size_t(runsBytes));
  if (Error err = w.Write(buf)) return Fail(err);
  return int64_t(buf.size());
}

Result<int64_t> runContainer16::readFrom(bufio::ReadSource& r) {
  // Emptied first, so a failed read leaves an empty container; the new runs stay in a local store
  // until scanRuns has accepted them.
  iv = Store<interval16>();
  card.store(0, std::memory_order_relaxed);
  uint8_t count[2];
  if (Error err = bufio::ReadFull(r, count)) return Fail(err);
  const int64_t nruns = Uint16LE(count);
  // The count has 16 bits, so this allocation stays below 256 KiB whatever the stream says. A
  // count of zero gets through here with no values, and the caller then refuses it because a
  // header cardinality is at least 1.
  Store<interval16> runs(nruns);
  if (Error err = bufio::ReadFull(r, {reinterpret_cast<uint8_t*>(runs.data()), size_t(4 * nruns)})) return Fail(err);
  auto scan = scanRuns(runs.view());
  if (!scan) return Fail(scan.error());
  iv = scan->touching ? joinTouching(runs.view()) : std::move(runs);
  card.store(scan->values, std::memory_order_relaxed);
  // Counts the bytes taken from the stream, not the size after joining: two touching runs consume
  // 10 bytes though one run remains. The caller adds this up to locate the next body.
  return baseDiskRc16Size + 4 * nruns;
}

// ---- Sizes ----------------------------------------------------------------------

uint64_t roaringArray::headerSize() const {
  // Must stay in step with the layout that writeTo builds. One container without runs gives 8 + 8
  // = 16 bytes; with runs, one container gives 4 + 1 + 4 = 9 and four give 4 + 1 + 32 = 37.
  const uint64_t n = uint64_t(size());
  if (hasRunCompression()) {
    const uint64_t f = (n + 7) / 8;
    if (int64_t(n) < noOffsetThreshold) return 4 + f + 4 * n;
    return 4 + f + 8 * n;
  }
  return 8 + 8 * n;
}

uint64_t roaringArray::serializedSizeInBytes() const {
  uint64_t n = headerSize();
  for (const ContainerRef& c : containers) n += uint64_t(c->serializedSizeInBytes());
  return n;
}

// ---- Writer -----------------------------------------------------------------------

Result<int64_t> roaringArray::writeTo(bufio::WriteSink& w) const {
  // The header needs the cardinality and size of all containers, so it is built completely in
  // memory and written before the first body.
  const int64_t n = size();
  const bool hasRun = hasRunCompression();
  const int64_t f = hasRun ? (n + 7) / 8 : 0;
  const int64_t cookiePart = hasRun ? 4 : 8;
  const bool withOffsets = !hasRun || n >= noOffsetThreshold;
  const int64_t headerBytes = cookiePart + f + 4 * n + (withOffsets ? 4 * n : 0);
  std::vector<uint8_t> header(static_cast<size_t>(headerBytes));
  uint8_t* p = header.data();
  if (hasRun) {
    PutUint16LE(p, serialCookie);
    // Storing n - 1 lets 65536 containers fit in 16 bits. It cannot wrap below zero, because this
    // branch requires a run container and so at least one container.
    PutUint16LE(p + 2, uint16_t(n - 1));
    for (int64_t i = 0; i < n; ++i) {
      // The buffer starts zeroed, so setting bits is enough. Container 9, for example, sets bit 1
      // of the second flag byte.
      if (containers[size_t(i)]->containerType() == run16Contype) p[4 + i / 8] |= uint8_t(1u << (i % 8));
    }
  } else {
    PutUint32LE(p, serialCookieNoRunContainer);
    PutUint32LE(p + 4, uint32_t(n));
  }
  uint8_t* desc = p + cookiePart + f;
  for (int64_t i = 0; i < n; ++i) {
    PutUint16LE(desc + 4 * i, keys[size_t(i)]);
    // Less one, so that a full container's 65536 fits in 16 bits; an empty container has no
    // representation here.
    PutUint16LE(desc + 4 * i + 2, uint16_t(containers[size_t(i)]->getCardinality() - 1));
  }
  if (withOffsets) {
    uint8_t* offsets = desc + 4 * n;
    // The first body begins right after the header, and each later offset adds the size of the
    // body before it: four containers of one run each give 37, 43, 49 and 55.
    uint64_t offset = uint64_t(headerBytes);
    for (int64_t i = 0; i < n; ++i) {
      PutUint32LE(offsets + 4 * i, uint32_t(offset));
      const container& c = *containers[size_t(i)];
      if (c.containerType() == run16Contype) {
        offset += uint64_t(c.serializedSizeInBytes());
      } else {
        // The size follows from the cardinality, the same test by which a reader picks the kind:
        // 4097 values give 8192 bytes, 3 values give 6.
        offset += c.getCardinality() > arrayDefaultMaxSize ? 8192 : 2 * uint64_t(c.getCardinality());
      }
    }
  }
  if (Error err = w.Write(header)) return Fail(err);
  int64_t written = headerBytes;
  // Bodies follow in the order of the descriptive header. A container that refuses or a sink that
  // fails ends the loop, with the header and earlier bodies already handed to the sink.
  for (const ContainerRef& c : containers) {
    auto k = c->writeTo(w);
    if (!k) return Fail(k.error());
    written += *k;
  }
  return written;
}

Result<std::string> roaringArray::toBytes() const {
  bufio::StringSink sink;
  auto n = writeTo(sink);
  if (!n) return Fail(n.error());
  return std::move(sink.data);
}

// ---- Stream reader --------------------------------------------------------------------

Result<int64_t> roaringArray::readFrom(bufio::ReadSource& r) {
  // Old contents go before anything is read, and fail clears again, so an error at any point
  // leaves an empty array rather than the old or a partial one.
  clear();
  auto fail = [this](Error err) {
    clear();
    return Fail(std::move(err));
  };
  uint8_t word[4];
  if (Error err = bufio::ReadFull(r, word)) {
    return fail(Errorf("error in roaringArray.readFrom: could not read initial cookie: {}", err.message()));
  }
  const uint32_t cookie = Uint32LE(word);
  int64_t count = 4;
  int64_t n = 0;
  std::vector<uint8_t> runFlags;
  // In the run form the upper half of this word holds n - 1, so the low half alone is compared.
  // The other form is matched on the whole word, which refuses 12346 with any high bit set.
  if ((cookie & 0xFFFF) == serialCookie) {
    n = int64_t(cookie >> 16) + 1;
    runFlags.resize(size_t((n + 7) / 8));
    if (Error err = bufio::ReadFull(r, runFlags)) {
      return fail(Errorf("error in readFrom: could not read the runContainer bit flags of length {} bytes: {}",
                         runFlags.size(), err.message()));
    }
    count += int64_t(runFlags.size());
  } else if (cookie == serialCookieNoRunContainer) {
    if (Error err = bufio::ReadFull(r, word)) {
      return fail(Errorf("error in roaringArray.readFrom: when reading size, got: {}", err.message()));
    }
    n = Uint32LE(word);
    count += 4;
  } else {
    return fail(NewError("error in roaringArray.readFrom: did not find expected serialCookie in header"));
  }
  // Has to come before the allocation below, since n may be any 32-bit number in the form without
  // runs.
  if (n > maxContainers) return fail(NewError("It is logically impossible to have more than (1<<16) containers."));
  std::vector<uint8_t> desc(static_cast<size_t>(4 * n));
  if (Error err = bufio::ReadFull(r, desc)) return fail(err);
  count += 4 * n;
  // The run form has at least one container and therefore at least one flag byte, so an empty
  // vector reliably means the other form.
  const bool hasRunFlags = !runFlags.empty();
  if (!hasRunFlags || n >= noOffsetThreshold) {
    // The offsets are not used; a stream that ends here fails at the first
    // body.
    std::vector<uint8_t> skip(static_cast<size_t>(4 * n));
    (void)bufio::ReadFull(r, skip);
    count += 4 * n;
  }
  reserve(n);
  for (int64_t i = 0; i < n; ++i) {
    const uint16_t key = Uint16LE(desc.data() + 4 * i);
    const int64_t card = int64_t(Uint16LE(desc.data() + 4 * i + 2)) + 1;
    // keys.back() is the container appended in the previous turn. Equal keys fail too, so no key
    // can occur twice.
    if (i > 0 && key <= keys.back()) {
      return fail(bodyError(key, count, Errorf("key does not follow key {}", keys.back())));
    }
    const bool isRun = hasRunFlags && (runFlags[size_t(i / 8)] >> (i % 8)) & 1;
    ContainerRef c;
    // The flag decides before the cardinality does, so a run container may hold any number of
    // values. Without it, 4096 values make an array and 4097 a bitmap.
    if (isRun) {
      c = newRunContainer16();
    } else if (card <= arrayDefaultMaxSize) {
      c = newArrayContainerSize(card);
    } else {
      c = newBitmapContainer();
    }
    auto k = c->readFrom(r);
    if (!k) return fail(readError(key, count, k.error()));
    // Catches a bitmap whose set bits, or a run list whose total, disagree with the header. An
    // array was sized from card, so it agrees by construction.
    if (c->getCardinality() != card) {
      return fail(bodyError(key, count, Errorf("the body holds {} values, the header {}", c->getCardinality(), card)));
    }
    if (c->containerType() == bitmapContype) static_cast<bitmapContainer&>(*c).cardinality = card;
    // false because the container owns what it read; fromBuffer passes true for its views.
    appendContainer(key, std::move(c), false);
    // Added after the container is accepted, so in the messages above count is still the offset
    // where this body starts.
    count += *k;
  }
  return count;
}

// ---- Buffer reader ------------------------------------------------------------------------

Result<int64_t> roaringArray::fromBuffer(std::span<const uint8_t> buf, std::shared_ptr<const void> owner) {
  // The containers keep pointers into buf and share owner to hold that memory. With a null owner
  // the caller has to keep buf alive and unchanged as long as containers view it.
  clear();
  auto fail = [this](Error err) {
    clear();
    return Fail(std::move(err));
  };
  const int64_t len = int64_t(buf.size());
  // Eight bytes is an empty bitmap, the shortest serialization, and having them lets both cookie
  // branches read the second word without another check.
  if (len < 8) return fail(Errorf("buffer too small, expecting at least 8 bytes, was {}", len));
  const uint8_t* b = buf.data();
  const uint32_t cookie = Uint32LE(b);
  int64_t n = 0, pos = 0;
  const uint8_t* runFlags = nullptr;
  if ((cookie & 0xFFFF) == serialCookie) {
    n = int64_t(cookie >> 16) + 1;
    const int64_t f = (n + 7) / 8;
    if (4 + f > len) return fail(Errorf("malformed bitmap, is-run bitmap overruns buffer at {}", 4 + f));
    runFlags = b + 4;
    pos = 4 + f;
  } else if (cookie == serialCookieNoRunContainer) {
    n = Uint32LE(b + 4);
    pos = 8;
  } else {
    return fail(NewError("error in roaringArray.readFrom: did not find expected serialCookie in header"));
  }
  if (n > maxContainers) return fail(NewError("It is logically impossible to have more than (1<<16) containers."));
  if (pos + 4 * n > len) {
    return fail(Errorf("malfomred bitmap, key-cardinality slice overruns buffer at {}", pos + 4 * n));
  }
  const uint8_t* desc = b + pos;
  pos += 4 * n;
  // The skipped offsets are not checked against len. If they are cut short, pos ends up beyond len
  // and the first body's bounds check fails; with n = 0 nothing is added.
  if (runFlags == nullptr || n >= noOffsetThreshold) pos += 4 * n;
  reserve(n);
  for (int64_t i = 0; i < n; ++i) {
    const uint16_t key = Uint16LE(desc + 4 * i);
    const int64_t card = int64_t(Uint16LE(desc + 4 * i + 2)) + 1;
    if (i > 0 && key <= keys.back()) {
      return fail(bodyError(key, pos, Errorf("key does not follow key {}", keys.back())));
    }
    // pos moves past the run count before the runs are checked, so the body's own start is kept
    // for the messages.
    const int64_t at = pos;
    ContainerRef c;
    if (runFlags != nullptr && (runFlags[i / 8] >> (i % 8)) & 1) {
      // Bounds are checked in two steps, since the run count must itself be readable before it can
      // tell how long the runs are.
      if (pos + 2 > len) return fail(Errorf("malformed bitmap, a run container's run count overruns buffer at {}", pos));
      const int64_t nruns = Uint16LE(b + pos);
      pos += 2;
      if (pos + 4 * nruns > len) {
        return fail(Errorf("malformed bitmap, a run container overruns buffer at {}:{}", pos, pos + 4 * nruns));
      }
      const View<interval16> runs(b + pos, nruns);
      auto scan = scanRuns(runs);
      if (!scan) return fail(readError(key, at, scan.error()));
      if (scan->values != card) {
        return fail(bodyError(key, at, Errorf("the body holds {} values, the header {}", scan->values, card)));
      }
      // Touching runs are joined, which needs a copy.
      Store<interval16> store = scan->touching ? joinTouching(runs) : Store<interval16>::Viewing(b + pos, nruns, owner);
      c = makeRef<runContainer16>(std::move(store), card);
      pos += 4 * nruns;
    } else if (card > arrayDefaultMaxSize) {
      const int64_t bytes = bitmapContainerWords * wordSizeInBytes;
      if (pos + bytes > len) return fail(Errorf("malformed bitmap, a bitmap container overruns buffer at {}:{}", pos, pos + bytes));
      Store<uint64_t> words = Store<uint64_t>::Viewing(b + pos, bitmapContainerWords, owner);
      // Counting reads the whole body once here, so a disagreement shows now and not in a later
      // operation.
      const int64_t bits = popcntSlice(words.view());
      if (bits != card) return fail(bodyError(key, at, Errorf("the body holds {} values, the header {}", bits, card)));
      c = makeRef<bitmapContainer>(std::move(words), card);
      pos += bytes;
    } else {
      if (pos + 2 * card > len) {
        return fail(Errorf("malformed bitmap, an array container overruns buffer at {}:{}", pos, pos + 2 * card));
      }
      const U16s values(b + pos, card);
      if (Error err = checkAscending(values)) return fail(readError(key, at, err));
      c = makeRef<arrayContainer>(Store<uint16_t>::Viewing(b + pos, card, owner));
      pos += 2 * card;
    }
    // true marks the container for copying before a change, so that changing the bitmap does not
    // write into the caller's buffer.
    appendContainer(key, std::move(c), true);
  }
  // The position after the last body, which may be less than len; bytes that follow are left to
  // the caller.
  return pos;
}

// ---- Bitmap wrappers ----------------------------------------------------------------------

Result<std::string> Bitmap::MarshalBinary() const {
  bufio::StringSink sink;
  bufio::BufferedWriter w(&sink, 4096);
  auto n = WriteTo(w);
  if (!n) return Fail(n.error());
  // The last bytes may still sit in the writer's buffer, so this must come before the sink's data
  // is moved out.
  if (Error err = w.Flush()) return Fail(err);
  return std::move(sink.data);
}

Result<std::string> Bitmap::ToBase64() const {
  auto bytes = ToBytes();
  if (!bytes) return Fail(bytes.error());
  return base64Encode(*bytes);
}

Error Bitmap::UnmarshalBinary(std::span<const uint8_t> data) {
  // The input is copied and read as a stream, so the bitmap does not refer to data afterwards.
  bufio::StringSource src(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  auto n = ReadFrom(src);
  return n ? Error() : n.error();
}

Result<int64_t> Bitmap::FromBase64(std::string_view text) {
  auto bytes = base64Decode(text);
  if (!bytes) {
    // The stream reader, which would empty the bitmap, is not reached when decoding fails, so it
    // is emptied here.
    Clear();
    return Fail(bytes.error());
  }
  bufio::StringSource src(std::move(*bytes));
  return ReadFrom(src);
}

// ---- Base64 -------------------------------------------------------------------------------

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through uint8_t keeps bytes from 0x80 up from being sign-extended over the rest of v.
    // "abc" gives 0x616263, split into 24, 22, 9 and 35, which is "YWJj".
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(v >> (6 * k)) & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==", two bytes give three and "=": "a" becomes "YQ=="
  // and "ab" becomes "YWI=".
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  auto illegal = [](size_t at) { return Failf("illegal base64 data at input byte {}", at); };
  const size_t n = text.size();
  std::string out;
  out.reserve(n / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < n && text[i] != '='; ++i) {
    const int v = sextet(text[i]);
    if (v < 0) return illegal(i);
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // acc holds fewer than 8 unused bits between turns. Over a group, bits goes 6, 12 to 4, 10 to
    // 2, 8 to 0, so four characters yield three bytes.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // i now counts the characters before the first "=" or the end, so rem tells how far the last
  // group got.
  const size_t rem = i % 4;
  if (i == n) {
    if (rem != 0) return illegal(n);  // the last group lacks its padding
    return out;
  }
  // Padding: two "=" after two characters of a group, one after three.
  if (rem < 2) return illegal(i);
  const size_t pad = 4 - rem;
  for (size_t k = 0; k < pad; ++k) {
    // A missing "=" is reported at the text's length: "YQ=" fails at 3.
    if (i + k >= n) return illegal(n);
    if (text[i + k] != '=') return illegal(i + k);
  }
  // The padding must end the text: "YQ==YQ==" fails at 4.
  if (i + pad != n) return illegal(i + pad);
  return out;
}

}  // namespace vorn::roaring
