/*
 * Prints the SHOW statements back as query text, hands their children to visitors and reports the
 * privileges they need. The statements with optional clauses write their leading words and then
 * chain calls on a clausePrinter, which appends to the same string, so the order of the calls is
 * the order of the clauses. The cardinality statements share one printer that picks its words by
 * kind(), and the plain listings are templates over NodeKind, instantiated at the end of their
 * definitions. Privileges come from the database, from the sources or from the administrator rule.
 */
#include "vornql/show.h"

#include <fmt/format.h>

#include "vornql/quote.h"
#include "vornql/walk.h"

namespace vorn::vornql {
namespace {

// Appends the clauses of a SHOW statement; each starts with its own blank
// and is written only when set.
class clausePrinter {
 public:
  explicit clausePrinter(std::string* out) : out_(out) {}

  // An empty name counts as not given.
  clausePrinter& On(const std::string& database) {
    if (!database.empty()) {
      out_->append(" ON ");
      AppendIdent(out_, database);
    }
    return *this;
  }
  clausePrinter& From(const Sources& sources) { return clause(" FROM ", &sources, !sources.empty()); }
  // The operator is the one the source implies: a pattern is matched, a
  // name compared.
  clausePrinter& WithMeasurement(const SourcePtr& source) {
    if (source) {
      // m is null when the source is not a Measurement, so it is tested before Regex is read; such
      // a source prints with the equals sign.
      const auto* m = As<Measurement>(source.get());
      out_->append(m != nullptr && m->Regex ? " WITH MEASUREMENT =~ " : " WITH MEASUREMENT = ");
      source->AppendString(out_);
    }
    return *this;
  }
  // A single key prints as an identifier, a pattern or a list as itself.
  clausePrinter& WithKey(Token op, const LiteralPtr& keys) {
    // Unlike the other clauses this one has no unset state: the head and the operator are written
    // whatever keys holds, so it belongs only in statements that have a key clause.
    out_->append(" WITH KEY ");
    out_->append(String(op));
    out_->push_back(' ');
    // A string literal's own text would be a quoted string, so its value is written as an
    // identifier instead: the key host gives WITH KEY = host.
    if (const auto* s = As<StringLiteral>(keys.get())) {
      AppendIdent(out_, s->Val);
    } else if (keys) {
      keys->AppendString(out_);
    }
    return *this;
  }
  clausePrinter& Where(const ExprPtr& cond) { return clause(" WHERE ", cond.get(), cond != nullptr); }
  clausePrinter& OrderBy(const SortFields& fields) { return clause(" ORDER BY ", &fields, !fields.empty()); }
  clausePrinter& GroupBy(const Dimensions& dims) { return clause(" GROUP BY ", &dims, !dims.empty()); }
  // LIMIT, OFFSET, SLIMIT, SOFFSET: only positive counts.
  clausePrinter& Count(std::string_view word, int64_t n) {
    // Zero stands for unset, so a limit of 10 appends " LIMIT 10", while 0 or a negative number
    // appends nothing.
    if (n > 0) fmt::format_to(std::back_inserter(*out_), " {} {}", word, n);
    return *this;
  }
  clausePrinter& For(const std::string& module) {
    if (!module.empty()) {
      out_->append(" FOR ");
      // The module is written as a quoted string, not as an identifier like the database name.
      AppendQuoteString(out_, module);
    }
    return *this;
  }

 private:
  // The head and the node's text, when set.
  clausePrinter& clause(std::string_view head, const Node* node, bool set) {
    // The node is touched only when set is true. Where relies on this, since it passes a null
    // pointer for a missing condition.
    if (set) {
      out_->append(head);
      node->AppendString(out_);
    }
    return *this;
  }

