// The SHOW statements: the lists of series, measurements, tag keys, tag
// values, field keys and retention policies, their cardinality forms, and
// the fixed administrative listings.
//
// Each prints itself back as canonical query text: the head, then each
// clause that is set, in the statement's fixed order. The records own their
// clauses; nothing here runs them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "vornql/ast.h"
#include "vornql/select.h"
#include "vornql/sources.h"
#include "vornql/statement.h"
#include "vornql/token.h"

namespace vorn::vornql {

// A SHOW statement bound to the database of its ON clause (empty without
// one). It asks for read on that database unless the kind says otherwise.
class showOnDatabase : public Statement {
 public:
  Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::optional<std::string> DefaultDatabase() const override { return Database; }

  std::string Database;

 protected:
  using Statement::Statement;
};

// ---- Lists ---------------------------------------------------------------------------

// SHOW SERIES [ON] [FROM] [WHERE] [ORDER BY] [LIMIT] [OFFSET].
class ShowSeriesStatement final : public showOnDatabase {
 public:
  static constexpr NodeKind kKind = NodeKind::ShowSeriesStatement;
  ShowSeriesStatement() : showOnDatabase(kKind) {}
  void AppendString(std::string* out) const override;

  vornql::Sources Sources;
  ExprPtr Condition;
  vornql::SortFields SortFields;
  int64_t Limit = 0;
  int64_t Offset = 0;

 private:
  void walkChildren(Visitor* v) override;
};

// SHOW MEASUREMENTS [ON] [WITH MEASUREMENT = name | =~ /pattern/] [WHERE]
// [ORDER BY] [LIMIT] [OFFSET]. The operator printed is the one that Source
// implies: "=~" for a measurement given by pattern, else "=".
class ShowMeasurementsStatement final : public showOnDatabase {
 public:
  static constexpr NodeKind kKind = NodeKind::ShowMeasurementsStatement;
  ShowMeasurementsStatement() : showOnDatabase(kKind) {}
  void AppendString(std::string* out) const override;

  // The measurement of WITH MEASUREMENT, or null.
  SourcePtr Source;
  ExprPtr Condition;
  vornql::SortFields SortFields;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

// SHOW TAG KEYS [ON] [FROM] [WHERE] [ORDER BY] [LIMIT] [OFFSET] [SLIMIT]
// [SOFFSET].
class ShowTagKeysStatement final : public showOnDatabase {
 public:
  static constexpr NodeKind kKind = NodeKind::ShowTagKeysStatement;
  ShowTagKeysStatement() : showOnDatabase(kKind) {}
  void AppendString(std::string* out) const override;

  vornql::Sources Sources;
  ExprPtr Condition;
  vornql::SortFields SortFields;
  int64_t Limit = 0;
  int64_t Offset = 0;
  int64_t SLimit = 0;
  int64_t SOffset = 0;

 private:
  void walkChildren(Visitor* v) override;
};

// SHOW TAG VALUES [ON] [FROM] WITH KEY <selection> [WHERE] [ORDER BY]
// [LIMIT] [OFFSET]. The selection is Op with TagKeyExpr: EQ or NEQ with a
// StringLiteral of one key, EQREGEX or NEQREGEX with a RegexLiteral, IN with
// a ListLiteral of keys. TagKeyExpr must be set.
class ShowTagValuesStatement final : public showOnDatabase {
 public:
  static constexpr NodeKind kKind = NodeKind::ShowTagValuesStatement;
  ShowTagValuesStatement() : showOnDatabase(kKind) {}
  void AppendString(std::string* out) const override;

  vornql::Sources Sources;
  Token Op = Token::ILLEGAL;
  LiteralPtr TagKeyExpr;
  ExprPtr Condition;
  vornql::SortFields SortFields;
  int64_t Limit = 0;
  int64_t Offset = 0;

 private:
  void walkChildren(Visitor* v) override;
};

// SHOW FIELD KEYS [ON] [FROM] [ORDER BY] [LIMIT] [OFFSET].
class ShowFieldKeysStatement final : public showOnDatabase {
 public:
  static constexpr NodeKind kKind = NodeKind::ShowFieldKeysStatement;
  ShowFieldKeysStatement() : showOnDatabase(kKind) {}
  void AppendString(std::string* out) const override;

  vornql::Sources Sources;
  vornql::SortFields SortFields;
  int64_t Limit = 0;
  int64_t Offset = 0;

 private:
  void walkChildren(Visitor* v) override;
};

// SHOW RETENTION POLICIES [ON].
class ShowRetentionPoliciesStatement final : public showOnDatabase {
 public:
  static constexpr NodeKind kKind = NodeKind::ShowRetentionPoliciesStatement;
  ShowRetentionPoliciesStatement() : showOnDatabase(kKind) {}
  void AppendString(std::string* out) const override;
};

// ---- Cardinalities ---------------------------------------------------------------------

// SHOW <noun> [EXACT] CARDINALITY [ON] [FROM] [WHERE] [GROUP BY] [LIMIT]
// [OFFSET], the noun being SERIES, MEASUREMENT, TAG KEY, TAG VALUES (which
// adds its key selection after FROM) or FIELD KEY.
//
// Privileges: read on each source's database, as the sources ask, for the
// tag key, tag values and field key counts and for the EXACT series and
// measurement counts; read on Database for the estimated series and
// measurement counts, and for every count without sources.
class showCardinality : public showOnDatabase {
 public:
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override;

