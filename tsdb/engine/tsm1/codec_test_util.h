// Helpers of the column codec tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::tsm1::testing {

// Bytes from hex pairs separated by blanks: "1C 00 0A".
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      out.push_back(uint8_t(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

// Bytes as upper-case hex pairs separated by blanks.
inline std::string ToHex(std::span<const uint8_t> b) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", b[i]);
    out += buf;
  }
  return out;
}

// Normalises a hex text to ToHex's spacing.
inline std::string Hex(std::string_view hex) { return ToHex(FromHex(hex)); }

// Sequences of 64-bit patterns that reach every section form: counts around
// the run-length and word boundaries, runs of equal steps broken by a
// different one, negative steps, steps at and above 2^60, wrap-around.
inline std::vector<std::vector<uint64_t>> Sequences(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<uint64_t>> out;
  const uint64_t steps[] = {1,
                            1000000000,
                            uint64_t(-1),
                            uint64_t(-1000),
                            (uint64_t{1} << 60) - 1,
                            uint64_t{1} << 60,
                            uint64_t{1} << 63,
                            0};
  for (size_t n : {0, 1, 2, 3, 119, 120, 121, 122, 239, 240, 241, 242, 480, 1000}) {
    for (uint64_t step : steps) {
      // A regular run; then the same with one step changed near the end; then
      // one starting at the top of the signed range, so that it wraps.
      for (int variant = 0; variant < 3; ++variant) {
        std::vector<uint64_t> v(n);
        uint64_t t = variant == 2 ? uint64_t(INT64_MAX) - step : rng();
        for (size_t i = 0; i < n; ++i, t += step) v[i] = t;
        if (variant == 1 && n > 1) v[n - 1] += 1 + rng() % 3;
        out.push_back(std::move(v));
      }
    }
    // Random steps of random widths.
    for (int bits : {4, 20, 40, 60, 64}) {
      std::vector<uint64_t> v(n);
      uint64_t t = rng();
      for (size_t i = 0; i < n; ++i) {
        t += rng() >> (64 - bits);
        v[i] = t;
      }
      out.push_back(std::move(v));
    }
  }
  return out;
}

}  // namespace vorn::tsm1::testing
