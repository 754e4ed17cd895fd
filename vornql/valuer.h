// Sources of names for evaluation: valuers, the map-backed valuer and the
// combination of several valuers.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/timeutil/zone.h"
#include "vornql/value.h"

namespace vorn::vornql {

class CallValuer;
class ZoneValuer;

// Answers names with values. Value gives the value bound to a name, or none
// (nullopt) when the name is not bound; a name can be bound to no value,
// which is found. Evaluation only reads a valuer: one that is read from
// several threads at once must allow that.
class Valuer {
 public:
  virtual ~Valuer() = default;
  virtual std::optional<vornql::Value> Value(std::string_view name) const = 0;

  // The valuer as a CallValuer or ZoneValuer, or null when it is not one.
  virtual const CallValuer* AsCallValuer() const { return nullptr; }
  virtual const ZoneValuer* AsZoneValuer() const { return nullptr; }
};

// A valuer that also evaluates function calls: Call gives the value of the
// call with the arguments' values in order, or nullopt when it does not
// know the function.
class CallValuer : public virtual Valuer {
 public:
  virtual std::optional<vornql::Value> Call(std::string_view name, std::span<const vornql::Value> args) const = 0;
  const CallValuer* AsCallValuer() const final { return this; }
};

// A valuer that also names a time zone (in which strings are read as
// times), or none.
class ZoneValuer : public virtual Valuer {
 public:
  virtual std::optional<timeutil::Zone> Zone() const = 0;
  const ZoneValuer* AsZoneValuer() const final { return this; }
};

// Hashing of names that also takes views, so lookups do not copy the name.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// A map from names to values, used as a valuer.
class MapValuer final : public Valuer,
                        public std::unordered_map<std::string, vornql::Value, NameHash, std::equal_to<>> {
 public:
  using std::unordered_map<std::string, vornql::Value, NameHash, std::equal_to<>>::unordered_map;

  std::optional<vornql::Value> Value(std::string_view name) const override {
    auto it = find(name);
    if (it == end()) return std::nullopt;
    return it->second;
  }
};

// Several valuers asked in order: the first one that finds a name (or a
// call, among those that are CallValuers) answers; Zone is the first zone
// of a ZoneValuer among them. It refers to the valuers, which must outlive
// it.
class multiValuer final : public CallValuer, public ZoneValuer {
 public:
  explicit multiValuer(std::vector<const Valuer*> valuers) : valuers_(std::move(valuers)) {}

  std::optional<vornql::Value> Value(std::string_view name) const override;
  std::optional<vornql::Value> Call(std::string_view name, std::span<const vornql::Value> args) const override;
  std::optional<timeutil::Zone> Zone() const override;

 private:
  std::vector<const Valuer*> valuers_;
};

inline multiValuer MultiValuer(std::initializer_list<const Valuer*> valuers) { return multiValuer(valuers); }

}  // namespace vorn::vornql
