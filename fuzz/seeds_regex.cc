// Seeds of the exact-pattern target: the patterns of the rewrite's tables.
#include <string>

#include "fuzz/seeds.h"

namespace vorn::fuzz {

VORN_SEEDS(ExactPatterns) {
  const char* patterns[] = {
      "^(server0[1-3]|db)$", "^(a|b)$",          "^$",           "\\Aa\\z",        "^a\\.b\\/c\\x41\\x{263a}\\n$",
      "^(?:x|y)(?P<n>1|2)$", "^[]a-]$",          "(?i)^a$",      "(?m)^a$",        "^a+$",
      "^a.$",                "^[\\d\\s]x[^b]$", "^(a|)$",       "^((((a))))$",    "^[\\x{100}-\\x{163}]$",
  };
  int i = 0;
  for (const char* p : patterns) Save("regex", "pattern" + std::to_string(i++), p);
}

}  // namespace vorn::fuzz
