// The items of FROM clauses: measurements and sub-queries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "vornql/ast.h"
#include "vornql/statement.h"

namespace vorn::vornql {

class SelectStatement;

// A measurement to read from or, with IsTarget, the destination of an INTO
// clause. Empty texts are not given; a measurement given by pattern has a
// Regex; SystemIterator, when a caller sets it, prints in place of the name.
class Measurement final : public Source {
 public:
  static constexpr NodeKind kKind = NodeKind::Measurement;
  Measurement() : Source(kKind) {}
  // db.rp.name, each part quoted as needed: db..cpu without policy, rp.cpu
  // without database; the pattern when there is no name.
  void AppendString(std::string* out) const override;

  // A copy with its own regex literal, the compiled pattern shared.
  std::shared_ptr<Measurement> Clone() const;

  std::string Database;
  std::string RetentionPolicy;
  std::string Name;
  std::shared_ptr<RegexLiteral> Regex;
  bool IsTarget = false;
  std::string SystemIterator;
};

// A parenthesised SELECT used as a source. Statement is always present.
class SubQuery final : public Source {
 public:
  static constexpr NodeKind kKind = NodeKind::SubQuery;
  explicit SubQuery(std::shared_ptr<SelectStatement> stmt = nullptr) : Source(kKind), Statement(std::move(stmt)) {}
  // "(" and the statement's text and ")".
  void AppendString(std::string* out) const override;

  std::shared_ptr<SelectStatement> Statement;

 private:
  void walkChildren(Visitor* v) override;
  void rewriteChildren(Rewriter* r, const NodePtr& self) override;
};

// The items of a FROM clause, in order.
class Sources final : public Node, public std::vector<SourcePtr> {
 public:
  static constexpr NodeKind kKind = NodeKind::Sources;
  Sources() : Node(kKind) {}
  Sources(std::initializer_list<SourcePtr> items) : Node(kKind), std::vector<SourcePtr>(items) {}
  // The items' texts joined by ", ".
  void AppendString(std::string* out) const override;

  // The measurements read from, in order: each measurement item itself, and
  // those of each sub-query's sources.
  std::vector<std::shared_ptr<Measurement>> Measurements() const;

  // Read on each measurement's database (empty when it names none) and what
  // each sub-query's statement requires, in item order; an item of no known
  // kind fails with "invalid source: <text>".
  Result<ExecutionPrivileges> RequiredPrivileges() const;

  // The serialized form of a list of measurements (a sub-query or an
  // absent item has none and fails).
  Result<std::string> MarshalBinary() const;
  // Replaces the list by the measurements of a serialized form; on failure
  // the list is left as it was.
  Error UnmarshalBinary(std::string_view data);

 private:
  void walkChildren(Visitor* v) override;
};

}  // namespace vorn::vornql
