// Binary series keys and series IDs.
//
// A binary series key names one series (a measurement and its tags) with
// raw, unescaped bytes and explicit lengths. Fixed-width integers are
// big-endian, varints unsigned LEB128:
//
//   size      varint   bytes that follow this field
//   name len  2 bytes  then the name
//   tag count varint
//   per tag   2 bytes key length, key, 2 bytes value length, value
//
// Every tag of the list is written, one with an empty value too. A series
// ID is an unsigned 64-bit number issued by the series file; 0 means no
// series. Keys and IDs belong to one of SeriesFilePartitionN partitions.
//
// The decoders never read past the bytes they are given: a length that runs
// past the end gives an error wrapping ErrSeriesDataMalformed with the
// offset, within the given bytes, of the field that does not fit. Names,
// tags and rests they return are views of the caller's bytes, valid while
// those bytes are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/tags.h"
#include "pkg/errors/error.h"

namespace vorn::tsdb {

// Bytes of a stored series ID.
inline constexpr int SeriesIDSize = 8;
// Partitions of a series file.
inline constexpr int SeriesFilePartitionN = 8;
// Longest name, tag key or tag value: its length field has 16 bits.
inline constexpr size_t MaxSeriesKeyPartLength = 65535;

// Series data (a key, an entry, an index) that does not hold together.
inline const Error ErrSeriesDataMalformed = NewError("malformed series data");

// Checks that name and every tag key and value fit their 16-bit length
// fields; the error names the part and its length.
Error CheckSeriesKey(std::string_view name, const models::Tags& tags);

// Appends the binary key of name and tags to dst and returns the extended
// buffer; an empty dst gets exactly the key's length. Parts that do not fit
// their length fields (see CheckSeriesKey) are a broken precondition and
// stop the program.
std::string AppendSeriesKey(std::string dst, std::string_view name, const models::Tags& tags);

// The length AppendSeriesKey appends for name and tags, size field included.
size_t SeriesKeySize(std::string_view name, const models::Tags& tags);

// The sum of SeriesKeySize over (names[i], tags[i]); tags has at least as
// many entries as names.
size_t SeriesKeysSize(std::span<const std::string_view> names, std::span<const models::Tags> tags);

// The keys of a batch laid end to end in one buffer. Not copyable; moving it
// keeps the views valid.
struct SeriesKeyList {
  std::unique_ptr<char[]> buf;
  size_t size = 0;                     // bytes of buf, SeriesKeysSize
  std::vector<std::string_view> keys;  // views of buf, in input order
};

// Encodes the key of each (names[i], tags[i]) into one buffer.
SeriesKeyList GenerateSeriesKeys(std::span<const std::string_view> names, std::span<const models::Tags> tags);

// The key at the front of data (its size field and the bytes it counts) and
// what follows it.
Result<std::pair<std::string_view, std::string_view>> ReadSeriesKey(std::string_view data);
// The value of the size field and the bytes after the field.
Result<std::pair<uint64_t, std::string_view>> ReadSeriesKeyLen(std::string_view data);
// The name (after its 16-bit length) and the rest.
Result<std::pair<std::string_view, std::string_view>> ReadSeriesKeyMeasurement(std::string_view data);
// The tag count and the rest.
Result<std::pair<uint64_t, std::string_view>> ReadSeriesKeyTagN(std::string_view data);

struct SeriesKeyTag {
  std::string_view key;
  std::string_view value;
  std::string_view rest;
};
// One tag: key length, key, value length, value; and the rest.
Result<SeriesKeyTag> ReadSeriesKeyTag(std::string_view data);

// Decodes a whole key: ParseSeriesKeyInto with no tag storage.
Result<std::pair<std::string_view, models::Tags>> ParseSeriesKey(std::string_view key);

// Decodes a whole key into the name and its tags, in key order. The tags are
// stored in buf's storage, which is grown only when it holds fewer entries
// than the key has tags; the result holds exactly the key's tags. Only the
// bytes its size field counts belong to the key: fields that run past them
// are malformed, bytes after the last tag are ignored.
Result<std::pair<std::string_view, models::Tags>> ParseSeriesKeyInto(std::string_view key, models::Tags buf);

// The partition of a key: the low three bits of XXH64 (seed 0) of the whole
// key, size field included.
int SeriesKeyPartitionID(std::string_view key);
std::vector<int> SeriesKeysPartitionIDs(std::span<const std::string_view> keys);
// The partition that issued an ID: (id - 1) mod 8 in unsigned arithmetic,
// so ID 0 maps to 7; callers handle 0 before asking.
inline int SeriesIDPartitionID(uint64_t id) { return int((id - 1) % SeriesFilePartitionN); }

namespace detail {
// Stops the program when the bytes an encoder appended differ from the
// length it computed beforehand: an internal fault, never input.
void CheckAppendedLength(size_t actual, size_t expected, std::string_view key);
}  // namespace detail

}  // namespace vorn::tsdb
