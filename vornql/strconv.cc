#include "vornql/strconv.h"

#include <charconv>
#include <system_error>

#include "pkg/format/format.h"

namespace vorn::vornql {
namespace {

// Converts the whole of s with std::from_chars; `what` names the kind of
// number in the messages.
template <typename T, typename... Flags>
Result<T> convert(std::string_view s, std::string_view what, std::string_view range, Flags... flags) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, flags...);
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
    return Failf("{} {} is out of the {} range", what, s, range);
  }
  if (ec != std::errc() || end != s.data() + s.size()) {
    return Failf("{} is not a decimal {}", format::Quote(s), what);
  }
  return v;
}

}  // namespace

Result<int64_t> parseInt64(std::string_view s) { return convert<int64_t>(s, "integer", "signed 64-bit"); }

Result<uint64_t> parseUint64(std::string_view s) { return convert<uint64_t>(s, "integer", "unsigned 64-bit"); }

Result<double> parseFloat64(std::string_view s) {
  // from_chars also reads "inf" and "nan", which are no decimal numbers.
  if (s.find_first_not_of("0123456789+-.eE") != std::string_view::npos) {
    return Failf("{} is not a decimal number", format::Quote(s));
  }
  return convert<double>(s, "number", "64-bit float", std::chars_format::general);
}

}  // namespace vorn::vornql
