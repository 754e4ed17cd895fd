/*
 * Builds a tree of leading keywords and walks it to choose a statement parser. Group and Handle
 * fill the nodes and keep Keys in step with the two maps; Parse then goes down one token at a
 * time, and Clone copies a subtree node by node.
 */
#include "vornql/parse_tree.h"

#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "vornql/parser.h"

namespace vorn::vornql {
namespace {

[[noreturn]] void conflict(Token tok) { Panic(fmt::format("conflict for token {}", String(tok))); }

}  // namespace

ParseTree& ParseTree::Group(std::initializer_list<Token> toks) {
  ParseTree* node = this;
  for (Token tok : toks) {
    auto it = node->Tokens.find(tok);
    if (it == node->Tokens.end()) {
      // A token that already selects a handler here cannot also lead to a child.
      if (node->Handlers.contains(tok)) conflict(tok);
      it = node->Tokens.emplace(tok, std::make_unique<ParseTree>()).first;
      // Runs only for a new child, so grouping the same token twice lists it once.
      node->Keys.emplace_back(String(tok));
    }
    node = it->second.get();
  }
  return *node;
}

void ParseTree::Handle(Token tok, StatementParser fn) {
  if (Tokens.contains(tok) || Handlers.contains(tok)) conflict(tok);
  Handlers.emplace(tok, std::move(fn));
  Keys.emplace_back(String(tok));
}

Result<StatementPtr> ParseTree::Parse(Parser& p) const {
  const ParseTree* node = this;
  for (;;) {
    Lexeme l = p.ScanIgnoreWhitespace();
    if (auto child = node->Tokens.find(l.tok); child != node->Tokens.end()) {
      node = child->second.get();
      continue;
    }
    if (auto h = node->Handlers.find(l.tok); h != node->Handlers.end()) return h->second(p);
    // node is the deepest node reached: after SHOW, the expected list is that of SHOW, not of the
    // root.
    return Fail(newParseError(tokstr(l.tok, l.lit), node->Keys, l.pos));
  }
}

ParseTree ParseTree::Clone() const {
  ParseTree c;
  c.Handlers = Handlers;
  for (const auto& [tok, child] : Tokens) c.Tokens.emplace(tok, std::make_unique<ParseTree>(child->Clone()));
  c.Keys = Keys;
  return c;
}

}  // namespace vorn::vornql
