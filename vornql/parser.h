// The parser of the query language: a recursive-descent parser over the
// token buffer, with bound-parameter substitution and positioned errors.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "vornql/ast.h"
#include "vornql/database.h"
#include "vornql/maintenance.h"
#include "vornql/params.h"
#include "vornql/parse_tree.h"
#include "vornql/scanner.h"
#include "vornql/select.h"
#include "vornql/show.h"
#include "vornql/statement.h"
#include "vornql/token.h"
#include "vornql/user.h"

namespace vorn::vornql {

// The detail of every parse failure, read back with
// `err.As<ParseError>()`. A message error has `Message`; a found-expected
// error has the text of the token found and what would have been accepted.
struct ParseError final : ErrorDetail {
  std::string Message;
  std::string Found;
  std::vector<std::string> Expected;
  vornql::Pos Pos;  // zero when the error has no position

  // "<message> at line L, char C", or "found F, expected E1, E2 at line L,
  // char C"; line and char count from 1.
  std::string Error() const;
};

// A found-expected parse error at pos.
Error newParseError(std::string found, std::vector<std::string> expected, Pos pos);

// A message parse error at pos.
Error newMessageError(std::string message, Pos pos = {});

// The found-expected parse error for the lexeme l: its literal, or the
// token's text when it has none, at its position.
Error unexpected(const Lexeme& l, std::vector<std::string> expected);

// Whether a SELECT statement needs an INTO clause: continuous queries
// require one; statements, EXPLAIN and sub-queries in FROM allow one.
enum class targetRequirement : int {
  targetRequired = 0,
  targetNotRequired = 1,
  targetSubquery = 2,
};

class Parser {
 public:
  // Reads runes from `src`; see NewParser.
  explicit Parser(std::unique_ptr<RuneScanner> src) : s_(Scanner(std::move(src))) {}

  // Replaces the parameter table: every name of `params` bound with
  // BindValue. Values that do not bind fail only where the query uses them.
  void SetParams(const Params& params);

  // The statements up to the end of the text, separated by one or more
  // ";" (a trailing one allowed); each is read with `language`, the
  // statement registry.
  Result<std::shared_ptr<Query>> ParseQuery(const ParseTree& language = Language());
  // One statement, read with `language`; the text after it is not read.
  Result<StatementPtr> ParseStatement(const ParseTree& language = Language()) {
    redactStrings_ = false;
    return language.Parse(*this);
  }

  // The next token, with a bound parameter replaced by the token its value
  // stands for (kind and literal) at the parameter's position. An unbound
  // name and a bare "$" stay BOUNDPARAM.
  Lexeme Scan();
  // The same for a regular-expression literal at the current place.
  Lexeme ScanRegex();
  // The next token that is neither whitespace nor a comment.
  Lexeme ScanIgnoreWhitespace();
  // Skips one whitespace token, if that is what comes next.
  void consumeWhitespace();
  // Takes back the token read last; up to three at a time.
  void Unscan() { s_.Unscan(); }
  // The next rune of the text, past any taken-back token, without reading
  // it; eof at the end.
  int32_t peekRune();

  // An identifier.
  Result<std::string> ParseIdent();
  // One or more identifiers separated by commas.
  Result<std::vector<std::string>> ParseIdentList();
  // A name of one to three dot-separated identifiers (db.rp.name). A dot
  // followed by "/" or ":" ends the name and stays read, for the caller; a
  // dot followed by a dot gives an empty segment.
  Result<std::vector<std::string>> parseSegmentedIdents();
  // A string literal.
  Result<std::string> parseString();
  // One or more string literals separated by commas.
  Result<std::vector<std::string>> parseStringList();
  // An integer within [min, max].
  Result<int64_t> ParseInt(int64_t min, int64_t max);
  // An unsigned 64-bit integer.
  Result<uint64_t> ParseUInt64();
  // A duration literal, or INF, which gives 0.
  Result<int64_t> ParseDuration();
  // The given tokens, in order.
  vorn::Error parseTokens(std::initializer_list<Token> toks);
  // Reads tok and answers true when it comes next (whitespace skipped);
  // else leaves that token unread.
  bool parseOptionalToken(Token tok);
  // A new statement of kind S whose Name is the identifier that comes next.
  template <typename S>
  Result<std::shared_ptr<S>> parseNamedStatement() {
    auto name = ParseIdent();
    if (!name) return Fail(name.error());
    auto stmt = std::make_shared<S>();
    stmt->Name = std::move(*name);
    return stmt;
  }

