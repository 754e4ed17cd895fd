/*
 * Parses command-line flags into variables owned by the caller. The typed Var methods store the
 * default and register a flag through Define; Parse copies the arguments into args_, and ParseOne
 * takes them off the front until a non-flag, "--" or a problem. Set converts the text according to
 * the flag's kind, which also decides the type its untyped target pointer is cast to, so the two
 * must agree. Problems go through Fail, which prints the line and usage before returning the
 * error.
 */
#include "pkg/flagset/flagset.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "pkg/format/format.h"

namespace vorn::flagset {

namespace {

// The reasons a value does not parse, printed after the value and flag.
const Error ErrParse = NewError("parse error");
const Error ErrRange = NewError("value out of range");

// Sets the bit that separates the cases: 'X' (0x58) becomes 'x' (0x78). Other characters change
// too, but none of them lands on a letter, so comparing the result with letters is exact.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may stand only between digits, or between a base prefix and a
// digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_ff" pass. Letters count as digits only after
    // "0x".
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Rejects a leading underscore and a double one: in "1__0" the second finds '_' in saw.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned number at most `max`, its base taken from its prefix: "0x"
// hexadecimal, "0o" or a lone leading "0" octal, "0b" binary, else decimal;
// underscores may separate digits.
Error ParseUnsigned(std::string_view s, uint64_t max, uint64_t* out) {
  if (s.empty()) return ErrParse;
  // The prefix is stripped from s below, but UnderscoreOK needs to see it.
  std::string_view s0 = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // Also takes "0", which leaves no digits and gives 0, and a bare "0x", whose 'x' then fails
      // as an octal digit.
      base = 8, s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters map to 10 through 35 whatever the base, and the check below refuses those too
      // large: 'f' is 15 and fits base 16, 'g' is 16 and does not.
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return ErrParse;
    }
    if (d >= base) return ErrParse;
    // Tests before multiplying, so n * base + d cannot wrap. With the largest uint64_t as max and
    // n = 1844674407370955161, the digit 5 just fits, while for 6 the quotient is one less than n.
    // This needs max to be at least d.
    if (n > (max - d) / base) return ErrRange;
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) return ErrParse;
  *out = n;
  return Error();
}

// A signed number in [min, max] with an optional sign, bases as above.
Error ParseSigned(std::string_view s, int64_t min, int64_t max, int64_t* out) {
  if (s.empty()) return ErrParse;
  bool neg = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  // The largest magnitude allowed for this sign. Negating in unsigned arithmetic avoids signed
  // overflow: INT64_MIN gives 2^63, one more than the positive side allows.
  uint64_t limit = neg ? 0 - static_cast<uint64_t>(min) : static_cast<uint64_t>(max);
  uint64_t u = 0;
  Error err = ParseUnsigned(s, std::numeric_limits<uint64_t>::max(), &u);
  if (err) return err;
  // The magnitude is parsed against the full unsigned range first, so the limit can differ by sign
  // here. A second sign, as in "--5", has already failed as a non-digit.
  if (u > limit) return ErrRange;
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return Error();
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), out_(&std::cerr) {}

void FlagSet::Define(std::string name, Kind kind, std::string def, std::string usage, void* target) {
  if (flags_.count(name) > 0) {
    // Defining a flag twice is a fault of the program itself.
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  // Only the pointer is kept. The default is stored as text, so the listing shows it even after
  // parsing has changed the variable.
  flags_.emplace(std::move(name), Flag{kind, std::move(usage), std::move(def), target});
}

// The variable takes its default before def is moved into the table; the other order would leave
// it with a moved-from string.
void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  Define(std::move(name), Kind::kString, std::move(def), std::move(usage), p);
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  Define(std::move(name), Kind::kBool, def ? "true" : "false", std::move(usage), p);
}

void FlagSet::IntVar(int* p, std::string name, int def, std::string usage) {
  *p = def;
  Define(std::move(name), Kind::kInt, std::to_string(def), std::move(usage), p);
}

void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  Define(std::move(name), Kind::kInt64, std::to_string(def), std::move(usage), p);
}

void FlagSet::Uint64Var(uint64_t* p, std::string name, uint64_t def, std::string usage) {
  *p = def;
  Define(std::move(name), Kind::kUint64, std::to_string(def), std::move(usage), p);
}

