#include "vornql/date.h"

namespace vorn::vornql {
namespace {

constexpr size_t kDateSize = 10;  // YYYY-MM-DD

// The first ten bytes are YYYY-MM-DD with ASCII digits.
bool startsWithDate(std::string_view s) {
  if (s.size() < kDateSize) return false;
  for (size_t i = 0; i < kDateSize; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

}  // namespace

bool isDateString(std::string_view s) { return s.size() == kDateSize && startsWithDate(s); }

bool isDateTimeString(std::string_view s) { return startsWithDate(s) && s.size() > kDateSize && s[kDateSize] != '\n'; }

}  // namespace vorn::vornql
