// The command-line flag parser of the commands.
//
// A FlagSet holds named flags of five kinds (text, switch, int, int64,
// uint64), each bound to a variable that the caller owns and that must
// outlive the FlagSet. Parse reads "-name value", "-name=value" and the same
// with two dashes; a switch takes no separate value, only "=true" or
// "=false". Parsing stops at the first argument that is not a flag ("-" alone
// is not one) or right after "--"; what remains is Args().
//
// On a problem the parser writes one line naming it to its output, then the
// usage; "-h" or "-help" (when not defined as flags) writes the usage alone.
// With ExitOnError the process then ends with status 2; with ContinueOnError
// Parse returns the problem (ErrHelp for -h).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::flagset {

// Returned by Parse for -h or -help under ContinueOnError.
inline const Error ErrHelp = NewError("flag: help requested");

enum class ErrorHandling { ContinueOnError, ExitOnError };

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Where problems and the usage are written (standard error unless set).
  // The stream must outlive the FlagSet.
  void SetOutput(std::ostream* out) { out_ = out; }
  std::ostream& Output() const { return *out_; }
  const std::string& Name() const { return name_; }

  // Replaces the default usage ("Usage of <name>:" and the flag listing).
  std::function<void()> Usage;

  // Each binds `*p`, sets it to `def`, and lists `usage` as the description.
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void IntVar(int* p, std::string name, int def, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  void Uint64Var(uint64_t* p, std::string name, uint64_t def, std::string usage);

  Error Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Writes the listing of all flags in name order.
  void PrintDefaults() const;

 private:
  enum class Kind { kString, kBool, kInt, kInt64, kUint64 };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def;  // the default as text
    void* target;
  };

  void Define(std::string name, Kind kind, std::string def, std::string usage, void* target);
  // Stores `value` into the flag; returns the reason it does not parse.
  Error Set(Flag& f, std::string_view value);
  // One flag at args_[0]: true when one was consumed, false at the end of
  // the flags; *err set on a problem.
  bool ParseOne(Error* err);
  Error Fail(std::string message);
  void CallUsage() const;

  std::string name_;
  ErrorHandling handling_;
  std::ostream* out_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace vorn::flagset
