#include "vornql/params.h"

#include <charconv>

namespace vorn::vornql {

std::string NumberValue::Text() const {
  // Fixed notation of the shortest round-trip digits; the longest such text,
  // of the smallest subnormal, has 326 characters.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v_, std::chars_format::fixed);
  return std::string(buf, end);
}

}  // namespace vorn::vornql
