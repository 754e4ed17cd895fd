// Sources of types for type inference: type mappers, call-aware mappers,
// the schema of measurements, and the combination of several mappers.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/errors/error.h"
#include "vornql/data_type.h"
#include "vornql/sources.h"
#include "vornql/valuer.h"

namespace vorn::vornql {

class CallTypeMapper;

// Gives the type of a field or tag of a measurement, or Unknown. Mappers are
// only read; one used from several threads at once must allow that.
class TypeMapper {
 public:
  virtual ~TypeMapper() = default;
  virtual DataType MapType(const Measurement& m, std::string_view field) const = 0;

  // The mapper as a CallTypeMapper, or null when it is not one.
  virtual const CallTypeMapper* AsCallTypeMapper() const { return nullptr; }
};

// A mapper that also types function calls from the types of their
// arguments, in order.
class CallTypeMapper : public virtual TypeMapper {
 public:
  virtual Result<DataType> CallType(std::string_view name, std::span<const DataType> args) const = 0;
  const CallTypeMapper* AsCallTypeMapper() const final { return this; }
};

// The fields (name to type) and the dimensions (tag keys) of a measurement.
struct FieldsAndDimensions {
  std::unordered_map<std::string, DataType, NameHash, std::equal_to<>> fields;
  std::unordered_set<std::string, NameHash, std::equal_to<>> dimensions;
};

// The schema of measurements, for expanding wildcards.
class FieldMapper : public virtual TypeMapper {
 public:
  virtual Result<FieldsAndDimensions> FieldDimensions(const Measurement& m) const = 0;
};

// A mapper that knows nothing: every name is Unknown.
class nilTypeMapper final : public TypeMapper {
 public:
  DataType MapType(const Measurement&, std::string_view) const override { return DataType::Unknown; }
};

// Several mappers asked in order: MapType gives the first answer that is
// not Unknown; CallType asks the CallTypeMappers among them and gives the
// first error or the first answer that is not Unknown. It refers to the
// mappers, which must outlive it.
class multiTypeMapper final : public CallTypeMapper {
 public:
  explicit multiTypeMapper(std::vector<const TypeMapper*> mappers) : mappers_(std::move(mappers)) {}

  DataType MapType(const Measurement& m, std::string_view field) const override;
  Result<DataType> CallType(std::string_view name, std::span<const DataType> args) const override;

 private:
  std::vector<const TypeMapper*> mappers_;
};

inline multiTypeMapper MultiTypeMapper(std::initializer_list<const TypeMapper*> mappers) {
  return multiTypeMapper(mappers);
}

}  // namespace vorn::vornql
