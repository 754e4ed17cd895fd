// The items of FROM clauses: measurements and sub-queries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vornql/ast.h"

namespace vorn::vornql {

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

// The items of a FROM clause, in order.
class Sources final : public Node, public std::vector<SourcePtr> {
 public:
  static constexpr NodeKind kKind = NodeKind::Sources;
  Sources() : Node(kKind) {}
  Sources(std::initializer_list<SourcePtr> items) : Node(kKind), std::vector<SourcePtr>(items) {}
  // The items' texts joined by ", ".
  void AppendString(std::string* out) const override;

 private:
  void walkChildren(Visitor* v) override;
};

}  // namespace vorn::vornql
