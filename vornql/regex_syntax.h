// A parser of the regular-expression syntax (Perl flavour, as RE2 reads it)
// for the patterns whose matches can be listed: literals, character classes
// with ranges, negation and \d \s \w, groups, concatenation, alternation,
// the anchors ^ $ \A \z, and flag groups. Matching stays with RE2; this
// parser only reads a pattern's structure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::vornql {

// One node of a parsed pattern.
struct RegexNode {
  enum class Op {
    Literal,    // the code points in runes
    CharClass,  // any code point of ranges (inclusive, sorted, apart)
    Capture,    // a group: subs[0]
    Concat,     // subs in order
    Alternate,  // any of subs, in order
    BeginLine,  // ^ under (?m)
    EndLine,    // $ under (?m)
    BeginText,  // ^ or \A
    EndText,    // $ or \z
  };

  Op op = Op::Literal;
  bool foldCase = false;  // read under (?i)
  std::vector<uint32_t> runes;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  std::vector<std::unique_ptr<RegexNode>> subs;
};

// How deep groups may nest in a pattern that parseRegexSyntax reads.
inline constexpr int kMaxRegexNesting = 1000;

// The simplified tree of a pattern: adjacent literals joined, groups without
// capture flattened, one-element concatenations and alternations replaced by
// their element, class ranges sorted and merged. Null when the pattern holds
// anything outside the subset above (repetition of any kind, ".", \b,
// Unicode or POSIX classes, ...), is malformed, or nests groups deeper than
// kMaxRegexNesting.
std::unique_ptr<RegexNode> parseRegexSyntax(std::string_view pattern);

// The strings a pattern stands for when it can only match a fixed list of at
// most 100 of them, and whether it can: the pattern must compile, begin with
// ^ or \A and end with $ or \z (text anchors: under (?m) they are line
// anchors, which match at inner line breaks), and be read under no case
// folding. The list keeps the pattern's order and means nothing when the
// flag is false.
std::pair<std::vector<std::string>, bool> matchExactRegex(std::string_view pattern);

// The strings of one node (as for matchExactRegex, without the anchors).
std::pair<std::vector<std::string>, bool> matchRegex(const RegexNode& node);

}  // namespace vorn::vornql
