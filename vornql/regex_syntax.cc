/*
 * Works out, for a pattern simple enough, the full list of strings it can match. matchExactRegex
 * first lets RE2 accept the pattern, then syntaxParser builds a RegexNode tree by recursive
 * descent, and matchRegex and concatStrings call each other down that tree to spell out the
 * strings. Input outside the supported subset yields no tree, and a list that is too long or can't
 * be spelled out gives kNotExact; both end in a pair whose second member is false. The list has
 * meaning only when that member is true.
 */
#include "vornql/regex_syntax.h"

#include <algorithm>

#include "pkg/format/format.h"
#include "vornql/regex.h"
#include "vornql/scanner.h"

namespace vorn::vornql {
namespace {

using Op = RegexNode::Op;
using NodePtr = std::unique_ptr<RegexNode>;

constexpr uint32_t kMaxRune = 0x10FFFF;
// Bounds classes, alternations and products alike, so a short pattern can't expand into a huge
// list: two \w in a row would already be 63 * 63 = 3969 strings.
constexpr size_t kMaxStrings = 100;

// The flags that a flag group sets for the rest of its group.
struct Flags {
  bool foldCase = false;  // i
  // Makes ^ and $ match at lines, and such anchors don't count for matchExactRegex, which wants
  // the ends of the text.
  bool multiLine = false;  // m
};

NodePtr makeNode(Op op) {
  auto n = std::make_unique<RegexNode>();
  n->op = op;
  return n;
}

bool isWordChar(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

int hexValue(uint32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  return -1;
}

// The Perl classes \d, \s and \w as ranges.
bool perlClass(uint32_t c, std::vector<std::pair<uint32_t, uint32_t>>* out) {
  // Appends to out, so a class such as [\dx] can collect several sets. \s covers 9-10, 12-13 and
  // the space, without the vertical tab, 11.
  switch (c) {
    case 'd': out->insert(out->end(), {{'0', '9'}}); return true;
    case 's': out->insert(out->end(), {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}}); return true;
    case 'w': out->insert(out->end(), {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}); return true;
    default: return false;
  }
}

// Reads a pattern rune by rune. Every method answers false for input outside
// the subset, which ends the parse with no tree.
class syntaxParser {
 public:
  explicit syntaxParser(std::string_view s) : s_(s) {}

  NodePtr parse() {
    Flags flags;
    NodePtr n = alternation(&flags, 0);
    // alternation stops at a ) it didn't open, so leftover input here means an unbalanced pattern
    // such as a).
    if (!n || !atEnd()) return nullptr;
    return n;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }

  // The next rune without reading it; false at the end or for bytes that
  // are not UTF-8.
  bool peek(uint32_t* r, size_t* len) const {
    if (atEnd()) return false;
    *len = format::DecodeRune(s_.substr(pos_), r);
    return *len > 0;
  }
  bool next(uint32_t* r) {
    size_t len = 0;
    if (!peek(r, &len)) return false;
    pos_ += len;
    return true;
  }
  bool peekIs(char c) const { return !atEnd() && s_[pos_] == c; }

  NodePtr alternation(Flags* flags, int depth) {
    auto alt = makeNode(Op::Alternate);
    for (;;) {
      // All branches share one Flags, so a (?m) in one branch also holds in the branches after it.
      NodePtr c = concat(flags, depth);
      if (!c) return nullptr;
      alt->subs.push_back(std::move(c));
      if (!peekIs('|')) break;
      ++pos_;
    }
    if (alt->subs.size() == 1) return std::move(alt->subs[0]);
    return alt;
  }

  NodePtr concat(Flags* flags, int depth) {
    auto cat = makeNode(Op::Concat);
    while (!atEnd() && !peekIs('|') && !peekIs(')')) {
      NodePtr piece;
      if (!atom(flags, depth, &piece)) return nullptr;
      if (piece) add(cat.get(), std::move(piece));
      // Repetition of any kind takes the pattern out of the subset.
      if (!atEnd() && (peekIs('*') || peekIs('+') || peekIs('?') || peekIs('{'))) return nullptr;
    }
    // One piece stands for itself. No piece leaves an empty Concat, which concatStrings later
    // reports as not exact.
    if (cat->subs.size() == 1) return std::move(cat->subs[0]);
    return cat;
  }

