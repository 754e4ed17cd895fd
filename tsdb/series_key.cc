/*
 * Turns a name and its tags into one length-prefixed byte string, takes such strings apart again,
 * and maps them to partitions by hash. Encoding runs in two passes: the body size is computed
 * first, the buffer is sized from it, and the bytes then written are counted and compared with
 * that figure. Both encoders check part lengths before writing, since the writer itself does not.
 * Decoding goes through a cursor that remembers where each field began, so a failure can name the
 * field and its offset.
 */
#include "tsdb/series_key.h"

#include <cstring>

#include <fmt/format.h>
#include <xxhash.h>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/errors/panic.h"

namespace vorn::tsdb {

namespace {

using binaryutil::PutUint16BE;
using binaryutil::PutUvarint;
using binaryutil::UvarintSize;

// Bytes after the size field.
size_t keyBodySize(std::string_view name, const models::Tags& tags) {
  // Two bytes of name length, the name, the count varint, two 2-byte lengths per tag, then the key
  // and value text. For cpu with host=a that is 2 + 3 + 1 + 4 + 5 = 15. This sum has to change
  // together with writeKey, or CheckAppendedLength stops the program.
  return 2 + name.size() + size_t(UvarintSize(tags.size())) + 4 * tags.size() + tags.Size();
}

// Writes the key at p, which has room for SeriesKeySize bytes; returns the
// bytes written.
size_t writeKey(char* p, size_t body, std::string_view name, const models::Tags& tags) {
  uint8_t* const start = reinterpret_cast<uint8_t*>(p);
  uint8_t* q = start;
  // The size value leaves out its own field, so its varint width can be worked out from body
  // without circularity.
  q += PutUvarint(q, body);
  auto part = [&q](std::string_view s) {
    // The cast keeps only 16 bits: a part of 65536 bytes would get length 0 with all its bytes
    // still following. The total would still match, so CheckAppendedLength would not notice;
    // requireFits has to run first.
    PutUint16BE(q, uint16_t(s.size()));
    q += 2;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(q, s.data(), s.size());
    q += s.size();
  };
  part(name);
  q += PutUvarint(q, tags.size());
  for (const models::Tag& t : tags) {
    part(t.Key);
    part(t.Value);
  }
  return size_t(q - start);
}

// Appends the key of name and tags at dst + *n, checking the length.
void appendKey(char* dst, size_t* n, std::string_view name, const models::Tags& tags, size_t total, size_t body) {
  size_t wrote = writeKey(dst + *n, body, name, tags);
  detail::CheckAppendedLength(wrote, total, std::string_view(dst + *n, wrote));
  *n += wrote;
}

void requireFits(std::string_view name, const models::Tags& tags) {
  if (Error err = CheckSeriesKey(name, tags)) Panic(err.message());
}

Error malformed(std::string_view what, size_t offset, size_t dataLen) {
  return Wrapf(ErrSeriesDataMalformed, "{} at offset {} runs past the end of the data ({} bytes)", what, offset,
               dataLen);
}

// A bounds-checked cursor over key bytes whose errors name the field and its
// offset from the start of the bytes.
class keyReader {
 public:
  explicit keyReader(std::string_view data) : r_(data), len_(data.size()) {}

  Result<uint64_t> Uvarint(std::string_view what) {
    // Taken before the read, so the error points at the start of the field and not at where
    // reading stopped.
    size_t at = r_.offset();
    auto v = r_.Uvarint();
    if (!v) return Fail(malformed(what, at, len_));
    return *v;
  }
  // A 16-bit length and the bytes it counts.
  Result<std::string_view> Part(std::string_view what) {
    size_t at = r_.offset();
    auto n = r_.U16BE();
    if (!n) return Fail(malformed(fmt::format("{} length", what), at, len_));
    // Moved on past the length, so a short text is reported at its own first byte: a name cut
    // after its length field is at offset 3 in a key with a one-byte size field.
    at = r_.offset();
    auto s = r_.String(*n);
    if (!s) return Fail(malformed(what, at, len_));
    return *s;
  }
  size_t offset() const { return r_.offset(); }
  size_t remaining() const { return r_.remaining(); }
  std::string_view rest() const { return {reinterpret_cast<const char*>(r_.current()), r_.remaining()}; }

