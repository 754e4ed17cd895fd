/*
 * Searches and compacts flat sequences of fixed-width records held in the caller's memory; a width
 * of zero stops the program.
 */
#include "pkg/bytesutil/bytesutil.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace vorn::bytesutil {

size_t SearchBytesFixed(std::span<const uint8_t> a, size_t sz,
                        const std::function<bool(std::span<const uint8_t>)>& fn) {
  if (sz == 0 || a.size() % sz != 0) {
    Panic(fmt::format("x is not a multiple of a: {} {}", a.size(), sz));
  }
  if (a.empty()) return 0;
  size_t i = 0, j = a.size() - sz;
  while (i < j) {
    size_t h = i + (j - i) / 2;
    // Rounds down to a record start: with sz 4, i 0 and j 4, h goes from 2 to 0.
    h -= h % sz;
    if (fn(a.subspan(h, sz))) {
      j = h;
    } else {
      i = h + sz;
    }
  }
  return i;
}

std::span<uint8_t> Pack(std::span<uint8_t> a, size_t width, uint8_t val) {
  if (width == 0) Panic("Pack: record width is 0");
  const size_t n = a.size();
  size_t i = 0;
  while (i < n && a[i] != val) i += width;
  if (i >= n) return a;
  size_t d = i;
  while (true) {
    while (i < n && a[i] == val) i += width;
    if (i >= n) break;
    size_t j = i;
    while (j < n && a[j] != val) j += width;
    j = std::min(j, n);
    // The ranges may overlap, as d trails i only by the bytes dropped so far, hence memmove.
    std::memmove(a.data() + d, a.data() + i, j - i);
    d += j - i;
    i = j;
  }
  return a.first(d);
}

}  // namespace vorn::bytesutil
