// Exact patterns: whatever matchExactRegex lists comes from a pattern that
// RE2 compiles, RE2 fully matches each listed string, and it matches no near
// miss (a string with a character added, dropped or changed) that is not
// listed.
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "vornql/regex_syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string pattern(reinterpret_cast<const char*>(data), size);
  auto [strings, exact] = vorn::vornql::matchExactRegex(pattern);
  if (!exact) return 0;
  RE2::Options opts;
  opts.set_log_errors(false);
  const RE2 re(pattern, opts);
  if (!re.ok()) {
    std::fprintf(stderr, "exact answer for a pattern RE2 refuses\n");
    __builtin_trap();
  }
  if (strings.size() > 100) __builtin_trap();
  if (strings.empty()) strings.push_back("");
  const std::set<std::string> listed(strings.begin(), strings.end());
  std::vector<std::string> misses = {"", "\n"};
  for (const std::string& s : strings) {
    if (!RE2::FullMatch(s, re)) {
      std::fprintf(stderr, "listed string does not match\n");
      __builtin_trap();
    }
    misses.push_back(s + "x");
    misses.push_back(s + "\n");
    if (!s.empty()) {
      misses.push_back(s.substr(1));
      misses.push_back(s.substr(0, s.size() - 1));
      std::string changed = s;
      changed.back() = changed.back() == 'q' ? 'r' : 'q';
      misses.push_back(changed);
    }
  }
  for (const std::string& m : misses) {
    if (!listed.count(m) && RE2::FullMatch(m, re)) {
      std::fprintf(stderr, "an unlisted string matches\n");
      __builtin_trap();
    }
  }
  return 0;
}
