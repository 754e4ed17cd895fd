/*
 * Turns the statements for EXPLAIN, data removal, continuous queries and subscriptions back into
 * query text, and supplies their child walks and the less simple checks. Printing appends to a
 * string owned by the caller, so a statement writes its own keywords and lets embedded nodes add
 * theirs to the same buffer. Names go through AppendIdent and destinations through
 * AppendQuoteString, which keeps the text readable by the parser.
 */
#include "vornql/maintenance.h"

#include <fmt/format.h>

#include "vornql/duration.h"
#include "vornql/quote.h"
#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

// " ON db.rp", each name quoted on its own.
void appendOnPolicy(std::string* out, std::string_view db, std::string_view rp) {
  out->append(" ON ");
  // Quoting the joined "db.rp" as one name would turn the dot into part of the name.
  AppendIdent(out, db);
  out->push_back('.');
  AppendIdent(out, rp);
}

}  // namespace

void ExplainStatement::AppendString(std::string* out) const {
  out->append(Analyze ? "EXPLAIN ANALYZE " : "EXPLAIN ");
  Statement->AppendString(out);
}

void ExplainStatement::walkChildren(Visitor* v) { Walk(v, Statement.get()); }

void seriesRemoval::appendClauses(std::string* out, std::string_view head) const {
  out->append(head);
  // Each clause brings its own leading blank, so with neither set the text ends right after head.
  if (!Sources.empty()) {
    out->append(" FROM ");
    Sources.AppendString(out);
  }
  if (Condition) {
    out->append(" WHERE ");
    Condition->AppendString(out);
  }
}

void seriesRemoval::walkChildren(Visitor* v) {
  // Sources come before the condition, as in the text; the condition's pointer is null when there
  // is no WHERE.
  Walk(v, &Sources);
  Walk(v, Condition.get());
}

void DropShardStatement::AppendString(std::string* out) const {
  fmt::format_to(std::back_inserter(*out), "DROP SHARD {}", ID);
}

void DropMeasurementStatement::AppendString(std::string* out) const {
  out->append("DROP MEASUREMENT ");
  AppendIdent(out, Name);
}

void CreateContinuousQueryStatement::AppendString(std::string* out) const {
  out->append("CREATE CONTINUOUS QUERY ");
  AppendIdent(out, Name);
  out->append(" ON ");
  AppendIdent(out, Database);
  out->push_back(' ');
  // Zero means not given, and each part ends with a blank. EVERY 1m with FOR 1h gives "RESAMPLE
  // EVERY 1m FOR 1h BEGIN ".
  if (ResampleEvery > 0 || ResampleFor > 0) {
    out->append("RESAMPLE ");
    if (ResampleEvery > 0) fmt::format_to(std::back_inserter(*out), "EVERY {} ", FormatDuration(ResampleEvery));
    if (ResampleFor > 0) fmt::format_to(std::back_inserter(*out), "FOR {} ", FormatDuration(ResampleFor));
  }
  out->append("BEGIN ");
  Source->AppendString(out);
  out->append(" END");
}

Result<ExecutionPrivileges> CreateContinuousQueryStatement::RequiredPrivileges() const {
  ExecutionPrivileges privs = databasePrivileges(Database, Privilege::ReadPrivilege);
  const Measurement* into = Source && Source->Target ? Source->Target->Measurement.get() : nullptr;
  // A target without a database adds no entry, leaving only the read on Database.
  if (into != nullptr && !into->Database.empty()) {
    privs.push_back(ExecutionPrivilege{false, into->Database, Privilege::WritePrivilege});
  }
  return privs;
}

Error CreateContinuousQueryStatement::validate() const {
  // Source is used unchecked here, unlike in RequiredPrivileges, so it must be set before the
  // call. The grouping error is reported even when no resampling is asked for.
  auto interval = Source->GroupByInterval();
  if (!interval) return interval.error();
  if (ResampleFor == 0) return Error();
  // The windows that a resample recomputes must cover at least one GROUP BY
  // interval, and at least the time between two runs.
  const int64_t minimum = ResampleEvery != 0 && ResampleEvery > *interval ? ResampleEvery : *interval;
  // With GROUP BY time(10m) and EVERY 1m the minimum is 10m, so FOR 1h passes and FOR 5m fails.
  // EVERY 20m raises it to 20m. An equal duration is accepted.
  if (ResampleFor < minimum) {
    return Errorf("FOR duration must be >= GROUP BY time duration: must be a minimum of {}, got {}",
                  FormatDuration(minimum), FormatDuration(ResampleFor));
  }
  return Error();
}

void CreateContinuousQueryStatement::walkChildren(Visitor* v) { Walk(v, Source.get()); }

void DropContinuousQueryStatement::AppendString(std::string* out) const {
  out->append("DROP CONTINUOUS QUERY ");
  AppendIdent(out, Name);
  out->append(" ON ");
  AppendIdent(out, Database);
}

void CreateSubscriptionStatement::AppendString(std::string* out) const {
  out->append("CREATE SUBSCRIPTION ");
  AppendIdent(out, Name);
  appendOnPolicy(out, Database, RetentionPolicy);
  out->append(" DESTINATIONS ");
  // Mode is written as it stands, without quoting, so it must hold one of the two keywords.
  out->append(Mode);
  out->push_back(' ');
  for (size_t i = 0; i < Destinations.size(); ++i) {
    if (i > 0) out->append(", ");
    AppendQuoteString(out, Destinations[i]);
  }
}

void DropSubscriptionStatement::AppendString(std::string* out) const {
  out->append("DROP SUBSCRIPTION ");
  AppendIdent(out, Name);
  appendOnPolicy(out, Database, RetentionPolicy);
}

}  // namespace vorn::vornql
