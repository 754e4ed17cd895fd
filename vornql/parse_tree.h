// The statement registry: a tree of leading keywords whose paths end at the
// statement parsers that read the rest of each statement.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/errors/error.h"
#include "vornql/statement.h"
#include "vornql/token.h"

namespace vorn::vornql {

class Parser;

// Reads the rest of a statement once its leading keywords are consumed.
using StatementParser = std::function<Result<StatementPtr>(Parser&)>;

// One node of the keyword tree. A token is either a child or a handler at
// a node, never both; registering it twice is a programming error that
// stops the program ("conflict for token <text>").
class ParseTree {
 public:
  // The statement parsers of this node, by the token that selects them.
  std::unordered_map<Token, StatementParser> Handlers;
  // The child nodes, by the token that leads to them.
  std::unordered_map<Token, std::unique_ptr<ParseTree>> Tokens;
  // The text of every token registered here, in registration order: the
  // expected list when no path matches.
  std::vector<std::string> Keys;

  // Calls fn with this tree, to register several entries under it.
  void With(const std::function<void(ParseTree&)>& fn) { fn(*this); }

  // Follows `toks` down from this node, creating the missing children, and
  // returns the node reached.
  ParseTree& Group(std::initializer_list<Token> toks);

  // Registers fn for tok at this node.
  void Handle(Token tok, StatementParser fn);

  // Reads leading keywords from p down the tree and runs the statement
  // parser they select, returning its result. When no path matches, a
  // parse error at the offending token that expects this node's Keys.
  Result<StatementPtr> Parse(Parser& p) const;

  // A deep copy, with the same statement parsers.
  ParseTree Clone() const;
};

// The statement registry of the language: the opening keywords of every
// statement. Built once, on first use (safely from any thread), and only
// read afterwards, so any number of parsers may use it at once.
const ParseTree& Language();

}  // namespace vorn::vornql
