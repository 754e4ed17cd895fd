// Seeds of the expression target: expressions of every kind, as the printer
// writes them.
#include <string>

#include "fuzz/seeds.h"
#include "vornql/parser.h"

namespace vorn::fuzz {

// Parses each text and saves what the tree's String() prints, so a seed may be spelled differently
// from its source line. A text that does not parse ends the program.
VORN_SEEDS(Expressions) {
  using namespace vorn::vornql;
  const char* texts[] = {
      "1 + 2 * 3 - 4 / 5 % 6",
      "a = 1 OR b = 2 AND c != 'it\\'s'",
      "(x + 1) * -y & 3 | 4 ^ 5",
      "-9223372036854775808 + 18446744073709551615 - 1.5",
      "count(value) / sum(\"used %\"::float) >= 0.25",
      "top(value, host, 3)",
      "DISTINCT(value)",
      "DISTINCT value",
      "*::field + *::tag * *",
      "host::tag =~ /^server0[1-3]$/ AND region !~ /us\\/west/",
      "f(/a.b/, x)",
      "time > now() - 1h30m AND time < '2000-01-01T00:00:00Z'",
      "\"db\".\"rp\".\"cpu\" <= true",
  };
  // Names follow the array position, expr0 to expr12 for these 13 texts, so an insertion in the
  // middle renames all later seeds.
  int i = 0;
  for (const char* t : texts) {
    auto e = ParseExpr(t);
    if (!e) Die(std::string("seed expression ") + t + ": " + e.error().message());
    Save("expr", "expr" + std::to_string(i++), (*e)->String());
  }
}

}  // namespace vorn::fuzz