 private:
  binaryutil::Reader r_;
  size_t len_;
};

}  // namespace

namespace detail {

void CheckAppendedLength(size_t actual, size_t expected, std::string_view key) {
  if (actual == expected) return;
  // The hex dump is built only on a mismatch, so the normal path costs one comparison.
  std::string hex;
  for (unsigned char c : key) hex += fmt::format("{:02x}", c);
  Panic(fmt::format("series key encoding does not match calculated total length: actual={}, exp={}, key={}", actual,
                    expected, hex));
}

}  // namespace detail

Error CheckSeriesKey(std::string_view name, const models::Tags& tags) {
  if (name.size() > MaxSeriesKeyPartLength) {
    return Errorf("series key: measurement name of {} bytes is longer than {} bytes", name.size(),
                  MaxSeriesKeyPartLength);
  }
  for (const models::Tag& t : tags) {
    if (t.Key.size() > MaxSeriesKeyPartLength) {
      return Errorf("series key: tag key of {} bytes is longer than {} bytes", t.Key.size(), MaxSeriesKeyPartLength);
    }
    if (t.Value.size() > MaxSeriesKeyPartLength) {
      // The tag key has passed its own check but can still be 65535 bytes long, so the message
      // shows at most its first 64.
      return Errorf("series key: value of tag key {} of {} bytes is longer than {} bytes",
                    t.Key.view().substr(0, 64), t.Value.size(), MaxSeriesKeyPartLength);
    }
  }
  return Error();
}

size_t SeriesKeySize(std::string_view name, const models::Tags& tags) {
  size_t body = keyBodySize(name, tags);
  // A 125-byte name without tags has a body of 2 + 125 + 1 = 128, which needs a two-byte size
  // field: 130 bytes in all.
  return body + size_t(UvarintSize(body));
}

size_t SeriesKeysSize(std::span<const std::string_view> names, std::span<const models::Tags> tags) {
  size_t n = 0;
  for (size_t i = 0; i < names.size(); ++i) n += SeriesKeySize(names[i], tags[i]);
  return n;
}

std::string AppendSeriesKey(std::string dst, std::string_view name, const models::Tags& tags) {
  requireFits(name, tags);
  const size_t body = keyBodySize(name, tags);
  const size_t total = body + size_t(UvarintSize(body));
  // The old length is where the new key starts, so it is saved before the resize changes it.
  size_t n = dst.size();
  if (dst.empty()) dst.reserve(total);
  dst.resize(n + total);
  appendKey(dst.data(), &n, name, tags, total, body);
  return dst;
}

SeriesKeyList GenerateSeriesKeys(std::span<const std::string_view> names, std::span<const models::Tags> tags) {
  SeriesKeyList out;
  out.size = SeriesKeysSize(names, tags);
  // The buffer is allocated once at its full size and never regrown, which is what lets keys hold
  // views into it while later keys are still being written.
  out.buf = std::make_unique<char[]>(out.size == 0 ? 1 : out.size);
  out.keys.reserve(names.size());
  size_t n = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    requireFits(names[i], tags[i]);
    const size_t body = keyBodySize(names[i], tags[i]);
    const size_t start = n;
    appendKey(out.buf.get(), &n, names[i], tags[i], body + size_t(UvarintSize(body)), body);
    out.keys.emplace_back(out.buf.get() + start, n - start);
  }
  return out;
}

Result<std::pair<uint64_t, std::string_view>> ReadSeriesKeyLen(std::string_view data) {
  keyReader r(data);
  auto sz = r.Uvarint("key size");
  if (!sz) return Fail(sz.error());
  // The size is returned without comparing it with the bytes left; ReadSeriesKey makes that
  // comparison itself.
  return std::pair{*sz, r.rest()};
}

