// Compiled regular expressions of the query language.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/errors/error.h"

namespace re2 {
class RE2;
}

namespace vorn::vornql {

// A compiled pattern. It is immutable once compiled, so one pattern may be
// shared by any number of literals, values and threads; pattern() gives its
// source text.
using Regex = re2::RE2;
using RegexPtr = std::shared_ptr<const Regex>;

// Compiles a pattern in Perl syntax with leftmost-first matching over UTF-8
// text. Fails with the compiler's message; nothing is logged.
Result<RegexPtr> CompileRegex(std::string_view pattern);

// True when the pattern matches some part of text (an unanchored search:
// only anchors in the pattern tie it to the start or the end).
bool MatchString(const Regex& re, std::string_view text);

}  // namespace vorn::vornql
