/*
 * Prints the statements on databases and retention policies, and KILL QUERY, back as query text.
 * Each method appends to the caller's buffer in a fixed clause order, passes names through
 * AppendIdent and leaves out clauses that are not set. How "not set" is told differs by field: an
 * empty optional, a duration of zero or less, an empty name or a false flag.
 */
#include "vornql/database.h"

#include <fmt/format.h>

#include "pkg/format/format.h"
#include "vornql/duration.h"
#include "vornql/quote.h"

namespace vorn::vornql {
namespace {

// " <word> " and the name as an identifier.
void appendNamed(std::string* out, std::string_view word, std::string_view name) {
  fmt::format_to(std::back_inserter(*out), " {} ", word);
  AppendIdent(out, name);
}

}  // namespace

void CreateDatabaseStatement::AppendString(std::string* out) const {
  out->append("CREATE DATABASE ");
  AppendIdent(out, Name);
  // Without this flag the policy fields are ignored, even when they hold values.
  if (!RetentionPolicyCreate) return;
  out->append(" WITH");
  if (RetentionPolicyDuration) {
    fmt::format_to(std::back_inserter(*out), " DURATION {}", format::FormatDuration(*RetentionPolicyDuration));
  }
  // An optional that holds 0 still prints, as "REPLICATION 0"; only an empty one is left out.
  if (RetentionPolicyReplication) fmt::format_to(std::back_inserter(*out), " REPLICATION {}", *RetentionPolicyReplication);
  if (RetentionPolicyShardGroupDuration > 0) {
    fmt::format_to(std::back_inserter(*out), " SHARD DURATION {}",
                   format::FormatDuration(RetentionPolicyShardGroupDuration));
  }
  if (!RetentionPolicyName.empty()) appendNamed(out, "NAME", RetentionPolicyName);
}

void DropDatabaseStatement::AppendString(std::string* out) const {
  out->append("DROP DATABASE ");
  AppendIdent(out, Name);
}

void CreateRetentionPolicyStatement::AppendString(std::string* out) const {
  out->append("CREATE RETENTION POLICY ");
  AppendIdent(out, Name);
  appendNamed(out, "ON", Database);
  // Both clauses are printed whatever their values, unlike in ALTER below.
  fmt::format_to(std::back_inserter(*out), " DURATION {} REPLICATION {}", FormatDuration(Duration), Replication);
  if (ShardGroupDuration > 0) fmt::format_to(std::back_inserter(*out), " SHARD DURATION {}", FormatDuration(ShardGroupDuration));
  if (Default) out->append(" DEFAULT");
}

void AlterRetentionPolicyStatement::AppendString(std::string* out) const {
  out->append("ALTER RETENTION POLICY ");
  AppendIdent(out, Name);
  appendNamed(out, "ON", Database);
  if (Duration) fmt::format_to(std::back_inserter(*out), " DURATION {}", FormatDuration(*Duration));
  if (Replication) fmt::format_to(std::back_inserter(*out), " REPLICATION {}", *Replication);
  // Here the shard duration is optional, so a held zero is printed, while CREATE above drops it.
  if (ShardGroupDuration) fmt::format_to(std::back_inserter(*out), " SHARD DURATION {}", FormatDuration(*ShardGroupDuration));
  if (Default) out->append(" DEFAULT");
}

void DropRetentionPolicyStatement::AppendString(std::string* out) const {
  out->append("DROP RETENTION POLICY ");
  AppendIdent(out, Name);
  appendNamed(out, "ON", Database);
}

void KillQueryStatement::AppendString(std::string* out) const {
  fmt::format_to(std::back_inserter(*out), "KILL QUERY {}", QueryID);
  // An empty host leaves just the query's number.
  if (!Host.empty()) appendNamed(out, "ON", Host);
}

}  // namespace vorn::vornql
