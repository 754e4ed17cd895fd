// Recognition of date and date-time texts in string literals.
#pragma once

#include <string_view>

#include "pkg/errors/error.h"

namespace vorn::vornql {

inline const Error ErrInvalidTime = NewError("invalid timestamp string");

// True when the whole text is a date: ^\d{4}-\d{2}-\d{2}$ (four digits, "-",
// two digits, "-", two digits, and nothing after, not even a line feed).
bool isDateString(std::string_view s);

// True when the text starts with a date followed by at least one character
// other than a line feed: ^\d{4}-\d{2}-\d{2}.+
bool isDateTimeString(std::string_view s);

}  // namespace vorn::vornql