  // One expression: operands joined by binary operators, by precedence
  // and from the left. The token after it is left unread, and the end of
  // the text is not required.
  Result<ExprPtr> ParseExpr();
  // A reference with its optional cast ("value::float").
  Result<std::shared_ptr<VarRef>> ParseVarRef();
  // A regular-expression literal when one comes next; null (and no error)
  // otherwise.
  Result<std::shared_ptr<RegexLiteral>> parseRegex();

  // The statements that create, change and remove databases, retention
  // policies, continuous queries, subscriptions and shards, each read after
  // its opening keywords (CREATE DATABASE, ALTER RETENTION POLICY, ...).
  // What a statement does not read is left for the caller.
  Result<std::shared_ptr<CreateDatabaseStatement>> parseCreateDatabaseStatement();
  Result<std::shared_ptr<DropDatabaseStatement>> parseDropDatabaseStatement();
  Result<std::shared_ptr<CreateRetentionPolicyStatement>> parseCreateRetentionPolicyStatement();
  Result<std::shared_ptr<AlterRetentionPolicyStatement>> parseAlterRetentionPolicyStatement();
  Result<std::shared_ptr<DropRetentionPolicyStatement>> parseDropRetentionPolicyStatement();
  // Ends by checking the statement with validate.
  Result<std::shared_ptr<CreateContinuousQueryStatement>> parseCreateContinuousQueryStatement();
  // After RESAMPLE: EVERY and FOR, each optional but not both, each with a
  // duration literal; the pair (every, for), 0 for one not given.
  Result<std::pair<int64_t, int64_t>> parseResample();
  Result<std::shared_ptr<DropContinuousQueryStatement>> parseDropContinuousQueryStatement();
  Result<std::shared_ptr<CreateSubscriptionStatement>> parseCreateSubscriptionStatement();
  Result<std::shared_ptr<DropSubscriptionStatement>> parseDropSubscriptionStatement();
  Result<std::shared_ptr<DropShardStatement>> parseDropShardStatement();

  // The user and privilege statements, KILL QUERY and EXPLAIN, each read
  // after its opening keywords. A parse error at the place of a password
  // shows [REDACTED] for whatever stands there, the end of input aside.
  Result<std::shared_ptr<CreateUserStatement>> parseCreateUserStatement();
  Result<std::shared_ptr<DropUserStatement>> parseDropUserStatement();
  // After SET PASSWORD FOR: name = 'password'.
  Result<std::shared_ptr<SetPasswordUserStatement>> parseSetPasswordUserStatement();
  // A GrantStatement, or after ALL [PRIVILEGES] TO a GrantAdminStatement.
  Result<StatementPtr> parseGrantStatement();
  // A RevokeStatement, or after ALL [PRIVILEGES] FROM a
  // RevokeAdminStatement.
  Result<StatementPtr> parseRevokeStatement();
  // READ, WRITE, or ALL with an optional PRIVILEGES.
  Result<Privilege> parsePrivilege();
  Result<std::shared_ptr<KillQueryStatement>> parseKillQueryStatement();
  // [ANALYZE] SELECT ..., with an INTO clause allowed.
  Result<std::shared_ptr<ExplainStatement>> parseExplainStatement();

  // DELETE and DROP SERIES: [FROM measurements] [WHERE condition], at least
  // one of them; the measurements may name neither a database nor a
  // retention policy.
  Result<std::shared_ptr<DeleteSeriesStatement>> parseDeleteStatement();
  Result<std::shared_ptr<DropSeriesStatement>> parseDropSeriesStatement();
  Result<std::shared_ptr<DropMeasurementStatement>> parseDropMeasurementStatement();

