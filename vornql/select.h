// The SELECT statement and its clauses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/timeutil/zone.h"
#include "vornql/ast.h"
#include "vornql/sources.h"
#include "vornql/statement.h"
#include "vornql/type_mapper.h"
#include "vornql/value.h"
#include "vornql/valuer.h"

namespace vorn::vornql {

// One projected field: an expression and its alias (empty: none).
class Field final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::Field;
  explicit Field(ExprPtr expr = nullptr, std::string alias = "")
      : Node(kKind), Expr(std::move(expr)), Alias(std::move(alias)) {}
  // The expression's text, and " AS " and the quoted alias when there is one.
  void AppendString(std::string* out) const override;

  // The output name: the alias; else a reference's name, a call's function
  // name, a binary expression's name (BinaryExprName), or the name of a
  // parenthesised expression's inner expression; else empty.
  std::string Name() const;

  ExprPtr Expr;
  std::string Alias;

 private:
  void walkChildren(Visitor* v) override;
  void rewriteChildren(Rewriter* r, const NodePtr& self) override;
};

class Fields final : public Node, public std::vector<std::shared_ptr<Field>> {
 public:
  static constexpr NodeKind kKind = NodeKind::Fields;
  Fields() : Node(kKind) {}
  Fields(std::initializer_list<std::shared_ptr<Field>> f) : Node(kKind), std::vector<std::shared_ptr<Field>>(f) {}
  // The fields' texts joined by ", ".
  void AppendString(std::string* out) const override;

  // The names the fields refer to, aliases ignored: a call's function name,
  // a reference's name, the walkNames of a binary or parenthesised
  // expression.
  std::vector<std::string> Names() const;
  // Name() of each field.
  std::vector<std::string> AliasNames() const;

  size_t Len() const { return size(); }
  // By Name(), byte-wise.
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }

 private:
  void walkChildren(Visitor* v) override;
  void rewriteChildren(Rewriter* r, const NodePtr& self) override;
};

// One GROUP BY item.
class Dimension final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::Dimension;
  explicit Dimension(ExprPtr expr = nullptr) : Node(kKind), Expr(std::move(expr)) {}
  void AppendString(std::string* out) const override;

  ExprPtr Expr;

 private:
  void walkChildren(Visitor* v) override;
  void rewriteChildren(Rewriter* r, const NodePtr& self) override;
};

class Dimensions final : public Node, public std::vector<std::shared_ptr<Dimension>> {
 public:
  static constexpr NodeKind kKind = NodeKind::Dimensions;
  Dimensions() : Node(kKind) {}
  Dimensions(std::initializer_list<std::shared_ptr<Dimension>> d)
      : Node(kKind), std::vector<std::shared_ptr<Dimension>>(d) {}
  void AppendString(std::string* out) const override;

  // The GROUP BY interval (the duration-literal first argument of the last
  // call among the dimensions; 0 without one) and the tag names (the
  // references, in order).
  std::pair<int64_t, std::vector<std::string>> Normalize() const;

 private:
  void walkChildren(Visitor* v) override;
  void rewriteChildren(Rewriter* r, const NodePtr& self) override;
};

// One ORDER BY item; Name is empty for a bare ASC or DESC.
class SortField final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::SortField;
  explicit SortField(std::string name = "", bool ascending = true)
      : Node(kKind), Name(std::move(name)), Ascending(ascending) {}
  void AppendString(std::string* out) const override;

  std::string Name;
  bool Ascending;
};

class SortFields final : public Node, public std::vector<std::shared_ptr<SortField>> {
 public:
  static constexpr NodeKind kKind = NodeKind::SortFields;
  SortFields() : Node(kKind) {}
  SortFields(std::initializer_list<std::shared_ptr<SortField>> s)
      : Node(kKind), std::vector<std::shared_ptr<SortField>>(s) {}
  void AppendString(std::string* out) const override;

 private:
  void walkChildren(Visitor* v) override;
};

// The INTO destination. An empty measurement name stands for each source
// measurement's own name (":MEASUREMENT").
class Target final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::Target;
  explicit Target(std::shared_ptr<vornql::Measurement> m = nullptr) : Node(kKind), Measurement(std::move(m)) {}
  // "INTO " and the measurement, with ":MEASUREMENT" for an empty name.
  void AppendString(std::string* out) const override;

  std::shared_ptr<vornql::Measurement> Measurement;

 private:
  void walkChildren(Visitor* v) override;
};

// A SELECT statement. It owns its clauses; Clone gives an independent copy
// (sharing only compiled patterns and the zone, which are immutable).
class SelectStatement final : public Statement {
 public:
  static constexpr NodeKind kKind = NodeKind::SelectStatement;
  SelectStatement() : Statement(kKind) {}

