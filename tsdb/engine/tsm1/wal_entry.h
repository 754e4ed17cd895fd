// The three entries of the write-ahead log and their payloads.
//
// Each entry is framed and compressed by itself in a segment file (see
// wal_segment.h). The payloads, before compression:
//
// Write entry, for each key (in the map's order, which is sorted here):
//   kind (1 byte, the WAL value kind below), key length K (2 bytes), key
//   (K bytes), count N (4 bytes), then N times: time (8 bytes, signed) and
//   the value (8 bytes for float, integer and unsigned; 1 byte for boolean;
//   4-byte length and the bytes for string).
// Delete entry: the keys joined by one newline byte.
// Delete-range entry: Min (8 bytes), Max (8 bytes), then per key a 4-byte
//   length and the key bytes.
// Every fixed-width integer is big-endian.
//
// The WAL numbers the value kinds 1 float, 2 integer, 3 boolean, 4 string,
// 5 unsigned. These codes are the WAL's own: TSM blocks and the cache number
// the kinds differently, and a reader maps them by kind, never by number.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/value.h"

namespace vorn::tsm1 {

// The first byte of each frame.
using WalEntryType = uint8_t;
inline constexpr WalEntryType WriteWALEntryType = 1;
inline constexpr WalEntryType DeleteWALEntryType = 2;
inline constexpr WalEntryType DeleteRangeWALEntryType = 3;

// The byte in front of each key of a write entry.
inline constexpr uint8_t float64EntryType = 1;
inline constexpr uint8_t integerEntryType = 2;
inline constexpr uint8_t booleanEntryType = 3;
inline constexpr uint8_t stringEntryType = 4;
inline constexpr uint8_t unsignedEntryType = 5;

// The longest key of a write entry (its length has 16 bits).
inline constexpr size_t kMaxWriteKeySize = 65535;

// A length or count in a payload runs past its end.
inline const Error ErrWALCorrupt = NewError("corrupted WAL entry");

// One entry of the log. Entries are used by one thread at a time.
class WALEntry {
 public:
  virtual ~WALEntry() = default;

  // The bytes Encode writes; computed once and kept while positive.
  virtual int64_t MarshalSize() = 0;
  // Replaces *dst with the payload, reusing its storage. On an error *dst
  // is left empty.
  virtual Error Encode(std::string* dst) = 0;
  // The payload in a new buffer.
  Result<std::string> MarshalBinary();
  virtual WalEntryType Type() const = 0;
  // Decodes payload `b` into this entry; every byte kept is copied.
  virtual Error UnmarshalBinary(std::string_view b) = 0;

 protected:
  int64_t sz = 0;
};

// The payload of a write entry of `values`, whose keys are in ascending
// byte order, as WriteWALEntry encodes it: the size (0 when a list is empty
// or a string list holds another kind) and the bytes, with the failures of
// WriteWALEntry::Encode.
int64_t WriteEntrySize(std::span<const KeyValues> values);
Error EncodeWriteEntry(std::span<const KeyValues> values, std::string* dst);

// Values by key, the values of one key all of one kind.
class WriteWALEntry final : public WALEntry {
 public:
  WriteWALEntry() = default;
  explicit WriteWALEntry(std::map<std::string, tsm1::Values> values) : Values(std::move(values)) {}

  std::map<std::string, tsm1::Values> Values;

  // One key's list of a payload read without its values: the list's value
  // type (the payload's code), its length and the bytes its values count
  // for in a cache (see Size of the value types).
  struct KeyCount {
    // A view of the payload decoded: valid as long as its bytes.
    std::string_view key;
    uint8_t kind = 0;
    uint32_t count = 0;
    uint64_t bytes = 0;
  };
  // Filled by DecodeCounts, in key order, in place of Values.
  std::vector<KeyCount> Counts;

  // 0 when a key's list is empty or a string list holds another kind; such
  // an entry does not encode.
  int64_t MarshalSize() override;
  // Fails with "unsupported value type: %T" for a list whose first value is
  // of no kind, "incorrect value found in %T slice: %T" for a value of
  // another kind than the first, "unsupported value found in %T slice: %T"
  // for a value of no kind, "empty value list for key %q" for an empty
  // list, and an error naming the size for a key above kMaxWriteKeySize.
  Error Encode(std::string* dst) override;
  WalEntryType Type() const override { return WriteWALEntryType; }
  // Adds keys to Values; a key met twice keeps its last list. Keys decoded
  // before a failure stay.
  Error UnmarshalBinary(std::string_view b) override;
  // Replaces Values with the payload's keys, as UnmarshalBinary on a new
  // entry would, reusing the keys, map nodes and list storage of the keys
  // this entry held already (the frames of one segment mostly repeat their
  // keys). After a failure Values holds the keys decoded before it.
  Error DecodeReusing(std::string_view b);
  // Reads the payload as UnmarshalBinary would, with the same failures, into
  // Counts alone: each key once (its last list), in key order, viewing b;
  // Values ends up empty.
  Error DecodeCounts(std::string_view b);
};

// Whole keys to delete.
class DeleteWALEntry final : public WALEntry {
 public:
  DeleteWALEntry() = default;
  explicit DeleteWALEntry(std::vector<std::string> keys) : Keys(std::move(keys)) {}

  std::vector<std::string> Keys;

  // The key lengths plus one per key: one byte more than the payload, which
  // has no newline after the last key.
  int64_t MarshalSize() override;
  // No keys encode to no bytes.
  Error Encode(std::string* dst) override;
  WalEntryType Type() const override { return DeleteWALEntryType; }
  // Sets Keys to the payload's pieces between newlines; an empty payload
  // leaves Keys as they were. Never fails.
  Error UnmarshalBinary(std::string_view b) override;
};

// Keys whose values with Min <= time <= Max are deleted.
class DeleteRangeWALEntry final : public WALEntry {
 public:
  DeleteRangeWALEntry() = default;
  DeleteRangeWALEntry(std::vector<std::string> keys, int64_t min, int64_t max)
      : Keys(std::move(keys)), Min(min), Max(max) {}

  std::vector<std::string> Keys;
  int64_t Min = 0;
  int64_t Max = 0;

  int64_t MarshalSize() override;
  Error Encode(std::string* dst) override;
  WalEntryType Type() const override { return DeleteRangeWALEntryType; }
  // Sets Min and Max and appends the keys to Keys.
  Error UnmarshalBinary(std::string_view b) override;
};

}  // namespace vorn::tsm1
