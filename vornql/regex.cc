#include "vornql/regex.h"

#include <re2/re2.h>

namespace vorn::vornql {

Result<RegexPtr> CompileRegex(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return Fail(NewError(re->error()));
  return re;
}

}  // namespace vorn::vornql
