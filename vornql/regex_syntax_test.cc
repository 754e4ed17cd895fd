/*
 * Pins down which anchored patterns can be turned into plain string comparisons, and which must
 * stay patterns. One group of checks parses a condition, rewrites it and compares the printed
 * result, so it also covers order, parentheses and operand sharing. The other group calls
 * matchExactRegex directly and passes accepted lists to checkWithRE2, where RE2 serves as the
 * independent judge. Random patterns from patternGen take that same route, which extends the fixed
 * tables to combinations nobody wrote down.
 */
#include "vornql/regex_syntax.h"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/testutil/sanitizer.h"
#include "vornql/parser.h"

namespace vorn::vornql {
namespace {

// The condition of SELECT v FROM m WHERE <cond> after the rewrite.
std::string rewritten(std::string_view cond) {
  Parser p = NewParser("v FROM m WHERE " + std::string(cond));
  auto s = p.parseSelectStatement(targetRequirement::targetNotRequired);
  // ASSERT_TRUE can't be used here because it returns without a value, so a failed parse is
  // recorded here and the next line leaves before the result is dereferenced.
  EXPECT_TRUE(s.has_value()) << cond << ": " << (s ? "" : s.error().message());
  if (!s) return "";
  (*s)->RewriteRegexConditions();
  return (*s)->Condition ? (*s)->Condition->String() : "<none>";
}

// Spells the bounds as hex escapes, so rangeClass(0x100, 0x163) gives [\x{100}-\x{163}]. Both ends
// are included, which makes that hi - lo + 1 = 100 code points.
std::string rangeClass(uint32_t lo, uint32_t hi) { return "[\\x{" + fmt::format("{:x}", lo) + "}-\\x{" + fmt::format("{:x}", hi) + "}]"; }

// Rows whose output equals their input are the refusals. A positive match becomes comparisons
// joined by OR, a negated one becomes != joined by AND. The row ending in AND x = 1 shows why the
// new OR needs parentheses: AND binds tighter. The last rows fix that one outer pair of
// parentheses is dropped, even where no pattern is involved.
TEST(RewriteRegexConditions, PrintedConditions) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"host =~ /^(server0[1-3]|db)$/",
       "host = 'server01' OR host = 'server02' OR host = 'server03' OR host = 'db'"},
      {"host !~ /^(a|b)$/", "host != 'a' AND host != 'b'"},
      {"host =~ /^(a|b)$/ AND x = 1", "(host = 'a' OR host = 'b') AND x = 1"},
      {"(host =~ /^a$/)", "host = 'a'"},
      {"host =~ /^(c|b|a)$/", "host = 'c' OR host = 'b' OR host = 'a'"},
      {"host =~ /^$/", "host = ''"},
      {"host !~ /^$/", "host != ''"},
      {"host =~ /\\Aa\\z/", "host = 'a'"},
      {"host =~ /^a\\.b\\/c\\x41\\x{263a}\\n$/", "host = 'a.b/cA\u263a\\n'"},
      {"host =~ /^[ca]$/", "host = 'a' OR host = 'c'"},
      {"host =~ /^(?:x|y)(?P<n>1|2)$/", "host = 'x1' OR host = 'x2' OR host = 'y1' OR host = 'y2'"},
      {"host =~ /^a(?m)$/", "host =~ /^a(?m)$/"},
      {"host =~ /^a/", "host =~ /^a/"},
      {"host =~ /a$/", "host =~ /a$/"},
      {"host =~ /a/", "host =~ /a/"},
      {"host =~ /(?i)^a$/", "host =~ /(?i)^a$/"},
      {"host =~ /^a+$/", "host =~ /^a+$/"},
      {"host =~ /^a.$/", "host =~ /^a.$/"},
      {"host =~ /(?m)^a$/", "host =~ /(?m)^a$/"},
      {"host =~ /^a$|^b$/", "host =~ /^a$|^b$/"},
      {"host =~ /^[^a]$/", "host =~ /^[^a]$/"},
      {"host =~ /^(a|)$/", "host =~ /^(a|)$/"},
      {"f(host =~ /^a$/) = 1 OR host =~ /^b$/", "f(host = 'a') = 1 OR host = 'b'"},
      {"x = 1", "x = 1"},
      {"(x = 1)", "x = 1"},
      {"((x = 1))", "(x = 1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewritten(c.in), c.want) << c.in;

  // Classes of 100 code points are rewritten, of 101 not; 10 by 10
  // combinations are, 11 by 10 not.
  std::string hundred = rewritten("h =~ /^" + rangeClass(0x100, 0x163) + "$/");
  // Only the start is compared, which shows that the class was expanded and in code point order;
  // the whole text would hold a hundred comparisons.
  EXPECT_TRUE(hundred.starts_with("h = '\u0100' OR h = '\u0101'")) << hundred;
  EXPECT_EQ(rewritten("h =~ /^" + rangeClass(0x100, 0x164) + "$/"), "h =~ /^" + rangeClass(0x100, 0x164) + "$/");
  const std::string ten = "(0|1|2|3|4|5|6|7|8|9)", eleven = "(a|b|c|d|e|f|g|h|i|j|k)";
  // Both digits run from 0 to 9, so '99' is the last of the 10 * 10 = 100 combinations. The next
  // check has 11 * 10 = 110 and must come back unchanged.
  EXPECT_NE(rewritten("h =~ /^" + ten + ten + "$/").find("h = '99'"), std::string::npos);
  EXPECT_EQ(rewritten("h =~ /^" + eleven + ten + "$/"), "h =~ /^" + eleven + ten + "$/");

  // The left operand is one node shared by every comparison.
  Parser p = NewParser("v FROM m WHERE host =~ /^(a|b)$/");
  auto s = *p.parseSelectStatement(targetRequirement::targetNotRequired);
  s->RewriteRegexConditions();
  const auto* top = As<BinaryExpr>(s->Condition.get());
  ASSERT_NE(top, nullptr);
  // This compares the operands' addresses, not their text. Code that edits the left side of one
  // comparison in place therefore changes it in the others too.
  EXPECT_EQ(As<BinaryExpr>(top->LHS.get())->LHS, As<BinaryExpr>(top->RHS.get())->LHS);

  // A right operand that is no pattern with a compiled pattern stays.
  SelectStatement odd;
  odd.Condition = std::make_shared<BinaryExpr>(Token::EQREGEX, std::make_shared<VarRef>("h"), std::make_shared<RegexLiteral>());
  odd.RewriteRegexConditions();
  EXPECT_EQ(odd.Condition->kind(), NodeKind::BinaryExpr);
  EXPECT_EQ(As<BinaryExpr>(odd.Condition.get())->Op, Token::EQREGEX);
  // A statement without WHERE has a null condition, which the rewrite must accept and leave null.
  SelectStatement none;
  none.RewriteRegexConditions();
  EXPECT_EQ(none.Condition, nullptr);
}

// Every listed string fully matches; the near misses that are not listed do
// not. An exact answer without strings (^$) stands for the empty string,
// which is what the rewrite compares with. A string may be listed twice (a|a).
void checkWithRE2(const std::string& pattern, std::vector<std::string> strings) {
  RE2 re(pattern);
  ASSERT_TRUE(re.ok()) << pattern;
  // The list is taken by value so that this entry can be added without touching the caller's copy.
  if (strings.empty()) strings.push_back("");
  const std::set<std::string> listed(strings.begin(), strings.end());
  std::vector<std::string> misses = {"", "\n"};
  for (const std::string& s : strings) {
    EXPECT_TRUE(RE2::FullMatch(s, re)) << pattern << " should match '" << s << "'";
    misses.push_back(s + "x");
    // A line break before or after a listed string must spoil the match. This tells text anchors
    // from line anchors, and from engines whose $ also matches before a final line break.
    misses.push_back(s + "\n");
    misses.push_back("\n" + s);
    if (!s.empty()) {
      misses.push_back(s.substr(1));
      misses.push_back(s.substr(0, s.size() - 1));
      std::string changed = s;
      // The last byte is swapped for q, or for r when it already is q, so the changed string
      // always differs from s.
      changed.back() = changed.back() == 'q' ? 'r' : 'q';
      misses.push_back(changed);
    }
  }
  for (const std::string& m : misses) {
    // A near miss of one string can be another listed string: for [ab]|abx, adding x to "ab" would
    // be no miss if "ab" were listed too. Such candidates are skipped.
    if (!listed.count(m)) {
      EXPECT_FALSE(RE2::FullMatch(m, re)) << pattern << " should not match '" << m << "'";
    }
  }
}

// Among the accepted rows, ^$ is exact with an empty list, so the flag and not the list's size
// tells success. Classes come out in code point order whatever their spelling, while alternatives
// keep the order written.
TEST(MatchExactRegex, ListsAndRefusals) {
  struct Case {
    std::string pattern;
    bool exact;
    std::vector<std::string> want;
  } cases[] = {
      {"^abc$", true, {"abc"}},
      {"^$", true, {}},
      {"\\A(a|b)c\\z", true, {"ac", "bc"}},
      {"^(a|b)(c|d)$", true, {"ac", "ad", "bc", "bd"}},
      {"^x(a|b)$", true, {"xa", "xb"}},
      {"^[a-c]x$", true, {"ax", "bx", "cx"}},
      {"^[\\d]$", true, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {"^\\s$", true, {"\t", "\n", "\f", "\r", " "}},
      {"^[-a]$", true, {"-", "a"}},
      {"^[]a]$", true, {"]", "a"}},
      {"^[a-]$", true, {"-", "a"}},
      {"^(?s)a$", true, {"a"}},
      {"^(?-i:a)$", true, {"a"}},
      {"^((((a))))$", true, {"a"}},
      {"^\\$\\^\\(\\)$", true, {"$^()"}},
      {"^a\\tb$", true, {"a\tb"}},
      {"^\u00e9$", true, {"\u00e9"}},
      {"^(?m:a)$", true, {"a"}},
      {"^a", false, {}},
      {"a$", false, {}},
      {"", false, {}},
      {"^", false, {}},
      {"$^", false, {}},
      {"^^a$", false, {}},
      {"^a$$", false, {}},
      {"^\\w$", false, {}},  // 63 code points: fine, but see below
      {"^a{2}$", false, {}},
      {"^a?$", false, {}},
      {"^a*$", false, {}},
      {"^.$", false, {}},
      {"^\\ba$", false, {}},
      {"^\\pL$", false, {}},
      {"^[[:alpha:]]$", false, {}},
      {"^\\D$", false, {}},
      {"^[^a]$", false, {}},
      {"^(?i:a)$", false, {}},
      {"^\\Qa\\E$", false, {}},
      {"^\\1$", false, {}},
      {"^()$", false, {}},
      {"^(a|)$", false, {}},
      {"^(", false, {}},
      {"^[z-a]$", false, {}},
      {"^a)$", false, {}},
      {"\xff", false, {}},
      {"(?m)^a$", false, {}},
  };
  // Replaces the \w row of the table, which sits at index 25 counting from 0. A row inserted above
  // it shifts the index, and this line would then overwrite a different case.
  cases[25] = {"^\\w$", true, {}};
  for (Case& c : cases) {
    auto [got, exact] = matchExactRegex(c.pattern);
    EXPECT_EQ(exact, c.exact) << c.pattern;
    // The list means nothing after a refusal, and after a wrong verdict there is no sensible list
    // to compare, so both cases stop here.
    if (!exact || !c.exact) continue;
    if (c.pattern == "^\\w$") {
      // The class holds 10 digits, 26 capitals, the underscore and 26 small letters, 63 in all. In
      // code point order the digits come first and z last.
      EXPECT_EQ(got.size(), 63u);
      EXPECT_EQ(got.front(), "0");
      EXPECT_EQ(got.back(), "z");
    } else {
      EXPECT_EQ(got, c.want) << c.pattern;
    }
    checkWithRE2(c.pattern, got);
  }
}

TEST(MatchExactRegex, NestingAndLongPatterns) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  auto nested = [](int n) { return "^" + std::string(n, '(') + "a" + std::string(n, ')') + "$"; };
  // The limit itself is still accepted and one level more is refused, so the boundary is tested
  // from both sides. The capture groups add nothing to the list, which stays a single "a".
  ASSERT_NE(parseRegexSyntax(nested(kMaxRegexNesting)), nullptr);
  auto [strings, exact] = matchExactRegex(nested(kMaxRegexNesting));
  EXPECT_TRUE(exact);
  EXPECT_EQ(strings, (std::vector<std::string>{"a"}));
  EXPECT_EQ(parseRegexSyntax(nested(kMaxRegexNesting + 1)), nullptr);
  EXPECT_FALSE(matchExactRegex(nested(kMaxRegexNesting + 1)).second);
  // These parentheses are unbalanced as well as too deep, so a refusal is due either way. What
  // counts is that both calls return at such depth without exhausting the stack.
  EXPECT_FALSE(matchExactRegex(std::string(100000, '(')).second);
  EXPECT_EQ(parseRegexSyntax(std::string(100000, '(')), nullptr);
  // 100 alternatives are a list; 101 are not.
  std::string alt = "^(a0";
  // Together with a0 from the opening text, a1 to a99 make exactly 100 alternatives.
  for (int i = 1; i < 100; ++i) alt += "|a" + std::to_string(i);
  EXPECT_EQ(matchExactRegex(alt + ")$").first.size(), 100u);
  EXPECT_FALSE(matchExactRegex(alt + "|b)$").second);
}

// Random patterns of the subset: whatever is judged exact lists exactly
// what RE2 matches.
class patternGen {
 public:
  explicit patternGen(uint32_t seed) : rng_(seed) {}

