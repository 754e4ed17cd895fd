// The dynamic value: what evaluation yields, what valuers answer, and what
// the query and storage engines pass around as one column's value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "pkg/timeutil/instant.h"
#include "vornql/data_type.h"
#include "vornql/regex.h"

namespace vorn::vornql {

// A kind of value that a valuer adds beyond the built-in ones. Evaluation
// computes nothing with it; it only travels.
class ValueExt {
 public:
  virtual ~ValueExt() = default;
  // A name of the kind, for messages.
  virtual std::string_view TypeName() const = 0;
};

// A value whose kind is known at run time: none, a boolean, a 64-bit float,
// a signed or unsigned 64-bit integer, a string, a compiled pattern, an
// instant, a duration (signed 64-bit nanoseconds), a null that keeps one of
// the five field kinds (float, integer, unsigned, string, boolean), or a
// kind of a valuer's own.
//
// A string either views bytes that someone else owns (StringView: those
// bytes must outlive the value and every copy of it) or shares bytes that
// the value owns (String, SharedString). Copies are cheap: at most one
// reference count changes.
class Value {
 public:
  enum class Kind : uint8_t {
    None,
    Boolean,
    Float,
    Integer,
    Unsigned,
    String,
    Regex,
    Time,
    Duration,
    Null,
    Other,
  };

  // No value.
  Value() = default;

  static Value Boolean(bool v) { return Value(v); }
  static Value Float(double v) { return Value(v); }
  static Value Integer(int64_t v) { return Value(v); }
  static Value Unsigned(uint64_t v) { return Value(v); }
  static Value StringView(std::string_view s) { return Value(Str{s, nullptr}); }
  static Value String(std::string s) {
    auto owned = std::make_shared<const std::string>(std::move(s));
    return Value(Str{*owned, owned});
  }
  static Value SharedString(std::shared_ptr<const std::string> s) { return Value(Str{*s, std::move(s)}); }
  static Value Regex(RegexPtr re) { return Value(std::move(re)); }
  static Value Time(timeutil::Instant t) { return Value(t); }
  static Value Duration(int64_t ns) { return Value(Dur{ns}); }
  // A null of a field kind: Float, Integer, Unsigned, String or Boolean.
  static Value Null(DataType type) { return Value(TypedNull{type}); }
  static Value Other(std::shared_ptr<const ValueExt> ext) { return Value(std::move(ext)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNone() const { return kind() == Kind::None; }

  // The payload of each kind; asking for another kind's payload is a
  // programming error that stops the program.
  bool boolean() const { return get<bool>(); }
  double float64() const { return get<double>(); }
  int64_t integer() const { return get<int64_t>(); }
  uint64_t unsigned64() const { return get<uint64_t>(); }
  std::string_view str() const { return get<Str>().view; }
  const RegexPtr& regex() const { return get<RegexPtr>(); }
  const timeutil::Instant& instant() const { return get<timeutil::Instant>(); }
  int64_t duration() const { return get<Dur>().ns; }
  DataType null_type() const { return get<TypedNull>().type; }
  const std::shared_ptr<const ValueExt>& ext() const { return get<std::shared_ptr<const ValueExt>>(); }

  // Same kind and same payload: strings by bytes, patterns by identity,
  // instants by point in time.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Str {
    std::string_view view;
    std::shared_ptr<const std::string> owner;
  };
  struct Dur {
    int64_t ns;
  };
  struct TypedNull {
    DataType type;
  };

  template <typename T>
  explicit Value(T v) : v_(std::move(v)) {}

  template <typename T>
  const T& get() const {
    const T* p = std::get_if<T>(&v_);
    if (p == nullptr) wrongKind();
    return *p;
  }
  [[noreturn]] void wrongKind() const;

  // The alternatives in the order of Kind.
  std::variant<std::monostate, bool, double, int64_t, uint64_t, Str, RegexPtr, timeutil::Instant, Dur, TypedNull,
               std::shared_ptr<const ValueExt>>
      v_;
};

// The DataType of a value: Float, Integer, String, Boolean, Unsigned, Time
// and Duration for those kinds; Unknown for none, patterns, nulls and the
// kinds of valuers.
DataType InspectDataType(const Value& v);

// The zero value of a kind: 0.0, 0, 0 unsigned, "" (String and Tag), false,
// the zero instant, a duration of 0; none for Unknown, AnyField and values
// outside the enumeration.
Value Zero(DataType d);

}  // namespace vorn::vornql
