// The name and value kind of every field of each measurement of one shard,
// in memory and in the shard's field set file, and the error of a write of
// which some series were dropped.
//
// The field set file (fields.idx in the shard directory) is the magic
// (4 bytes, 00 06 01 03), then one protocol-buffers MeasurementFieldSet
// message (tsdb/internal/field_set.proto) filling the rest of the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/bytesutil/bytesutil.h"
#include "pkg/errors/error.h"
#include "tsdb/atomic_shared_ptr.h"
#include "vornql/data_type.h"

namespace vorn::tsdb {

// The field set file of a shard directory.
inline constexpr std::string_view FieldsFileName = "fields.idx";
// The first four bytes of the field set file.
inline constexpr std::string_view fieldsIndexMagic{"\x00\x06\x01\x03", 4};

struct Field {
  // Numbered from 1 in the order of creation (8 bits, wrapping); 0 for a
  // field read from the file, where it is not stored.
  uint8_t ID = 0;
  std::string Name;
  vornql::DataType Type = vornql::DataType::Unknown;
};

// The fields of one measurement. Readers take no lock and allocate nothing:
// they read whichever map is published at that moment, and a published map
// never changes. Writers are serialised and publish a complete new map, so a
// reader never sees half a change.
class MeasurementFields {
 public:
  using FieldMap = std::unordered_map<std::string, tsdb::Field, bytesutil::StringHash, std::equal_to<>>;

  MeasurementFields();
  explicit MeasurementFields(FieldMap fields);
  MeasurementFields(const MeasurementFields&) = delete;
  MeasurementFields& operator=(const MeasurementFields&) = delete;

  // Adds the field with type typ unless it exists; a field that exists with
  // another type gives ErrFieldTypeConflict and stays as it is.
  Error CreateFieldIfNotExists(std::string_view name, vornql::DataType typ);

  int FieldN() const;

  // The field, or null. The returned field stays valid as long as the
  // pointer is held, whatever is added meanwhile.
  std::shared_ptr<const tsdb::Field> Field(std::string_view name) const;
  // The same lookup for a name held as bytes.
  std::shared_ptr<const tsdb::Field> FieldBytes(std::string_view name) const { return Field(name); }

  bool HasField(std::string_view name) const;

  // The field names, sorted ascending.
  std::vector<std::string> FieldKeys() const;

  // A new map from field name to type.
  std::unordered_map<std::string, vornql::DataType> FieldSet() const;

  // Calls fn(name, type) for every field, in no particular order, until fn
  // returns false.
  void ForEachField(const std::function<bool(const std::string& name, vornql::DataType typ)>& fn) const;

  // Estimated memory use in bytes.
  int bytes() const;

 private:
  std::shared_ptr<const FieldMap> current() const { return fields_.load(); }

  std::mutex mu_;
  AtomicSharedPtr<const FieldMap> fields_;
};

// The fields of every measurement of a shard, with the file that keeps them.
// Lookups take a read lock; changes, loading and the bookkeeping of Save take
// the write lock. Save writes the file outside the lock, so saves may
// overlap: each writes its own temporary file, and the newest one wins.
class MeasurementFieldSet {
 public:
  explicit MeasurementFieldSet(std::string path);
  MeasurementFieldSet(const MeasurementFieldSet&) = delete;
  MeasurementFieldSet& operator=(const MeasurementFieldSet&) = delete;

  // The measurement's fields, or null.
  std::shared_ptr<MeasurementFields> Fields(std::string_view name) const;
  std::shared_ptr<MeasurementFields> FieldsByString(std::string_view name) const { return Fields(name); }

  // The measurement's fields, made empty when the measurement is absent.
  std::shared_ptr<MeasurementFields> CreateFieldsIfNotExists(std::string_view name);

  void Delete(std::string_view name);

  // Under the write lock, calls fn; when fn succeeds the measurement is
  // removed, when it fails its failure is returned and nothing is removed.
  Error DeleteWithLock(std::string_view name, const std::function<Error()>& fn);

  bool IsEmpty() const;

  // Estimated memory use in bytes.
  int Bytes() const;

  // Writes the set to its file, or removes the file when the set is empty.
  // A save that finishes after a newer save has put its file in place leaves
  // that file alone.
  Error Save();

  // Replaces the set by the contents of its file; a missing file leaves the
  // set as it is. Temporary files that an interrupted save left beside the
  // file are removed first.
  Error load();

  // Called by Save with the save's version after its temporary file is
  // written and before it is put in place; for tests that order
  // overlapping saves. Set before any save starts.
  void SetSaveHook(std::function<void(uint64_t version)> hook) { saveHook_ = std::move(hook); }

 private:
  using Map = std::unordered_map<std::string, std::shared_ptr<MeasurementFields>, bytesutil::StringHash, std::equal_to<>>;

  // The protocol-buffers encoding of the set; the caller holds mu_.
  Result<std::string> marshalMeasurementFieldSetNoLock() const;

  mutable std::shared_mutex mu_;
  Map fields_;
  const std::string path_;
  uint64_t memoryVersion_ = 0;   // saves begun
  uint64_t writtenVersion_ = 0;  // the save that the file holds
  std::function<void(uint64_t)> saveHook_;
};

// A set over the field set file at path, loaded from it. The set is usable
// also when loading failed; it is then empty and the failure is returned
// beside it.
std::pair<std::shared_ptr<MeasurementFieldSet>, Error> NewMeasurementFieldSet(std::string path);

// A write of which some series were dropped, for example by a limit of the
// index.
struct PartialWriteError {
  std::string Reason;
  int64_t Dropped = 0;
  std::vector<std::string> DroppedKeys;

  // "partial write: <reason> dropped=<n>"; the keys are not listed.
  std::string Error() const;
};

// The failure that reports e: its message is e.Error(), and
// err.As<PartialWriteError>() gives e back, also through a wrapper.
vorn::Error NewPartialWriteError(PartialWriteError e);

}  // namespace vorn::tsdb
