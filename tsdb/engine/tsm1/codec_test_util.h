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
// the run-length and word boundaries, runs of equal steps broken by other
// ones, negative steps, steps whose zig-zag form or value is 2^60 - 1 or
// 2^60, and wrap-around past the ends of the signed range.
inline std::vector<std::vector<uint64_t>> Sequences(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<uint64_t>> out;
  const uint64_t p59 = uint64_t{1} << 59, p60 = uint64_t{1} << 60;
  const uint64_t steps[] = {1, uint64_t(-1), 1000000000, uint64_t(-1000), p59, 0 - p59, p60 - 1, p60,
                            uint64_t{1} << 63, 0};
  // First values: small, anywhere, and just below the top of the signed
  // range so that the steps wrap.
  auto start = [&](int variant, uint64_t step) -> uint64_t {
    if (variant == 0) return rng() % 1000;
    if (variant == 1) return rng();
    return uint64_t(INT64_MAX) - step;
  };
  for (size_t n : {0, 1, 2, 3, 119, 120, 121, 122, 239, 240, 241, 242, 1000}) {
    for (uint64_t step : steps) {
      for (int variant = 0; variant < 3; ++variant) {
        std::vector<uint64_t> v(n);
        uint64_t t = start(variant, step);
        for (size_t i = 0; i < n; ++i, t += step) v[i] = t;
        out.push_back(v);
        // The same with the last step changed, which ends a run early.
        if (n > 1) {
          v[n - 1] += 1 + rng() % 3;
          out.push_back(std::move(v));
        }
      }
    }
    // Random steps of random widths, signed and unsigned.
    for (int bits : {4, 20, 40, 59, 60, 64}) {
      std::vector<uint64_t> v(n);
      uint64_t t = rng() % 1000;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t d = bits == 64 ? rng() : rng() >> (64 - bits);
        t += (bits % 2 == 0) ? d : 0 - d;
        v[i] = t;
      }
      out.push_back(std::move(v));
    }
  }
  // Runs of steps of +1 and of -1, of the lengths around the run words,
  // between other steps.
  for (size_t run : {119, 120, 121, 239, 240, 241}) {
    for (uint64_t unit : {uint64_t{1}, uint64_t(-1)}) {
      std::vector<uint64_t> v{rng() % 1000};
      for (uint64_t d : {uint64_t{3}, unit, uint64_t{5}, unit}) {
        const size_t count = d == unit ? run : 1;
        for (size_t i = 0; i < count; ++i) v.push_back(v.back() + d);
      }
      out.push_back(std::move(v));
    }
  }
  return out;
}

// Damaged copies of a section: cut at every length, and each byte in turn
// flipped or given the continuation bit of a varint.
inline std::vector<std::vector<uint8_t>> Damaged(const std::vector<uint8_t>& b) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t n = 0; n < b.size(); ++n) out.emplace_back(b.begin(), b.begin() + ptrdiff_t(n));
  for (size_t i = 0; i < b.size(); ++i) {
    for (uint8_t mask : {uint8_t{0xFF}, uint8_t{0x80}, uint8_t{0x10}}) {
      out.push_back(b);
      out.back()[i] ^= mask;
    }
  }
  return out;
}

}  // namespace vorn::tsm1::testing
