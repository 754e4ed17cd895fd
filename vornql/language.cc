// The statement table: the opening keywords of every statement and the
// parser that reads the rest of it. The order of registration fixes each
// node's Keys, the expected lists of the errors when no statement matches.
#include <memory>
#include <utility>

#include "vornql/parse_tree.h"
#include "vornql/parser.h"

namespace vorn::vornql {
namespace {

// A handler that calls one statement parser, with fixed arguments, and
// returns its statement or error.
template <typename R, typename... Args>
StatementParser forward(Result<R> (Parser::*read)(Args...), Args... args) {
  // The handler keeps copies of the arguments and passes them anew on each call, so one table
  // entry can read many statements. Args is deduced both from the parser's signature and from the
  // values given, and the two must agree exactly: a bool parameter takes true, while 1 would not
  // compile.
  return [read, args...](Parser& p) -> Result<StatementPtr> {
    auto stmt = (p.*read)(args...);
    if (!stmt) return Fail(stmt.error());
    // R may point to a concrete statement class; the conversion to StatementPtr lets handlers of
    // different statements share one type.
    return StatementPtr(std::move(*stmt));
  };
}

// A handler for a statement that has nothing after its keywords.
template <typename S>
StatementParser empty() {
  // Each call makes a new node, so two parsed SHOW USERS statements never share one object.
  return [](Parser&) -> Result<StatementPtr> { return std::make_shared<S>(); };
}

ParseTree buildLanguage() {
  ParseTree t;
  // INTO is optional in a SELECT that stands alone, hence the target is not required here.
  t.Handle(Token::SELECT, forward(&Parser::parseSelectStatement, targetRequirement::targetNotRequired));
  t.Handle(Token::DELETE, forward(&Parser::parseDeleteStatement));
  t.Group({Token::SHOW}).With([](ParseTree& show) {
    show.Group({Token::CONTINUOUS}).Handle(Token::QUERIES, empty<ShowContinuousQueriesStatement>());
    show.Handle(Token::DATABASES, empty<ShowDatabasesStatement>());
    show.Handle(Token::DIAGNOSTICS, forward(&Parser::parseShowDiagnosticsStatement));
    show.Group({Token::FIELD}).With([](ParseTree& field) {
      // The tree has already consumed KEY when the parser starts, so CARDINALITY is still to be
      // read by the parser.
      field.Handle(Token::KEY, forward(&Parser::parseShowFieldKeyCardinalityStatement));
      field.Handle(Token::KEYS, forward(&Parser::parseShowFieldKeysStatement));
    });
    show.Group({Token::GRANTS}).Handle(Token::FOR, forward(&Parser::parseGrantsForUserStatement));
    show.Group({Token::MEASUREMENT})
        .Handle(Token::EXACT, forward(&Parser::parseShowMeasurementCardinalityStatement, true));
    // Asking for the MEASUREMENT group again extends the node made above, so SHOW lists
    // MEASUREMENT once and the node's Keys become EXACT, CARDINALITY. The flag also tells the
    // shared parser where it starts: after EXACT it still has to read CARDINALITY, here that word
    // is already consumed.
    show.Group({Token::MEASUREMENT})
        .Handle(Token::CARDINALITY, forward(&Parser::parseShowMeasurementCardinalityStatement, false));
    show.Handle(Token::MEASUREMENTS, forward(&Parser::parseShowMeasurementsStatement));
    show.Handle(Token::QUERIES, empty<ShowQueriesStatement>());
    show.Group({Token::RETENTION}).Handle(Token::POLICIES, forward(&Parser::parseShowRetentionPoliciesStatement));
    // SHOW SERIES is complete by itself, so the parser and not the tree looks for a following
    // EXACT CARDINALITY. A group here would reject the short form at the end of the text.
    show.Handle(Token::SERIES, forward(&Parser::parseShowSeriesStatement));
    show.Group({Token::SHARD}).Handle(Token::GROUPS, empty<ShowShardGroupsStatement>());
    show.Handle(Token::SHARDS, empty<ShowShardsStatement>());
    show.Handle(Token::STATS, forward(&Parser::parseShowStatsStatement));
    show.Handle(Token::SUBSCRIPTIONS, empty<ShowSubscriptionsStatement>());
    show.Group({Token::TAG}).With([](ParseTree& tag) {
      tag.Handle(Token::KEY, forward(&Parser::parseShowTagKeyCardinalityStatement));
      tag.Handle(Token::KEYS, forward(&Parser::parseShowTagKeysStatement));
      tag.Handle(Token::VALUES, forward(&Parser::parseShowTagValuesStatement));
    });
    show.Handle(Token::USERS, empty<ShowUsersStatement>());
  });
  t.Group({Token::CREATE}).With([](ParseTree& create) {
    create.Group({Token::CONTINUOUS}).Handle(Token::QUERY, forward(&Parser::parseCreateContinuousQueryStatement));
    create.Handle(Token::DATABASE, forward(&Parser::parseCreateDatabaseStatement));
    create.Handle(Token::USER, forward(&Parser::parseCreateUserStatement));
    create.Group({Token::RETENTION}).Handle(Token::POLICY, forward(&Parser::parseCreateRetentionPolicyStatement));
    create.Handle(Token::SUBSCRIPTION, forward(&Parser::parseCreateSubscriptionStatement));
  });
  t.Group({Token::DROP}).With([](ParseTree& drop) {
    drop.Group({Token::CONTINUOUS}).Handle(Token::QUERY, forward(&Parser::parseDropContinuousQueryStatement));
    drop.Handle(Token::DATABASE, forward(&Parser::parseDropDatabaseStatement));
    drop.Handle(Token::MEASUREMENT, forward(&Parser::parseDropMeasurementStatement));
    drop.Group({Token::RETENTION}).Handle(Token::POLICY, forward(&Parser::parseDropRetentionPolicyStatement));
    drop.Handle(Token::SERIES, forward(&Parser::parseDropSeriesStatement));
    drop.Handle(Token::SHARD, forward(&Parser::parseDropShardStatement));
    drop.Handle(Token::SUBSCRIPTION, forward(&Parser::parseDropSubscriptionStatement));
    drop.Handle(Token::USER, forward(&Parser::parseDropUserStatement));
  });
  // ANALYZE is left to the parser because it may be absent; it therefore does not show up in the
  // Keys of any node.
  t.Handle(Token::EXPLAIN, forward(&Parser::parseExplainStatement));
  t.Handle(Token::GRANT, forward(&Parser::parseGrantStatement));
  t.Handle(Token::REVOKE, forward(&Parser::parseRevokeStatement));
  // Two tokens in one Group make two nested nodes: ALTER alone expects RETENTION, and ALTER
  // RETENTION expects POLICY.
  t.Group({Token::ALTER, Token::RETENTION}).Handle(Token::POLICY, forward(&Parser::parseAlterRetentionPolicyStatement));
  t.Group({Token::SET, Token::PASSWORD}).Handle(Token::FOR, forward(&Parser::parseSetPasswordUserStatement));
  t.Group({Token::KILL}).Handle(Token::QUERY, forward(&Parser::parseKillQueryStatement));
  return t;
}

}  // namespace

const ParseTree& Language() {
  // The first call builds the tree, and threads that arrive meanwhile wait for it, as the language
  // guarantees for a local static. Later calls return the same const tree, which needs no lock as
  // long as it is only read.
  static const ParseTree language = buildLanguage();
  return language;
}

}  // namespace vorn::vornql
