/*
 * Prints statements and privileges as query text and passes tree walks and rewrites down from a
 * query to its statements. A Query delegates all of this to its Statements list, which is a node
 * of its own and goes through the elements in order.
 */
#include "vornql/statement.h"

#include "vornql/walk.h"

namespace vorn::vornql {

std::string_view String(Privilege p) {
  switch (p) {
    case Privilege::NoPrivileges: return "NO PRIVILEGES";
    case Privilege::ReadPrivilege: return "READ";
    case Privilege::WritePrivilege: return "WRITE";
    case Privilege::AllPrivileges: return "ALL PRIVILEGES";
  }
  // Reached only by values outside the enumeration, such as Privilege(4).
  return "";
}

void Statements::AppendString(std::string* out) const {
  for (size_t i = 0; i < size(); ++i) {
    // The separator goes before each statement but the first, so nothing trails the last one.
    // Elements are dereferenced unchecked: the list must hold no null.
    if (i > 0) out->append(";\n");
    (*this)[i]->AppendString(out);
  }
}

void Statements::walkChildren(Visitor* v) {
  for (const StatementPtr& s : *this) Walk(v, s.get());
}

void Statements::rewriteChildren(Rewriter* r, const NodePtr&) {
  rewriteElements<Statement>(r, this, "Statements", "a statement");
}

void Query::AppendString(std::string* out) const { Statements.AppendString(out); }

// The list itself is handed to Walk, so a visitor meets the Statements node between the query and
// its statements.
void Query::walkChildren(Visitor* v) { Walk(v, &Statements); }

void Query::rewriteChildren(Rewriter* r, const NodePtr& self) {
  rewriteListChild(r, self, &Statements, "Query.Statements");
}

}  // namespace vorn::vornql
