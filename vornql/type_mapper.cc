/*
 * Asks a list of type mappers in order and stops at the first one that knows the answer, so
 * earlier mappers take precedence over later ones.
 */
#include "vornql/type_mapper.h"

namespace vorn::vornql {

DataType multiTypeMapper::MapType(const Measurement& m, std::string_view field) const {
  for (const TypeMapper* t : mappers_) {
    if (DataType d = t->MapType(m, field); d != DataType::Unknown) return d;
  }
  return DataType::Unknown;
}

Result<DataType> multiTypeMapper::CallType(std::string_view name, std::span<const DataType> args) const {
  for (const TypeMapper* t : mappers_) {
    // Mappers that cannot type calls are passed over, not counted as a failure.
    const CallTypeMapper* c = t->AsCallTypeMapper();
    if (c == nullptr) continue;
    auto d = c->CallType(name, args);
    // An error ends the search at once, even if a later mapper could have typed the call.
    if (!d) return d;
    if (*d != DataType::Unknown) return d;
  }
  return DataType::Unknown;
}

}  // namespace vorn::vornql