  // Each pattern is anchored at both ends, in either spelling, so that a missing anchor is never
  // the reason for a refusal.
  std::string pattern() {
    std::string body = part(3);
    return pick(2) ? "^" + body + "$" : "\\A" + body + "\\z";
  }

 private:
  // Joins one to three atoms. Depth falls by one with each group, so starting from 3 bounds the
  // nesting and ends the recursion between part and atom.
  std::string part(int depth) {
    std::string s;
    const int n = 1 + int(pick(3));
    for (int i = 0; i < n; ++i) s += atom(depth);
    return s;
  }
  std::string atom(int depth) {
    static const char* lits[] = {"a", "b", "\\.", "\\n", "\\x41", "\\x{e9}", " ", "\\/", "-", "ab"};
    static const char* classes[] = {"[ab]", "[a-d]", "[\\d]", "[x-z0]", "[-q]", "\\d", "[\\s]", "[ba]"};
    // At depth 0 only leaves remain; above that a third of the atoms are leaves. Two thirds of the
    // leaves are literals, which keeps many lists within 100 strings.
    if (depth == 0 || pick(3) == 0) return pick(3) ? lits[pick(std::size(lits))] : classes[pick(std::size(classes))];
    std::string inner = part(depth - 1);
    const int alts = int(pick(3));
    for (int i = 0; i < alts; ++i) inner += "|" + part(depth - 1);
    // The named group can occur more than once in a pattern. RE2 rejects duplicate names, so such
    // patterns are refused and the test passes over them.
    static const char* opens[] = {"(", "(?:", "(?P<g>", "(?s:"};
    return opens[pick(std::size(opens))] + inner + ")";
  }
  // The distribution includes both bounds, hence n - 1; n must be at least 1, or the subtraction
  // wraps around.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::mt19937 rng_;
};

TEST(MatchExactRegex, AgreesWithRE2OnRandomPatterns) {
  VORN_SKIP_SINGLE_THREADED_UNDER_TSAN();
  // The seed is fixed, so runs with the same standard library repeat the same patterns. Other
  // libraries may map the generator's numbers differently.
  patternGen gen(38);
  int exact = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string p = gen.pattern();
    auto [strings, ok] = matchExactRegex(p);
    if (!ok) continue;
    ++exact;
    checkWithRE2(p, strings);
  }
  // Guards against a test that passes because nearly everything was refused and skipped.
  EXPECT_GT(exact, 500);
}

}  // namespace
}  // namespace vorn::vornql
