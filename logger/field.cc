/*
 * Turns field values, times and durations into log text, appended to a string that the caller
 * owns. AppendField writes the separator and key in the layout's form, then leaves the value to
 * AppendValue, which picks a spelling by the variant's type and sends texts through JSON or logfmt
 * quoting. AppendTime splits a clock reading into days and a remainder and gets the date by
 * integer arithmetic.
 */
#include "logger/field.h"

#include <cmath>

#include "pkg/format/json.h"

namespace vorn::logger {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Moves day 0 to 0000-03-01, so that a leap day comes last in its counting year. For 1970-01-01,
  // z = 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives day 1, month
  // 1 and year 369 + 1600 + 1 = 1970.
  z += 719468;
  // Division truncates toward zero, so a negative z is lowered first to round down: -1 gives era
  // -1 and doe 146096, not a negative doe.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Appends a formatted value through a stack buffer: formatting straight into
// a growing string costs several times more.
template <typename... Args>
void AppendFormatted(std::string* dst, fmt::format_string<Args...> f, Args&&... args) {
  char buf[64];
  const auto r = fmt::format_to_n(buf, sizeof buf, f, std::forward<Args>(args)...);
  // format_to_n reports the full length even when it cut the text at 64 bytes, so a larger size
  // means buf is incomplete and formatting starts over into dst.
  if (r.size <= sizeof buf) {
    dst->append(buf, r.size);
  } else {
    fmt::format_to(std::back_inserter(*dst), f, std::forward<Args>(args)...);
  }
}

// Appends v as exactly `width` decimal digits (v must fit).
void AppendDigits(std::string* dst, int64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; i--) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  dst->append(buf, static_cast<size_t>(width));
}

bool NeedsLogfmtQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == '=' || b == '"' || b == '\\' || b >= 0x7f) return true;
  }
  return false;
}

void AppendLogfmtKey(std::string* dst, std::string_view key) {
  if (key.empty()) {
    dst->push_back('_');
    return;
  }
  for (char c : key) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, pass b
    // <= ' ' and turn into '_'; this way UTF-8 keys keep them.
    const auto b = static_cast<unsigned char>(c);
    dst->push_back(b <= ' ' || b == '=' || b == '"' || b == 0x7f ? '_' : c);
  }
}

// Appends the value in the layout's form. JSON-like layouts quote texts and
// spell non-finite floats as texts, since JSON has no literal for them.
void AppendValue(Encoding enc, std::string* dst, const Field::Value& v) {
  const bool json = enc != Encoding::kLogfmt;
  auto text = [&](std::string_view s) {
    if (json) {
      format::AppendJSONString(dst, s);
    } else {
      AppendLogfmtString(dst, s);
    }
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          text(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          dst->append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(x)) {
            text("NaN");
          } else if (std::isinf(x)) {
            text(x > 0 ? "+Inf" : "-Inf");
          } else {
            AppendFormatted(dst, "{}", x);
          }
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          if (json) dst->push_back('"');
          AppendDuration(dst, x);
          if (json) dst->push_back('"');
        } else {
          const fmt::format_int digits(x);
          dst->append(digits.data(), digits.size());
        }
      },
      v);
}

}  // namespace

void AppendTime(std::string* dst, std::chrono::system_clock::time_point t) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  constexpr int64_t kPerDay = int64_t{86400} * 1000000;
  int64_t days = us / kPerDay;
  int64_t rem = us % kPerDay;
  // A time before 1970 leaves a negative remainder, so a day is borrowed: -1 us becomes day -1 and
  // 86399999999 us, printed as 1969-12-31T23:59:59.999999Z.
  if (rem < 0) {
    rem += kPerDay;
    days--;
  }
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  const int64_t secs = rem / 1000000;
  // AppendDigits keeps just the low four digits and can't write a sign, so other years go through
  // fmt and may come out longer.
  if (year < 0 || year > 9999) {
    AppendFormatted(dst, "{:04d}", year);
  } else {
    AppendDigits(dst, year, 4);
  }
  dst->push_back('-');
  AppendDigits(dst, month, 2);
  dst->push_back('-');
  AppendDigits(dst, day, 2);
  dst->push_back('T');
  AppendDigits(dst, secs / 3600, 2);
  dst->push_back(':');
  AppendDigits(dst, secs / 60 % 60, 2);
  dst->push_back(':');
  AppendDigits(dst, secs % 60, 2);
  dst->push_back('.');
  AppendDigits(dst, rem % 1000000, 6);
  dst->push_back('Z');
}

void AppendDuration(std::string* dst, std::chrono::nanoseconds d) {
  AppendFormatted(dst, "{:.3f}ms", static_cast<double>(d.count()) / 1e6);
}

void AppendLogfmtString(std::string* dst, std::string_view s) {
  if (NeedsLogfmtQuotes(s)) {
    format::AppendJSONString(dst, s, /*escape_html=*/false);
  } else {
    dst->append(s);
  }
}

void AppendField(Encoding enc, std::string* dst, const Field& f) {
  switch (enc) {
    case Encoding::kLogfmt:
      dst->push_back(' ');
      AppendLogfmtKey(dst, f.key);
      dst->push_back('=');
      break;
    case Encoding::kJSON:
      dst->push_back(',');
      format::AppendJSONString(dst, f.key);
      dst->push_back(':');
      break;
    case Encoding::kConsole:
      // Logger::Log cuts the first two characters off the joined console fields, so this separator
      // must stay two characters long.
      dst->append(", ");
      format::AppendJSONString(dst, f.key);
      dst->append(": ");
      break;
  }
  AppendValue(enc, dst, f.value);
}

}  // namespace vorn::logger