  // Adds a piece to a concatenation: a literal joins the literal before it
  // (under the same case folding), and a concatenation without capture is
  // taken apart.
  static void add(RegexNode* cat, NodePtr piece) {
    // Flattening brings anchors out of plain groups: (?:^a)$ becomes BeginText, a, EndText in one
    // list, the shape matchExactRegex looks for.
    if (piece->op == Op::Concat) {
      for (auto& p : piece->subs) add(cat, std::move(p));
      return;
    }
    if (piece->op == Op::Literal && !cat->subs.empty()) {
      RegexNode& last = *cat->subs.back();
      if (last.op == Op::Literal && last.foldCase == piece->foldCase) {
        last.runes.insert(last.runes.end(), piece->runes.begin(), piece->runes.end());
        return;
      }
    }
    cat->subs.push_back(std::move(piece));
  }

  NodePtr literal(uint32_t r, const Flags& flags) {
    auto n = makeNode(Op::Literal);
    n->runes.push_back(r);
    n->foldCase = flags.foldCase;
    return n;
  }

  // One atom into *out; a flag group that only sets flags gives no node.
  bool atom(Flags* flags, int depth, NodePtr* out) {
    uint32_t r = 0;
    if (!next(&r)) return false;
    switch (r) {
      case '(': return group(flags, depth, out);
      case '[': return charClass(*flags, out);
      case '^':
        *out = makeNode(flags->multiLine ? Op::BeginLine : Op::BeginText);
        return true;
      case '$':
        *out = makeNode(flags->multiLine ? Op::EndLine : Op::EndText);
        return true;
      case '\\': return escape(*flags, out);
      // Repetition marks at this point have nothing to repeat, and . stands for far more than
      // kMaxStrings characters, so the parse ends.
      case '.':
      case '*':
      case '+':
      case '?':
      case '{':
      case '}':
      case ']':
      case ')': return false;
      default: *out = literal(r, *flags); return true;
    }
  }

  bool group(Flags* flags, int depth, NodePtr* out) {
    // Groups are the one source of recursion, so this limit bounds stack use in the parser and in
    // the later walk of the tree.
    if (depth + 1 > kMaxRegexNesting) return false;
    bool capture = true;
    // Copied so that flags changed inside the group end with it.
    Flags inner = *flags;
    if (peekIs('?')) {
      ++pos_;
      capture = false;
      if (peekIs('P') || peekIs('<')) {
        if (peekIs('P')) ++pos_;
        if (!peekIs('<')) return false;
        ++pos_;
        const size_t start = pos_;
        while (!atEnd() && isWordChar(uint8_t(s_[pos_]))) ++pos_;
        if (pos_ == start || !peekIs('>')) return false;
        ++pos_;
        capture = true;
      } else {
        // Flags: i, m, s, U, a "-" before those to clear, then ")" or ":".
        bool clear = false, any = false;
        for (;;) {
          if (atEnd()) return false;
          const char c = s_[pos_++];
          if (c == ')' || c == ':') {
            // A minus must be followed by a flag: (?m-) fails because any was reset at the minus,
            // while (?: passes with clear still false.
            if (clear && !any) return false;
            if (c == ')') {
              *flags = inner;  // for the rest of the enclosing group
              return true;
            }
            break;
          }
          if (c == '-') {
            if (clear) return false;
            clear = true;
            any = false;
            continue;
          }
          if (c == 'i') {
            // Case folding takes the pattern out of the subset.
            if (!clear) return false;
            inner.foldCase = false;
          } else if (c == 'm') {
            inner.multiLine = !clear;
          } else if (c != 's' && c != 'U') {
            return false;
          }
          // s and U reach here without effect: s alters only what . matches and U only repetition,
          // and neither can occur in the subset.
          any = true;
        }
      }
    }
    NodePtr body = alternation(&inner, depth + 1);
    if (!body || !peekIs(')')) return false;
    ++pos_;
    // A plain group hands back its body itself, so add can merge it with its neighbours; a capture
    // stays one node.
    if (!capture) {
      *out = std::move(body);
      return true;
    }
    auto cap = makeNode(Op::Capture);
    cap->subs.push_back(std::move(body));
    *out = std::move(cap);
    return true;
  }

