// Recognition and reading of date and date-time texts in string literals.
#pragma once

#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/timeutil/instant.h"
#include "pkg/timeutil/zone.h"

namespace vorn::vornql {

inline const Error ErrInvalidTime = NewError("invalid timestamp string");

// True when the whole text is a date: ^\d{4}-\d{2}-\d{2}$ (four digits, "-",
// two digits, "-", two digits, and nothing after, not even a line feed).
bool isDateString(std::string_view s);

// True when the text starts with a date followed by at least one character
// other than a line feed: ^\d{4}-\d{2}-\d{2}.+
bool isDateTimeString(std::string_view s);

// The instant a time string denotes. A date-time string is read as a date, a
// blank and a time of day (hour of one or two digits, minutes and seconds of
// two, an optional fraction of up to nine digits) in loc, or else as RFC
// 3339 with its own zone; a date string is midnight in loc. Anything else,
// or a date that does not exist (2000-02-30), fails with ErrInvalidTime.
Result<timeutil::Instant> ParseTimeString(std::string_view s, timeutil::Zone loc);

}  // namespace vorn::vornql
