/*
 * Wraps RE2: a pattern it refuses comes back as a failed Result with its message, and text is
 * passed by pointer and length, without copying.
 */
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

bool MatchString(const Regex& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace vorn::vornql