  // The rest of a SELECT statement after the SELECT keyword: fields, INTO,
  // FROM (with sub-queries), WHERE, GROUP BY, fill, ORDER BY, LIMIT,
  // OFFSET, SLIMIT, SOFFSET and tz, in that order, each but the fields and
  // FROM optional. A clause out of that order is left unread.
  Result<std::shared_ptr<SelectStatement>> parseSelectStatement(targetRequirement tr);
  // The optional INTO clause.
  Result<std::shared_ptr<Target>> parseTarget(targetRequirement tr);
  // The FROM list; sub-queries only when allowed.
  Result<Sources> parseSources(bool subqueries);
  // An optional WHERE clause: the condition, or null.
  Result<ExprPtr> parseCondition();
  // An optional GROUP BY clause (empty without one).
  Result<Dimensions> parseDimensions();
  // An optional ORDER BY clause (empty without one).
  Result<SortFields> parseOrderBy();
  // An optional keyword followed by a non-negative integer; 0 without it.
  Result<int64_t> ParseOptionalTokenAndInt(Token tok);

  // The SHOW statements, each read after its opening keywords (SHOW SERIES,
  // SHOW MEASUREMENT EXACT, ...). Their clauses are optional and read in
  // one fixed order each; a clause out of that order is left unread.
  // After SHOW SERIES: the plain statement, or after [EXACT] CARDINALITY
  // the count (an EXACT without CARDINALITY is dropped).
  Result<StatementPtr> parseShowSeriesStatement();
  Result<std::shared_ptr<ShowSeriesCardinalityStatement>> parseShowSeriesCardinalityStatement(bool exact);
  // After SHOW MEASUREMENT EXACT (exact: CARDINALITY must follow) or SHOW
  // MEASUREMENT CARDINALITY.
  Result<std::shared_ptr<ShowMeasurementCardinalityStatement>> parseShowMeasurementCardinalityStatement(bool exact);
  Result<std::shared_ptr<ShowMeasurementsStatement>> parseShowMeasurementsStatement();
  Result<std::shared_ptr<ShowRetentionPoliciesStatement>> parseShowRetentionPoliciesStatement();
  // After SHOW TAG KEY: [EXACT] CARDINALITY, then the clauses.
  Result<std::shared_ptr<ShowTagKeyCardinalityStatement>> parseShowTagKeyCardinalityStatement();
  Result<std::shared_ptr<ShowTagKeysStatement>> parseShowTagKeysStatement();
  // After SHOW TAG VALUES: the plain statement, or after EXACT or
  // CARDINALITY the count.
  Result<StatementPtr> parseShowTagValuesStatement();
  // After SHOW TAG VALUES EXACT (exact: CARDINALITY must follow) or SHOW
  // TAG VALUES CARDINALITY.
  Result<std::shared_ptr<ShowTagValuesCardinalityStatement>> parseShowTagValuesCardinalityStatement(bool exact);
  // WITH KEY and the key selection: = or != and a name, =~ or !~ and a
  // pattern, IN and a parenthesised list of names.
  Result<std::pair<Token, LiteralPtr>> parseTagKeyExpr();
  // After SHOW FIELD KEY: [EXACT] CARDINALITY, then the clauses.
  Result<std::shared_ptr<ShowFieldKeyCardinalityStatement>> parseShowFieldKeyCardinalityStatement();
  Result<std::shared_ptr<ShowFieldKeysStatement>> parseShowFieldKeysStatement();
  // After SHOW GRANTS FOR: the user's name.
  Result<std::shared_ptr<ShowGrantsForUserStatement>> parseGrantsForUserStatement();
  // After SHOW STATS or SHOW DIAGNOSTICS: an optional FOR 'module'.
  Result<std::shared_ptr<ShowStatsStatement>> parseShowStatsStatement();
  Result<std::shared_ptr<ShowDiagnosticsStatement>> parseShowDiagnosticsStatement();

