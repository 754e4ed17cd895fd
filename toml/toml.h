// Durations and byte sizes of configuration records, with their text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace vorn::toml {

// A signed count of nanoseconds.
struct Duration {
  int64_t ns = 0;

  // "0s", "1.5ms", "2µs", "7ns", "1h2m3.5s", "2m0s", "-45s".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Parses "2h45m", "1.5h", "300ms", "-10s", "0"; the units are ns, us (also
  // µs or μs), ms, s, m and h. Empty text leaves the value unchanged and is
  // no error; a failure leaves it unchanged too.
  Error UnmarshalText(std::string_view text);
};

// An unsigned count of bytes.
struct Size {
  uint64_t bytes = 0;

  // Parses a decimal number with an optional suffix k, m or g (either case;
  // powers of 1024). A failure leaves the value unchanged.
  Error UnmarshalText(std::string_view text);
};

// The duration text of ns (Duration::String).
std::string FormatDuration(int64_t ns);

// Reads duration text.
Result<int64_t> ParseDuration(std::string_view text);

}  // namespace vorn::toml