// Stores only once the whole value has parsed, so a bad value leaves the variable as it was.
Error FlagSet::Set(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      return Error();
    case Kind::kBool:
      if (value == "true" || value == "false") {
        *static_cast<bool*>(f.target) = value == "true";
        return Error();
      }
      return ErrParse;
    case Kind::kInt: {
      // Parsed into a wider local because the target is an int; the bounds passed below make the
      // narrowing exact.
      int64_t v = 0;
      VORN_RETURN_IF_ERROR(ParseSigned(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &v));
      *static_cast<int*>(f.target) = static_cast<int>(v);
      return Error();
    }
    case Kind::kInt64:
      return ParseSigned(value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                         static_cast<int64_t*>(f.target));
    case Kind::kUint64:
      return ParseUnsigned(value, std::numeric_limits<uint64_t>::max(), static_cast<uint64_t*>(f.target));
  }
  return ErrParse;
}

void FlagSet::CallUsage() const {
  if (Usage) {
    Usage();
    return;
  }
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

Error FlagSet::Fail(std::string message) {
  *out_ << message << '\n';
  CallUsage();
  return NewError(std::move(message));
}

bool FlagSet::ParseOne(Error* err) {
  if (args_.empty()) return false;
  // A copy, because erasing from args_ below would change or invalidate a reference to its first
  // element.
  const std::string s = args_.front();
  // Leaves the argument in args_, where it becomes the first of Args(). A lone "-" ends here too.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is dropped
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = Fail("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // Splits at the first "=", so "-path=a=b" gives the value "a=b". has_value keeps "-path=" (an
  // empty value) distinct from "-path" (none).
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only after the lookup, so a program may define "h" or "help" as its own flag.
    if (name == "help" || name == "h") {
      CallUsage();
      *err = ErrHelp;
      return false;
    }
    *err = Fail("flag provided but not defined: -" + name);
    return false;
  }
  Flag& f = it->second;
  // A switch must not take the next argument: in "-v false", "false" stays and ends the flags.
  if (f.kind == Kind::kBool) {
    Error e = Set(f, has_value ? std::string_view(value) : std::string_view("true"));
    if (e) {
      *err = Fail(fmt::format("invalid boolean flag {}: {}", name, e));
      return false;
    }
    return true;
  }
  // The next argument is taken whatever it looks like, so "-n -5" works, and "-path -v" sets path
  // to "-v".
  if (!has_value && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    has_value = true;
  }
  if (!has_value) {
    *err = Fail("flag needs an argument: -" + name);
    return false;
  }
  if (Error e = Set(f, value)) {
    *err = Fail(fmt::format("invalid value {} for flag -{}: {}", format::AsQuoted{value}, name, e));
    return false;
  }
  return true;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  Error err;
  // False means either the end of the flags or a problem; err tells which. Flags handled before a
  // problem keep their new values.
  while (ParseOne(&err)) {
  }
  if (err && handling_ == ErrorHandling::ExitOnError) {
    // std::exit does not destroy the caller's local objects, so text buffered in such a stream
    // could be lost without this.
    out_->flush();
    std::exit(2);
  }
  return err;
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : flags_) {
    // A one-letter switch makes 4 characters here ("  -v"), so its description follows on the same
    // line; "  -n int" makes 8 and it goes below.
    std::string line = "  -" + name;
    switch (f.kind) {
      case Kind::kString: line += " string"; break;
      case Kind::kInt:
      case Kind::kInt64: line += " int"; break;
      case Kind::kUint64: line += " uint"; break;
      case Kind::kBool: break;
    }
    // A short start keeps the description on its line; four blanks before
    // the tab align both 4- and 8-column tab stops otherwise.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    // Compares with the exact text the Var methods stored, so an empty string, "false" and "0" are
    // not listed as defaults.
    bool zero = f.kind == Kind::kString ? f.def.empty() : f.kind == Kind::kBool ? f.def == "false" : f.def == "0";
    if (!zero) {
      if (f.kind == Kind::kString) {
        line += fmt::format(" (default {})", format::AsQuoted{f.def});
      } else {
        line += " (default " + f.def + ")";
      }
    }
    *out_ << line << '\n';
  }
}

}  // namespace vorn::flagset