  // Borrowed, not owned: the string must outlive the printer, and text is only ever appended to
  // it.
  std::string* out_;
};

}  // namespace

// The shared rule for statements on one database: read on Database, which is passed on as it
// stands, even when empty.
Result<ExecutionPrivileges> showOnDatabase::RequiredPrivileges() const {
  return databasePrivileges(Database, Privilege::ReadPrivilege);
}

// ---- Lists ---------------------------------------------------------------------------

void ShowSeriesStatement::AppendString(std::string* out) const {
  out->append("SHOW SERIES");
  clausePrinter(out)
      .On(Database)
      .From(Sources)
      .Where(Condition)
      .OrderBy(SortFields)
      .Count("LIMIT", Limit)
      .Count("OFFSET", Offset);
}

// The sort fields are printed but not visited, unlike in ShowTagKeysStatement.
void ShowSeriesStatement::walkChildren(Visitor* v) {
  Walk(v, &Sources);
  Walk(v, Condition.get());
}

// Takes a single Source instead of a list, so it prints WITH MEASUREMENT where the other lists
// print FROM.
void ShowMeasurementsStatement::AppendString(std::string* out) const {
  out->append("SHOW MEASUREMENTS");
  clausePrinter(out)
      .On(Database)
      .WithMeasurement(Source)
      .Where(Condition)
      .OrderBy(SortFields)
      .Count("LIMIT", Limit)
      .Count("OFFSET", Offset);
}

// The only list here with series limits, which follow LIMIT and OFFSET.
void ShowTagKeysStatement::AppendString(std::string* out) const {
  out->append("SHOW TAG KEYS");
  clausePrinter(out)
      .On(Database)
      .From(Sources)
      .Where(Condition)
      .OrderBy(SortFields)
      .Count("LIMIT", Limit)
      .Count("OFFSET", Offset)
      .Count("SLIMIT", SLimit)
      .Count("SOFFSET", SOffset);
}

void ShowTagKeysStatement::walkChildren(Visitor* v) {
  Walk(v, &Sources);
  Walk(v, Condition.get());
  Walk(v, &SortFields);
}

// The key clause sits between FROM and WHERE. Database db, source cpu, operator EQ and key host
// give SHOW TAG VALUES ON db FROM cpu WITH KEY = host.
void ShowTagValuesStatement::AppendString(std::string* out) const {
  out->append("SHOW TAG VALUES");
  clausePrinter(out)
      .On(Database)
      .From(Sources)
      .WithKey(Op, TagKeyExpr)
      .Where(Condition)
      .OrderBy(SortFields)
      .Count("LIMIT", Limit)
      .Count("OFFSET", Offset);
}

// The key literal is printed but not visited, so a visitor does not see TagKeyExpr.
void ShowTagValuesStatement::walkChildren(Visitor* v) {
  Walk(v, &Sources);
  Walk(v, Condition.get());
  Walk(v, &SortFields);
}

void ShowFieldKeysStatement::AppendString(std::string* out) const {
  out->append("SHOW FIELD KEYS");
  clausePrinter(out).On(Database).From(Sources).OrderBy(SortFields).Count("LIMIT", Limit).Count("OFFSET", Offset);
}

void ShowFieldKeysStatement::walkChildren(Visitor* v) {
  Walk(v, &Sources);
  Walk(v, &SortFields);
}

void ShowRetentionPoliciesStatement::AppendString(std::string* out) const {
  out->append("SHOW RETENTION POLICIES");
  clausePrinter(out).On(Database);
}

// ---- Cardinalities ---------------------------------------------------------------------

void showCardinality::AppendString(std::string* out) const {
  // A new cardinality kind needs its own case, because the default prints SHOW FIELD KEY for
  // whatever is not listed.
  switch (kind()) {
    case NodeKind::ShowSeriesCardinalityStatement: out->append("SHOW SERIES"); break;
    case NodeKind::ShowMeasurementCardinalityStatement: out->append("SHOW MEASUREMENT"); break;
    case NodeKind::ShowTagKeyCardinalityStatement: out->append("SHOW TAG KEY"); break;
    case NodeKind::ShowTagValuesCardinalityStatement: out->append("SHOW TAG VALUES"); break;
    default: out->append("SHOW FIELD KEY"); break;
  }
  out->append(Exact ? " EXACT CARDINALITY" : " CARDINALITY");
  clausePrinter(out).On(Database).From(Sources);
  // This hook lets a statement add a clause between FROM and WHERE, which is why the chain is
  // split over two printers. Splitting costs nothing, as a printer holds no state but the pointer
  // to the string.
  appendAfterSources(out);
  clausePrinter(out).Where(Condition).GroupBy(Dimensions).Count("LIMIT", Limit).Count("OFFSET", Offset);
}

// SHOW SERIES CARDINALITY FROM cpu is estimated and asks for read on Database, whereas with EXACT
// it asks for what the source cpu requires. The call to the base version is qualified by class
// name; unqualified, it would call this method again.
Result<ExecutionPrivileges> showCardinality::RequiredPrivileges() const {
  // The estimated series and measurement counts cover the whole database;
  // every other count reads the sources it names.
  const bool estimated = !Exact && (kind() == NodeKind::ShowSeriesCardinalityStatement ||
                                    kind() == NodeKind::ShowMeasurementCardinalityStatement);
  // A count without sources reads the whole database, which needs read
  // on it like the estimate does.
  if (estimated || Sources.empty()) return showOnDatabase::RequiredPrivileges();
  return Sources.RequiredPrivileges();
}

// The grouping dimensions are printed but not visited.
void showCardinality::walkChildren(Visitor* v) {
  Walk(v, &Sources);
  Walk(v, Condition.get());
}

// Fills the hook with the key clause, giving for instance SHOW TAG VALUES CARDINALITY FROM cpu
// WITH KEY = host.
void ShowTagValuesCardinalityStatement::appendAfterSources(std::string* out) const {
  clausePrinter(out).WithKey(Op, TagKeyExpr);
}

// ---- Administrative listings -------------------------------------------------------------

template <NodeKind K>
void showModule<K>::AppendString(std::string* out) const {
  // K is fixed at compile time, and the two instantiations below are the only ones, so anything
  // but stats means diagnostics.
  out->append(K == NodeKind::ShowStatsStatement ? "SHOW STATS" : "SHOW DIAGNOSTICS");
  clausePrinter(out).For(Module);
}

template <NodeKind K>
Result<ExecutionPrivileges> showModule<K>::RequiredPrivileges() const {
  return adminPrivileges();
}

// The member definitions live in this source file, so other files can link only against the kinds
// instantiated here.
template class showModule<NodeKind::ShowStatsStatement>;
template class showModule<NodeKind::ShowDiagnosticsStatement>;

void ShowGrantsForUserStatement::AppendString(std::string* out) const {
  out->append("SHOW GRANTS FOR ");
  // The name is written without a test for empty, since the FOR part is not optional here.
  AppendIdent(out, Name);
}

Result<ExecutionPrivileges> ShowGrantsForUserStatement::RequiredPrivileges() const { return adminPrivileges(); }

template <NodeKind K>
void showFixed<K>::AppendString(std::string* out) const {
  // The text depends on K alone. A kind added without a case would print as SHOW USERS.
  switch (K) {
    case NodeKind::ShowContinuousQueriesStatement: out->append("SHOW CONTINUOUS QUERIES"); break;
    case NodeKind::ShowDatabasesStatement: out->append("SHOW DATABASES"); break;
    case NodeKind::ShowQueriesStatement: out->append("SHOW QUERIES"); break;
    case NodeKind::ShowShardGroupsStatement: out->append("SHOW SHARD GROUPS"); break;
    case NodeKind::ShowShardsStatement: out->append("SHOW SHARDS"); break;
    case NodeKind::ShowSubscriptionsStatement: out->append("SHOW SUBSCRIPTIONS"); break;
    default: out->append("SHOW USERS"); break;
  }
}

template <NodeKind K>
Result<ExecutionPrivileges> showFixed<K>::RequiredPrivileges() const {
  // Kinds not listed, namely shard groups, shards, subscriptions and users, fall to the default
  // and need administrator rights, as would a newly added kind. The listed ones pass an empty
  // database name because the statement names none.
  switch (K) {
    case NodeKind::ShowContinuousQueriesStatement:
    case NodeKind::ShowQueriesStatement: return databasePrivileges("", Privilege::ReadPrivilege);
    // One entry that asks for nothing, not an empty list.
    case NodeKind::ShowDatabasesStatement: return databasePrivileges("", Privilege::NoPrivileges);
    default: return adminPrivileges();
  }
}

// Each kind used with showFixed needs a line here, or its methods are missing at link time.
template class showFixed<NodeKind::ShowContinuousQueriesStatement>;
template class showFixed<NodeKind::ShowDatabasesStatement>;
template class showFixed<NodeKind::ShowQueriesStatement>;
template class showFixed<NodeKind::ShowShardGroupsStatement>;
template class showFixed<NodeKind::ShowShardsStatement>;
template class showFixed<NodeKind::ShowSubscriptionsStatement>;
template class showFixed<NodeKind::ShowUsersStatement>;

}  // namespace vorn::vornql
