// Statements, the privileges they require, and queries.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "vornql/ast.h"

namespace vorn::vornql {

enum class Privilege : int {
  NoPrivileges = 0,
  ReadPrivilege = 1,
  WritePrivilege = 2,
  AllPrivileges = 3,
};

// "NO PRIVILEGES", "READ", "WRITE", "ALL PRIVILEGES"; empty for any other
// value.
std::string_view String(Privilege p);

// One privilege that executing a statement requires: an administrator
// (Admin), or Privilege on the database Name (empty Name: no particular
// database).
struct ExecutionPrivilege {
  bool Admin = false;
  std::string Name;
  vornql::Privilege Privilege = vornql::Privilege::NoPrivileges;

  friend bool operator==(const ExecutionPrivilege&, const ExecutionPrivilege&) = default;
};

using ExecutionPrivileges = std::vector<ExecutionPrivilege>;

// The one-entry lists that most statements require: administrator rights,
// or privilege p on database db (empty: no particular database).
inline ExecutionPrivileges adminPrivileges() { return {ExecutionPrivilege{true, "", Privilege::AllPrivileges}}; }
inline ExecutionPrivileges databasePrivileges(std::string db, Privilege p) {
  return {ExecutionPrivilege{false, std::move(db), p}};
}

// A statement of a query.
class Statement : public Node {
 public:
  static bool IsKind(NodeKind k) { return IsStatementKind(k); }

  // What a caller must hold to execute the statement.
  virtual Result<ExecutionPrivileges> RequiredPrivileges() const = 0;

  // The database that the statement names, for the kinds that have one
  // (possibly empty); none for the kinds that do not.
  virtual std::optional<std::string> DefaultDatabase() const { return std::nullopt; }

 protected:
  using Node::Node;
};

using StatementPtr = std::shared_ptr<Statement>;

// The statements of a query, in order.
class Statements final : public Node, public std::vector<StatementPtr> {
 public:
  static constexpr NodeKind kKind = NodeKind::Statements;
  Statements() : Node(kKind) {}
  Statements(std::initializer_list<StatementPtr> stmts) : Node(kKind), std::vector<StatementPtr>(stmts) {}
  // Each statement's text, joined by ";" and a newline.
  void AppendString(std::string* out) const override;

 private:
  void walkChildren(Visitor* v) override;
  void rewriteChildren(Rewriter* r, const NodePtr& self) override;
};

// A query: its statements.
class Query final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::Query;
  Query() : Node(kKind) {}
  explicit Query(vornql::Statements stmts) : Node(kKind), Statements(std::move(stmts)) {}
  void AppendString(std::string* out) const override;

  vornql::Statements Statements;

 private:
  void walkChildren(Visitor* v) override;
  void rewriteChildren(Rewriter* r, const NodePtr& self) override;
};

}  // namespace vorn::vornql