  // The rune of an escape that stands for one character, after the
  // backslash.
  bool escapedRune(uint32_t c, uint32_t* r) {
    switch (c) {
      case 'a': *r = 7; return true;
      case 'f': *r = '\f'; return true;
      case 't': *r = '\t'; return true;
      case 'n': *r = '\n'; return true;
      case 'r': *r = '\r'; return true;
      case 'v': *r = '\v'; return true;
      case 'x': {
        uint32_t v = 0;
        if (peekIs('{')) {
          ++pos_;
          size_t digits = 0;
          while (!peekIs('}')) {
            if (atEnd()) return false;
            const int h = hexValue(uint8_t(s_[pos_++]));
            // Eight hex digits just fit the 32 bits of v, so it can't overflow before the range
            // check after the loop.
            if (h < 0 || ++digits > 8) return false;
            v = v * 16 + uint32_t(h);
          }
          ++pos_;
          if (digits == 0 || v > kMaxRune) return false;
        } else {
          // Without braces exactly two digits are read: \x41 is 4 * 16 + 1 = 65, the letter A.
          for (int i = 0; i < 2; ++i) {
            if (atEnd()) return false;
            const int h = hexValue(uint8_t(s_[pos_++]));
            if (h < 0) return false;
            v = v * 16 + uint32_t(h);
          }
        }
        *r = v;
        return true;
      }
      default:
        // Punctuation stands for itself.
        if (c < 0x80 && !isWordChar(c)) {
          *r = c;
          return true;
        }
        // Letters, digits and _ that have no case above end the parse, for example \b or \1.
        return false;
    }
  }

  bool escape(const Flags& flags, NodePtr* out) {
    uint32_t c = 0;
    if (!next(&c)) return false;
    if (c == 'A') {
      *out = makeNode(Op::BeginText);
      return true;
    }
    if (c == 'z') {
      *out = makeNode(Op::EndText);
      return true;
    }
    auto cls = makeNode(Op::CharClass);
    if (perlClass(c, &cls->ranges)) {
      cls->foldCase = flags.foldCase;
      *out = std::move(cls);
      return true;
    }
    uint32_t r = 0;
    if (!escapedRune(c, &r)) return false;
    *out = literal(r, flags);
    return true;
  }

  // One character of a class, or a Perl class into ranges (*isClass).
  bool classChar(uint32_t* r, std::vector<std::pair<uint32_t, uint32_t>>* ranges, bool* isClass) {
    *isClass = false;
    if (!next(r)) return false;
    if (*r == '[' && peekIs(':')) return false;  // POSIX classes
    if (*r != '\\') return true;
    uint32_t c = 0;
    if (!next(&c)) return false;
    if (perlClass(c, ranges)) {
      *isClass = true;
      // The members went straight into ranges, so *r still holds the backslash and must not be
      // used.
      return true;
    }
    return escapedRune(c, r);
  }

