// Typed key and value fields of log entries, and their encodings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/errors/error.h"

namespace vorn::logger {

// One key and value of a log entry.
struct Field {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds>;
  std::string key;
  Value value;
};

inline Field String(std::string key, std::string_view v) { return {std::move(key), std::string(v)}; }
inline Field Int64(std::string key, int64_t v) { return {std::move(key), v}; }
inline Field Uint64(std::string key, uint64_t v) { return {std::move(key), v}; }
inline Field Float64(std::string key, double v) { return {std::move(key), v}; }
inline Field Bool(std::string key, bool v) { return {std::move(key), v}; }
inline Field Duration(std::string key, std::chrono::nanoseconds v) { return {std::move(key), v}; }
// The error's message under the key "error".
inline Field Err(const Error& err) { return {"error", err.message()}; }

// The three entry layouts.
enum class Encoding { kLogfmt, kJSON, kConsole };

// Appends the entry time: UTC, "2006-01-02T15:04:05.000000Z" (microseconds).
void AppendTime(std::string* dst, std::chrono::system_clock::time_point t);

// Appends a duration as milliseconds with three decimals: "12.345ms".
void AppendDuration(std::string* dst, std::chrono::nanoseconds d);

// Appends one field in the given layout, with its leading separator
// (" " for logfmt, "," for JSON, ", " for console).
void AppendField(Encoding enc, std::string* dst, const Field& f);

// Appends a logfmt value: as it is when it needs no quoting, else quoted
// with JSON escapes.
void AppendLogfmtString(std::string* dst, std::string_view s);

}  // namespace vorn::logger
