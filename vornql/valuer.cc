/*
 * Asks the listed valuers in order and passes on the first answer, skipping those that lack the
 * needed interface.
 */
#include "vornql/valuer.h"

namespace vorn::vornql {

std::optional<Value> multiValuer::Value(std::string_view name) const {
  for (const Valuer* v : valuers_) {
    // This tests the optional, not the value inside: a name bound to None ends the search.
    if (auto got = v->Value(name)) return got;
  }
  return std::nullopt;
}

std::optional<Value> multiValuer::Call(std::string_view name, std::span<const vornql::Value> args) const {
  for (const Valuer* v : valuers_) {
    const CallValuer* c = v->AsCallValuer();
    if (c == nullptr) continue;
    if (auto got = c->Call(name, args)) return got;
  }
  return std::nullopt;
}

std::optional<timeutil::Zone> multiValuer::Zone() const {
  for (const Valuer* v : valuers_) {
    const ZoneValuer* z = v->AsZoneValuer();
    if (z == nullptr) continue;
    if (auto got = z->Zone()) return got;
  }
  return std::nullopt;
}

}  // namespace vorn::vornql