  bool Exact = false;
  vornql::Sources Sources;
  ExprPtr Condition;
  vornql::Dimensions Dimensions;
  int64_t Limit = 0;
  int64_t Offset = 0;

 protected:
  using showOnDatabase::showOnDatabase;
  // Adds what stands between FROM and WHERE (the key selection of TAG
  // VALUES).
  virtual void appendAfterSources(std::string*) const {}

 private:
  void walkChildren(Visitor* v) override;
};

class ShowSeriesCardinalityStatement final : public showCardinality {
 public:
  static constexpr NodeKind kKind = NodeKind::ShowSeriesCardinalityStatement;
  ShowSeriesCardinalityStatement() : showCardinality(kKind) {}
};

class ShowMeasurementCardinalityStatement final : public showCardinality {
 public:
  static constexpr NodeKind kKind = NodeKind::ShowMeasurementCardinalityStatement;
  ShowMeasurementCardinalityStatement() : showCardinality(kKind) {}
};

class ShowTagKeyCardinalityStatement final : public showCardinality {
 public:
  static constexpr NodeKind kKind = NodeKind::ShowTagKeyCardinalityStatement;
  ShowTagKeyCardinalityStatement() : showCardinality(kKind) {}
};

// With the key selection of SHOW TAG VALUES (Op, TagKeyExpr, which must be
// set).
class ShowTagValuesCardinalityStatement final : public showCardinality {
 public:
  static constexpr NodeKind kKind = NodeKind::ShowTagValuesCardinalityStatement;
  ShowTagValuesCardinalityStatement() : showCardinality(kKind) {}

  Token Op = Token::ILLEGAL;
  LiteralPtr TagKeyExpr;

 private:
  void appendAfterSources(std::string* out) const override;
};

class ShowFieldKeyCardinalityStatement final : public showCardinality {
 public:
  static constexpr NodeKind kKind = NodeKind::ShowFieldKeyCardinalityStatement;
  ShowFieldKeyCardinalityStatement() : showCardinality(kKind) {}
};

// ---- Administrative listings -------------------------------------------------------------

// SHOW STATS [FOR 'module'] and SHOW DIAGNOSTICS [FOR 'module'], for
// administrators.
template <NodeKind K>
class showModule final : public Statement {
 public:
  static constexpr NodeKind kKind = K;
  showModule() : Statement(kKind) {}
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override;

  // Empty without a FOR clause.
  std::string Module;
};

using ShowStatsStatement = showModule<NodeKind::ShowStatsStatement>;
using ShowDiagnosticsStatement = showModule<NodeKind::ShowDiagnosticsStatement>;
extern template class showModule<NodeKind::ShowStatsStatement>;
extern template class showModule<NodeKind::ShowDiagnosticsStatement>;

// SHOW GRANTS FOR user, for administrators.
class ShowGrantsForUserStatement final : public Statement {
 public:
  static constexpr NodeKind kKind = NodeKind::ShowGrantsForUserStatement;
  ShowGrantsForUserStatement() : Statement(kKind) {}
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override;

  std::string Name;
};

// The SHOW statements without clauses. SHOW CONTINUOUS QUERIES and SHOW
// QUERIES ask for read on no particular database, SHOW DATABASES for no
// privilege, the others for an administrator.
template <NodeKind K>
class showFixed final : public Statement {
 public:
  static constexpr NodeKind kKind = K;
  showFixed() : Statement(kKind) {}
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override;
};

using ShowContinuousQueriesStatement = showFixed<NodeKind::ShowContinuousQueriesStatement>;
using ShowDatabasesStatement = showFixed<NodeKind::ShowDatabasesStatement>;
using ShowQueriesStatement = showFixed<NodeKind::ShowQueriesStatement>;
using ShowShardGroupsStatement = showFixed<NodeKind::ShowShardGroupsStatement>;
using ShowShardsStatement = showFixed<NodeKind::ShowShardsStatement>;
using ShowSubscriptionsStatement = showFixed<NodeKind::ShowSubscriptionsStatement>;
using ShowUsersStatement = showFixed<NodeKind::ShowUsersStatement>;
extern template class showFixed<NodeKind::ShowContinuousQueriesStatement>;
extern template class showFixed<NodeKind::ShowDatabasesStatement>;
extern template class showFixed<NodeKind::ShowQueriesStatement>;
extern template class showFixed<NodeKind::ShowShardGroupsStatement>;
extern template class showFixed<NodeKind::ShowShardsStatement>;
extern template class showFixed<NodeKind::ShowSubscriptionsStatement>;
extern template class showFixed<NodeKind::ShowUsersStatement>;

}  // namespace vorn::vornql
