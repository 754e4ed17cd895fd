// The statements that create, change and remove databases and retention
// policies, and the one that stops a running query.
//
// Each prints itself back as canonical query text and reports the
// privileges it needs; nothing here runs them. CREATE DATABASE writes its
// durations in the standard form ("168h0m0s", "1.5µs"), the retention-policy
// statements in the compact form of duration literals ("1w", "90m").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/errors/error.h"
#include "vornql/ast.h"
#include "vornql/statement.h"

namespace vorn::vornql {

// CREATE DATABASE name [WITH [DURATION d] [REPLICATION n] [SHARD DURATION d]
// [NAME rp]]. An optional field is set exactly when its clause was given.
class CreateDatabaseStatement final : public Statement {
 public:
  static constexpr NodeKind kKind = NodeKind::CreateDatabaseStatement;
  CreateDatabaseStatement() : Statement(kKind) {}
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }

  std::string Name;
  // A WITH clause was given.
  bool RetentionPolicyCreate = false;
  std::optional<int64_t> RetentionPolicyDuration;
  std::optional<int64_t> RetentionPolicyReplication;
  // Empty: not given.
  std::string RetentionPolicyName;
  // 0: not given.
  int64_t RetentionPolicyShardGroupDuration = 0;
};

// DROP DATABASE name.
class DropDatabaseStatement final : public Statement {
 public:
  static constexpr NodeKind kKind = NodeKind::DropDatabaseStatement;
  DropDatabaseStatement() : Statement(kKind) {}
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }

  std::string Name;
};

// CREATE RETENTION POLICY name ON db DURATION d REPLICATION n [SHARD
// DURATION d] [DEFAULT].
class CreateRetentionPolicyStatement final : public Statement {
 public:
  static constexpr NodeKind kKind = NodeKind::CreateRetentionPolicyStatement;
  CreateRetentionPolicyStatement() : Statement(kKind) {}
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }
  std::optional<std::string> DefaultDatabase() const override { return Database; }

  std::string Name;
  std::string Database;
  int64_t Duration = 0;
  int64_t Replication = 0;
  bool Default = false;
  // 0: not given.
  int64_t ShardGroupDuration = 0;
};

// ALTER RETENTION POLICY name ON db and one or more of DURATION, REPLICATION,
// SHARD DURATION and DEFAULT. An absent optional field leaves that setting
// unchanged; absent and 0 differ.
class AlterRetentionPolicyStatement final : public Statement {
 public:
  static constexpr NodeKind kKind = NodeKind::AlterRetentionPolicyStatement;
  AlterRetentionPolicyStatement() : Statement(kKind) {}
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }
  std::optional<std::string> DefaultDatabase() const override { return Database; }

  std::string Name;
  std::string Database;
  std::optional<int64_t> Duration;
  std::optional<int64_t> Replication;
  bool Default = false;
  std::optional<int64_t> ShardGroupDuration;
};

// DROP RETENTION POLICY name ON db. Needs write on db, not administrator
// rights.
class DropRetentionPolicyStatement final : public Statement {
 public:
  static constexpr NodeKind kKind = NodeKind::DropRetentionPolicyStatement;
  DropRetentionPolicyStatement() : Statement(kKind) {}
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override {
    return databasePrivileges(Database, Privilege::WritePrivilege);
  }
  std::optional<std::string> DefaultDatabase() const override { return Database; }

  std::string Name;
  std::string Database;
};

// KILL QUERY id [ON host].
class KillQueryStatement final : public Statement {
 public:
  static constexpr NodeKind kKind = NodeKind::KillQueryStatement;
  KillQueryStatement() : Statement(kKind) {}
  void AppendString(std::string* out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }

  uint64_t QueryID = 0;
  // Empty: not given.
  std::string Host;
};

}  // namespace vorn::vornql
