/*
 * Defines the shared values that the query package sets up once at start-up: its default type
 * mapper, the match-all pattern and the crash flag.
 */
#include "query/executor.h"

#include <cstdlib>
#include <string_view>

#include "pkg/errors/panic.h"
#include "query/functions.h"
#include "query/math.h"

namespace vorn::query {

namespace {

// Defined ahead of DefaultTypeMapper, which is given their addresses; objects in one source file
// are initialized in order of definition.
const FunctionTypeMapper kFunctionTypeMapper;
const MathTypeMapper kMathTypeMapper;

vornql::RegexPtr compileMatchAll() {
  Result<vornql::RegexPtr> re = vornql::CompileRegex(".+");
  if (!re) Panic("query: cannot compile .+: " + re.error().message());
  return *re;
}

}  // namespace

const vornql::multiTypeMapper DefaultTypeMapper({&kFunctionTypeMapper, &kMathTypeMapper});

const vornql::RegexPtr matchAllRegex = compileMatchAll();

bool parseWillCrash(const char* value) {
  // getenv gives null for an unset variable, and a string_view must not be made from null.
  if (value == nullptr) return false;
  const std::string_view v(value);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

const bool willCrash = parseWillCrash(std::getenv("DOVIVE_PANIC_CRASH"));

}  // namespace vorn::query
