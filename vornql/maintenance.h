// EXPLAIN, the statements that remove stored data (DROP SERIES, DELETE, DROP
// SHARD, DROP MEASUREMENT), and those that manage continuous queries and
// subscriptions.
//
// Each prints itself back as canonical query text and reports the
// privileges it needs; nothing here runs them. The embedded SELECT
// statements, sources and conditions belong to the statement.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "vornql/ast.h"
#include "vornql/select.h"
#include "vornql/sources.h"
#include "vornql/statement.h"

namespace vorn::vornql {

// EXPLAIN [ANALYZE] and a SELECT statement, which must be set. It needs
// what the SELECT needs.
class ExplainStatement final : public vornql::Statement {
 public:
  static constexpr NodeKind kKind = NodeKind::ExplainStatement;
  explicit ExplainStatement(std::shared_ptr<SelectStatement> stmt = nullptr, bool analyze = false)
      : vornql::Statement(kKind), Statement(std::move(stmt)), Analyze(analyze) {}
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return Statement->RequiredPrivileges(); }

  std::shared_ptr<SelectStatement> Statement;
  bool Analyze;

 private:
  void walkChildren(Visitor* v) override;
};

// What DROP SERIES and DELETE share: the series chosen by measurements, a
// condition or both (an empty list: no FROM; null: no WHERE). The
// measurements name neither a database nor a retention policy. Both need
// write on the database that the executor resolves (an empty name here).
class seriesRemoval : public Statement {
 public:
  Result<ExecutionPrivileges> RequiredPrivileges() const override {
    return databasePrivileges("", Privilege::WritePrivilege);
  }

  vornql::Sources Sources;
  ExprPtr Condition;

 protected:
  using Statement::Statement;
  // head, then " FROM " and the sources, then " WHERE " and the condition,
  // each when set.
  void appendClauses(std::string* out, std::string_view head) const;

 private:
  void walkChildren(Visitor* v) override;
};

// DROP SERIES [FROM measurements] [WHERE condition].
class DropSeriesStatement final : public seriesRemoval {
 public:
  static constexpr NodeKind kKind = NodeKind::DropSeriesStatement;
  DropSeriesStatement() : seriesRemoval(kKind) {}
  void AppendString(std::string* out) const override { appendClauses(out, "DROP SERIES"); }
};

// DELETE [FROM measurements] [WHERE condition].
class DeleteSeriesStatement final : public seriesRemoval {
 public:
  static constexpr NodeKind kKind = NodeKind::DeleteSeriesStatement;
  DeleteSeriesStatement() : seriesRemoval(kKind) {}
  void AppendString(std::string* out) const override { appendClauses(out, "DELETE"); }
};

// DROP SHARD id.
class DropShardStatement final : public Statement {
 public:
  static constexpr NodeKind kKind = NodeKind::DropShardStatement;
  DropShardStatement() : Statement(kKind) {}
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }

  uint64_t ID = 0;
};

// DROP MEASUREMENT name.
class DropMeasurementStatement final : public Statement {
 public:
  static constexpr NodeKind kKind = NodeKind::DropMeasurementStatement;
  DropMeasurementStatement() : Statement(kKind) {}
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }

  std::string Name;
};

// CREATE CONTINUOUS QUERY name ON db [RESAMPLE [EVERY d] [FOR d]] BEGIN
// select END. Source must be set and have an INTO target with a
// measurement.
class CreateContinuousQueryStatement final : public Statement {
 public:
  static constexpr NodeKind kKind = NodeKind::CreateContinuousQueryStatement;
  CreateContinuousQueryStatement() : Statement(kKind) {}
  void AppendString(std::string* out) const override;
  // Read on Database, then write on the INTO target's database when the
  // target names one.
  Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::optional<std::string> DefaultDatabase() const override { return Database; }

  // Fails with the SELECT's grouping error, or when ResampleFor is set and
  // shorter than the GROUP BY interval (or than ResampleEvery when that is
  // longer). Asking for the interval caches it in the SELECT.
  Error validate() const;

  std::string Name;
  std::string Database;
  std::shared_ptr<SelectStatement> Source;
  // 0: not given.
  int64_t ResampleEvery = 0;
  int64_t ResampleFor = 0;

 private:
  void walkChildren(Visitor* v) override;
};

// DROP CONTINUOUS QUERY name ON db.
class DropContinuousQueryStatement final : public Statement {
 public:
  static constexpr NodeKind kKind = NodeKind::DropContinuousQueryStatement;
  DropContinuousQueryStatement() : Statement(kKind) {}
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override {
    return databasePrivileges(Database, Privilege::WritePrivilege);
  }
  std::optional<std::string> DefaultDatabase() const override { return Database; }

  std::string Name;
  std::string Database;
};

// CREATE SUBSCRIPTION name ON db.rp DESTINATIONS ALL|ANY 'dest', ...
class CreateSubscriptionStatement final : public Statement {
 public:
  static constexpr NodeKind kKind = NodeKind::CreateSubscriptionStatement;
  CreateSubscriptionStatement() : Statement(kKind) {}
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }
  std::optional<std::string> DefaultDatabase() const override { return Database; }

  std::string Name;
  std::string Database;
  std::string RetentionPolicy;
  // In the order written.
  std::vector<std::string> Destinations;
  // "ALL" or "ANY".
  std::string Mode;
};

// DROP SUBSCRIPTION name ON db.rp.
class DropSubscriptionStatement final : public Statement {
 public:
  static constexpr NodeKind kKind = NodeKind::DropSubscriptionStatement;
  DropSubscriptionStatement() : Statement(kKind) {}
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }
  std::optional<std::string> DefaultDatabase() const override { return Database; }

  std::string Name;
  std::string Database;
  std::string RetentionPolicy;
};

}  // namespace vorn::vornql
