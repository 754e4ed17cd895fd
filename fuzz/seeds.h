// Shared by the files of the seed writer (seeds_main.cc and seeds_*.cc).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/value.h"

namespace vorn::fuzz {

// Reports what failed and exits.
[[noreturn]] void Die(const std::string& what);
void Check(const Error& err, const std::string& what);
template <typename T>
T Must(Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().message());
  return std::move(*r);
}

// Writes bytes as the seed `name` of `target`.
void Save(const std::string& target, const std::string& name, std::string_view bytes);
void Save(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes);

// One small list of values of each type, keyed by type name.
std::map<std::string, tsm1::Values> ValuesByType();

void WALSegments();

// A seed writer in a file of its own (fuzz/seeds_<target>.cc) registers
// itself, and main runs every registered writer after the built-in ones, in
// name order:
//
//   VORN_SEEDS(SeriesIndexes) { Save("series_index", "one", bytes); }
using SeedFunc = void (*)();
struct SeedWriter {
  SeedWriter(const char* name, SeedFunc fn);
};
#define VORN_SEEDS(fn)                                          \
  static void fn();                                             \
  static const ::vorn::fuzz::SeedWriter fn##_writer(#fn, fn);   \
  static void fn()

}  // namespace vorn::fuzz