  // The clauses in their fixed order, each only when set.
  void AppendString(std::string* out) const override;
  // Read on every source's database, and write on the target's when there
  // is one.
  Result<ExecutionPrivileges> RequiredPrivileges() const override;

  std::shared_ptr<SelectStatement> Clone() const;

  // True without ORDER BY, else the direction of the first sort field.
  bool TimeAscending() const;
  // TimeAlias, or "time" when it is empty.
  std::string TimeFieldName() const;
  // A wildcard or pattern anywhere in the fields.
  bool HasFieldWildcard() const;
  // A dimension that is a wildcard or a pattern.
  bool HasDimensionWildcard() const;
  bool HasWildcard() const { return HasFieldWildcard() || HasDimensionWildcard(); }

  // Replaces, in place, each pattern comparison of the condition whose
  // pattern can only match a fixed list of strings by plain comparisons:
  // host =~ /^(a|b)$/ becomes host = 'a' OR host = 'b', and host !~ /^$/
  // becomes host != ''. One level of parentheses around the whole condition
  // is dropped afterwards.
  void RewriteRegexConditions();

  // A copy with the references of fields and condition typed through
  // mapper, and wildcards and patterns in fields and GROUP BY expanded
  // against the fields and tag keys that the sources have (sub-queries
  // first rewritten the same way). This statement is not changed.
  Result<std::shared_ptr<SelectStatement>> RewriteFields(const FieldMapper* mapper) const;
  // A DISTINCT field becomes the call distinct(...), which makes the
  // statement an aggregate; DISTINCT as a call argument becomes the call.
  void RewriteDistinct();
  // Removes the fields that are the bare reference time; the last one's
  // alias becomes TimeAlias.
  void RewriteTimeFields();
  // The output column names: the time column (unless OmitTime), then one
  // per field (and per extra reference of a top or bottom call without
  // INTO), made unique by "_<n>" suffixes; aliases are never changed.
  std::vector<std::string> ColumnNames() const;
  // The position and expression of the field whose output name is name, or
  // of a reference of that name among the middle arguments of a top or
  // bottom call; -1 and null when there is none.
  std::pair<int, ExprPtr> FieldExprByName(std::string_view name) const;
  // A copy with the condition and the GROUP BY expressions folded with
  // valuer (which may be null), one level of parentheses dropped from each,
  // and each sub-query folded the same way. Fields are not folded.
  std::shared_ptr<SelectStatement> Reduce(const Valuer* valuer) const;
  // The GROUP BY time interval (0 without a time dimension), cached once
  // known; fails for a time() dimension without one or two arguments or
  // without a duration first.
  Result<int64_t> GroupByInterval();
  // The offset of the GROUP BY time windows: time()'s second argument, a
  // duration (its remainder by the interval) or an instant (the time past
  // the last window boundary counted from 0001-01-01T00:00:00Z); 0 without
  // one.
  Result<int64_t> GroupByOffset();
  // Limits the condition to start <= time < end: the condition without its
  // time comparisons and calls, AND time >= start AND time < end, folded.
  Error SetTimeRange(const timeutil::Instant& start, const timeutil::Instant& end);
  // The text of the condition with every comparison on time and every call
  // replaced by true (on a copy; the condition is not changed).
  std::string rewriteWithoutTimeDimensions() const;

  vornql::Fields Fields;
  std::shared_ptr<vornql::Target> Target;
  vornql::Dimensions Dimensions;
  vornql::Sources Sources;
  ExprPtr Condition;
  vornql::SortFields SortFields;
  int64_t Limit = 0;
  int64_t Offset = 0;
  int64_t SLimit = 0;
  int64_t SOffset = 0;
  // The GROUP BY interval once known (0 until then).
  int64_t groupByInterval = 0;
  bool IsRawQuery = false;
  FillOption Fill = FillOption::NullFill;
  // The number of NumberFill: a float or an integer.
  Value FillValue;
  std::optional<timeutil::Zone> Location;
  std::string TimeAlias;
  bool OmitTime = false;
  bool StripName = false;
  std::string EmitName;
  bool Dedupe = false;

 private:
  void walkChildren(Visitor* v) override;
  void rewriteChildren(Rewriter* r, const NodePtr& self) override;
};

// Copies of sources: sub-queries with cloned statements, measurements with
// Measurement::Clone.
Sources cloneSources(const Sources& sources);
SourcePtr cloneSource(const SourcePtr& source);

}  // namespace vorn::vornql