Result<std::pair<std::string_view, std::string_view>> ReadSeriesKey(std::string_view data) {
  auto sz = ReadSeriesKeyLen(data);
  if (!sz) return Fail(sz.error());
  // The width of the size field, found from what was consumed. With a 16-byte key followed by 4
  // more bytes, 19 remain after the field, so field is 1 and the key ends at 1 + 15 = 16.
  const size_t field = data.size() - sz->second.size();
  // Compared as 64-bit values before the addition below, so a huge size can neither wrap n nor be
  // narrowed by the cast.
  if (sz->first > sz->second.size()) return Fail(malformed("key", 0, data.size()));
  const size_t n = field + size_t(sz->first);
  return std::pair{data.substr(0, n), data.substr(n)};
}

Result<std::pair<std::string_view, std::string_view>> ReadSeriesKeyMeasurement(std::string_view data) {
  keyReader r(data);
  auto name = r.Part("name");
  if (!name) return Fail(name.error());
  return std::pair{*name, r.rest()};
}

Result<std::pair<uint64_t, std::string_view>> ReadSeriesKeyTagN(std::string_view data) {
  keyReader r(data);
  auto n = r.Uvarint("tag count");
  if (!n) return Fail(n.error());
  return std::pair{*n, r.rest()};
}

Result<SeriesKeyTag> ReadSeriesKeyTag(std::string_view data) {
  keyReader r(data);
  auto k = r.Part("tag key");
  if (!k) return Fail(k.error());
  auto v = r.Part("tag value");
  if (!v) return Fail(v.error());
  return SeriesKeyTag{*k, *v, r.rest()};
}

Result<std::pair<std::string_view, models::Tags>> ParseSeriesKey(std::string_view key) {
  return ParseSeriesKeyInto(key, models::Tags());
}

// buf is taken by value, so storage moved in comes back only on success; after an error it is gone
// with the call.
Result<std::pair<std::string_view, models::Tags>> ParseSeriesKeyInto(std::string_view key, models::Tags buf) {
  keyReader whole(key);
  auto size = whole.Uvarint("key size");
  if (!size) return Fail(size.error());
  if (*size > whole.remaining()) return Fail(malformed("key", 0, key.size()));
  // Only the bytes the size field counts are read; offsets stay those of
  // the whole key.
  keyReader r(key.substr(0, whole.offset() + size_t(*size)));
  (void)r.Uvarint("key size");
  auto name = r.Part("name");
  if (!name) return Fail(name.error());
  // Kept for the refusal below, which blames the count's own position. Dividing the remaining
  // bytes by 4, instead of multiplying the count, keeps a huge count from wrapping past the test.
  const size_t countAt = r.offset();
  auto count = r.Uvarint("tag count");
  if (!count) return Fail(count.error());
  // Each tag takes at least its two length fields; a count the bytes cannot
  // hold is refused before any storage is made for it.
  if (*count > r.remaining() / 4) return Fail(malformed("tags", countAt, key.size()));
  std::vector<models::Tag>& tags = buf.vec();
  if (tags.capacity() < *count) tags.reserve(size_t(*count));
  // This drops surplus entries as well as adding missing ones; the entries that stay are
  // overwritten in the loop.
  tags.resize(size_t(*count));
  for (models::Tag& t : tags) {
    auto k = r.Part("tag key");
    if (!k) return Fail(k.error());
    auto v = r.Part("tag value");
    if (!v) return Fail(v.error());
    t.Key = *k;
    t.Value = *v;
  }
  return std::pair{*name, std::move(buf)};
}

// The hash covers the encoded bytes, so a change to the layout would also move keys to other
// partitions.
int SeriesKeyPartitionID(std::string_view key) { return int(XXH64(key.data(), key.size(), 0) % SeriesFilePartitionN); }

std::vector<int> SeriesKeysPartitionIDs(std::span<const std::string_view> keys) {
  std::vector<int> ids;
  ids.reserve(keys.size());
  for (std::string_view k : keys) ids.push_back(SeriesKeyPartitionID(k));
  return ids;
}

}  // namespace vorn::tsdb