  // How deep parentheses, calls and sub-queries may nest, and how deep an
  // expression tree may grow on any path; past either, parsing fails, so
  // that outside text cannot make the tree's walkers overflow the stack.
  static constexpr int kMaxNesting = 1000;
  static constexpr int kMaxDepth = 10000;
  // Counts one more level of nesting opened at pos (a parenthesis or a
  // sub-query); fails past kMaxNesting. Each successful call is matched by
  // leaveNesting.
  vorn::Error enterNesting(Pos pos);
  void leaveNesting() { --nesting_; }

 private:
  // An expression and the number of levels of its tree.
  struct Parsed {
    ExprPtr expr;
    int depth = 1;
  };
  class exprBuilder;
  [[gnu::noinline]] vorn::Error parseFields(Fields* fields);
  [[gnu::noinline]] Result<std::shared_ptr<Field>> parseField();
  [[gnu::noinline]] Result<SourcePtr> parseSource(bool subqueries);
  [[gnu::noinline]] Result<SourcePtr> parseSubQuery(Pos open);
  [[gnu::noinline]] Result<std::shared_ptr<Dimension>> parseDimension();
  [[gnu::noinline]] vorn::Error parseFill(SelectStatement* stmt);
  [[gnu::noinline]] Result<SortFields> parseSortFields();
  [[gnu::noinline]] Result<std::shared_ptr<SortField>> parseSortField();
  [[gnu::noinline]] Result<std::optional<timeutil::Zone>> parseLocation();
  [[gnu::noinline]] vorn::Error parseSelectClauses(SelectStatement* stmt, targetRequirement tr);
  Result<Parsed> parseExpr();
  // One operand: a literal, a reference, a call, a wildcard, DISTINCT, a
  // parenthesised expression, or a sign and an operand.
  Result<Parsed> parseUnaryExpr();
  Result<Parsed> parseParen(Pos open);
  // The arguments of a call whose name and "(" (at open) have been read.
  [[gnu::noinline]] Result<Parsed> parseCall(std::string name, Pos open);
  [[gnu::noinline]] Error parseArguments(Call* call, int* depth);
  [[gnu::noinline]] Result<Parsed> parseIdentOperand(std::string name);
  [[gnu::noinline]] Result<Parsed> parseSigned(Token sign, Pos pos);
  [[gnu::noinline]] Result<Parsed> parseDistinct();
  [[gnu::noinline]] Result<Parsed> parseLeaf(Lexeme l);
  [[gnu::noinline]] Result<Parsed> parseRegexOperand();
  [[gnu::noinline]] Result<Parsed> applySign(Token sign, Pos pos, Parsed operand);
  // The next token when it is an operator (else it is left unread).
  [[gnu::noinline]] bool nextOperator(Token* op, Pos* pos);
  // The next token (whitespace not skipped) when it is tok, with its
  // position (else it is left unread).
  [[gnu::noinline]] bool nextIs(Token tok, Pos* pos);
  // Fails unless the next token, whitespace skipped, is tok.
  [[gnu::noinline]] vorn::Error expect(Token tok);
  // Fails unless a sign is followed by something it can apply to.
  [[gnu::noinline]] vorn::Error expectSignable();

  Lexeme substitute(Lexeme l) const;
  // The found-expected error for l, as unexpected() gives it, except that
  // while redactStrings_ is set a string token (a quoted literal, whole or
  // broken) shows as [REDACTED].
  vorn::Error unexpectedHere(const Lexeme& l, std::vector<std::string> expected) const;
  int nesting_ = 0;
  // Set from the user name of CREATE USER and SET PASSWORD on, to the end of
  // that statement: any string met there may be the password.
  bool redactStrings_ = false;

  bufScanner s_;
  std::unordered_map<std::string, BoundValuePtr> params_;
};

// A parser over query text.
Parser NewParser(std::string_view text);

// One expression read from the start of the text.
Result<ExprPtr> ParseExpr(std::string_view text);

// A parser that reads `in` through a 4096-byte buffer as it parses; the
// stream must outlive the parser.
Parser NewParser(std::istream& in);

}  // namespace vorn::vornql