  bool charClass(const Flags& flags, NodePtr* out) {
    // A negated class stands for nearly every code point: never a short list.
    if (peekIs('^')) return false;
    auto cls = makeNode(Op::CharClass);
    cls->foldCase = flags.foldCase;
    bool first = true;
    for (;;) {
      if (atEnd()) return false;
      // A ] right after the opening bracket is a member, so []a] holds ] and a.
      if (peekIs(']') && !first) {
        ++pos_;
        break;
      }
      first = false;
      uint32_t lo = 0;
      bool isClass = false;
      if (!classChar(&lo, &cls->ranges, &isClass)) return false;
      if (isClass) continue;
      uint32_t hi = lo;
      // "a-z" is a range; a "-" before "]" is itself.
      if (peekIs('-') && pos_ + 1 < s_.size() && s_[pos_ + 1] != ']') {
        ++pos_;
        bool hiClass = false;
        if (!classChar(&hi, &cls->ranges, &hiClass) || hiClass || hi < lo) return false;
      }
      cls->ranges.emplace_back(lo, hi);
    }
    // Sorted and merged, as the class is a set.
    auto& rs = cls->ranges;
    std::sort(rs.begin(), rs.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& r : rs) {
      // The + 1 also joins ranges that merely touch: [c-eab] sorts to a, b, c-e and merges to a-e.
      // Without merging, overlapping ranges would list a string twice and inflate the count in
      // matchRegex.
      if (!merged.empty() && r.first <= merged.back().second + 1) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    rs = std::move(merged);
    *out = std::move(cls);
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

using Answer = std::pair<std::vector<std::string>, bool>;
const Answer kNotExact{{}, false};

Answer concatStrings(const std::vector<std::unique_ptr<RegexNode>>& subs, size_t begin, size_t end) {
  // An empty sequence is not exact, so an alternation with an empty branch, such as (a|), isn't
  // either.
  if (begin >= end) return kNotExact;
  Answer acc = matchRegex(*subs[begin]);
  if (!acc.second) return kNotExact;
  for (size_t i = begin + 1; i < end; ++i) {
    Answer next = matchRegex(*subs[i]);
    if (!next.second) return kNotExact;
    std::vector<std::string>& have = acc.first;
    std::vector<std::string>& add = next.first;
    // Appending one string, or prefixing one, can't grow the list beyond what matchRegex already
    // limited, so the cap is checked only for a true product. [ab][cd] gives ac, ad, bc, bd, in
    // that order.
    if (add.size() == 1) {
      for (std::string& s : have) s += add[0];
    } else if (have.size() == 1) {
      for (std::string& s : add) s.insert(0, have[0]);
      have = std::move(add);
    } else {
      if (have.size() * add.size() > kMaxStrings) return kNotExact;
      std::vector<std::string> combined;
      combined.reserve(have.size() * add.size());
      for (const std::string& a : have) {
        for (const std::string& b : add) combined.push_back(a + b);
      }
      have = std::move(combined);
    }
  }
  return acc;
}

}  // namespace

std::unique_ptr<RegexNode> parseRegexSyntax(std::string_view pattern) { return syntaxParser(pattern).parse(); }

std::pair<std::vector<std::string>, bool> matchRegex(const RegexNode& node) {
  if (node.foldCase) return kNotExact;
  switch (node.op) {
    case Op::Literal: {
      std::string s;
      for (uint32_t r : node.runes) appendRune(&s, int32_t(r));
      return Answer{{std::move(s)}, true};
    }
    case Op::CharClass: {
      uint64_t total = 0;
      for (const auto& [lo, hi] : node.ranges) total += uint64_t(hi) - lo + 1;
      if (total > kMaxStrings || total == 0) return kNotExact;
      std::vector<std::string> out;
      for (const auto& [lo, hi] : node.ranges) {
        for (uint32_t r = lo; r <= hi; ++r) {
          std::string s;
          appendRune(&s, int32_t(r));
          out.push_back(std::move(s));
        }
      }
      return Answer{std::move(out), true};
    }
    case Op::Capture: return node.subs.empty() ? kNotExact : matchRegex(*node.subs[0]);
    case Op::Concat: return concatStrings(node.subs, 0, node.subs.size());
    case Op::Alternate: {
      std::vector<std::string> out;
      for (const auto& sub : node.subs) {
        // Branches are joined in pattern order and duplicates stay, so a|a gives a twice.
        Answer a = matchRegex(*sub);
        if (!a.second || out.size() + a.first.size() > kMaxStrings) return kNotExact;
        for (std::string& s : a.first) out.push_back(std::move(s));
      }
      if (out.empty()) return kNotExact;
      return Answer{std::move(out), true};
    }
    // Anchors land here, so one in the middle of a pattern makes the whole answer not exact.
    default: return kNotExact;
  }
}

std::pair<std::vector<std::string>, bool> matchExactRegex(std::string_view pattern) {
  // Only what RE2 itself accepts is read, so an answer never comes from a
  // pattern that the matcher would refuse.
  if (!CompileRegex(pattern)) return kNotExact;
  NodePtr n = parseRegexSyntax(pattern);
  // The anchors must be the outermost pieces: ^a$|^b$ is an Alternate at the top and is refused,
  // as is (^a$), a Capture.
  if (!n || n->op != Op::Concat || n->subs.size() < 2) return kNotExact;
  if (n->subs.front()->op != Op::BeginText || n->subs.back()->op != Op::EndText) return kNotExact;
  // ^$ answers true with an empty list, not with a list holding an empty string.
  if (n->subs.size() == 2) return Answer{{}, true};
  // Leaves out the two anchors: for ^a(b|c)$ pieces 1 and 2 are joined into ab and ac.
  return concatStrings(n->subs, 1, n->subs.size() - 1);
}

}  // namespace vorn::vornql
