// Series keys: the text form in which the storage layers name a series, and
// its parsing, building and escaping.
//
// A series key is the measurement name with comma and blank escaped, then,
// for every tag with a non-empty value in list order, a comma, the tag key,
// "=" and the tag value, with comma, blank and "=" escaped. Escaping puts a
// backslash in front of the byte; a backslash itself is never escaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/fields.h"
#include "models/tags.h"
#include "pkg/errors/error.h"

namespace vorn::models {

// Longest key, in bytes.
inline constexpr int MaxKeyLength = 65535;
// Bounds of a point's time in nanoseconds: the smallest signed 64-bit value
// plus 2 and the largest minus 1.
inline constexpr int64_t MinNanoTime = INT64_MIN + 2;
inline constexpr int64_t MaxNanoTime = INT64_MAX - 1;

inline const Error ErrInvalidConsistencyLevel = NewError("invalid consistency level");
inline const Error ErrPointMustHaveAField = NewError("point without fields is unsupported");
inline const Error ErrInvalidNumber = NewError("invalid number");
inline const Error ErrInvalidPoint = NewError("point is invalid");
inline const Error ErrTimeOutOfRange = Errorf("time outside range {} - {}", MinNanoTime, MaxNanoTime);

enum ConsistencyLevel : int {
  ConsistencyLevelAny = 0,
  ConsistencyLevelOne = 1,
  ConsistencyLevelQuorum = 2,
  ConsistencyLevelAll = 3,
};

// ---- Parsing ----------------------------------------------------------------
// Parsing never fails: a key without measurement (empty, or starting with a
// comma) gives an empty name and no tags. Names and tags are views on the key
// where nothing was unescaped, and own fresh bytes where something was; views
// are valid while the key's bytes are.

// The measurement name (a copy) and the tags.
std::pair<std::string, Tags> ParseKey(std::string_view key);
// The measurement name and the tags.
std::pair<Slice, Tags> ParseKeyBytes(std::string_view key);
// As ParseKeyBytes, storing the tags in buf's storage when it has room for as
// many tags as the key has commas. Callers continue with the returned list.
std::pair<Slice, Tags> ParseKeyBytesWithTags(std::string_view key, Tags buf);
// The unescaped measurement name alone.
Slice ParseName(std::string_view key);
// The measurement part of the key as written, escapes kept: up to the first
// comma or blank that no backslash escapes.
std::string_view RawName(std::string_view key);
// The tags alone, parsed from the whole key.
Tags ParseTags(std::string_view key);

// ---- Building ---------------------------------------------------------------

// Appends the series key of name and tags to dst. A name that is already
// escaped is not escaped twice; tag keys and values are escaped as they are.
std::string AppendMakeKey(std::string dst, std::string_view name, const Tags& tags);
// The series key in a new buffer.
std::string MakeKey(std::string_view name, const Tags& tags);

// The name with comma and blank escaped; a view on name when nothing needs
// escaping.
Slice EscapeMeasurement(std::string_view name);
// The text with every double quote and backslash preceded by a backslash.
std::string EscapeStringField(std::string_view in);
// EscapeStringField appended to *dst.
void AppendEscapedStringField(std::string* dst, std::string_view in);

// Escaped length of a tag key or value (comma, blank and "=" escaped), and
// the appending of its escaped form.
size_t EscapedTagSize(std::string_view in);
void AppendEscapedTag(std::string* dst, std::string_view in);

// ---- Validity ---------------------------------------------------------------

// True when s is valid UTF-8 and every character is a letter, mark, number,
// punctuation or symbol, or the ASCII blank, and none is U+FFFD.
bool ValidKeyToken(std::string_view s);
// ValidKeyToken of the name and then of every tag key and value.
bool ValidKeyTokens(std::string_view name, const Tags& tags);

// ---- Points -----------------------------------------------------------------

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// A walk over the fields of one point.
class FieldIterator {
 public:
  virtual ~FieldIterator() = default;
  virtual bool Next() = 0;
  virtual std::string_view FieldKey() = 0;
  virtual models::FieldType Type() = 0;
  virtual Result<double> FloatValue() = 0;
  virtual Result<int64_t> IntegerValue() = 0;
  virtual Result<uint64_t> UnsignedValue() = 0;
  virtual Result<bool> BooleanValue() = 0;
  virtual std::string StringValue() = 0;
  virtual void Reset() = 0;
};

// One written point.
class Point {
 public:
  virtual ~Point() = default;
  virtual void AddTag(std::string_view key, std::string_view value) = 0;
  virtual std::string AppendString(std::string buf) = 0;
  // The point's own walk over its fields, set before the first field. It
  // stays the point's, valid while the point lives; every call starts it
  // again, so a batch of points is walked without a walker made per point.
  virtual models::FieldIterator& FieldIterator() = 0;
  virtual Result<models::Fields> Fields() = 0;
  virtual void ForEachTag(const std::function<bool(std::string_view key, std::string_view value)>& fn) = 0;
  virtual bool HasTag(std::string_view key) = 0;
  virtual uint64_t HashID() = 0;
  virtual std::string_view Key() = 0;
  virtual Result<std::string> MarshalBinary() = 0;
  virtual std::string_view Name() = 0;
  virtual std::string PrecisionString(std::string_view precision) = 0;
  virtual void Round(models::Duration d) = 0;
  virtual std::string RoundedString(models::Duration d) = 0;
  virtual void SetName(std::string_view name) = 0;
  virtual void SetTags(models::Tags tags) = 0;
  virtual void SetTime(models::Time t) = 0;
  virtual std::vector<std::unique_ptr<Point>> Split(size_t size) = 0;
  virtual std::string String() = 0;
  virtual size_t StringSize() = 0;
  virtual models::Tags Tags() = 0;
  virtual models::Time Time() = 0;
  virtual int64_t UnixNano() = 0;
};

}  // namespace vorn::models
