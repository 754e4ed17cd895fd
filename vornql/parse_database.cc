// The statements that create, change and remove databases, retention
// policies, continuous queries, subscriptions and shards.
#include <climits>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vornql/duration.h"
#include "vornql/parser.h"

namespace vorn::vornql {
namespace {

// The bounds of a replication factor.
constexpr int64_t kMinReplication = 1;
// Both bounds are accepted: 1 and 2147483647 pass, 0 and 2147483648 are refused.
constexpr int64_t kMaxReplication = INT32_MAX;

// "name ON db": the two identifiers, ON required between them.
Error parseNameOn(Parser& p, std::string* name, std::string* database) {
  // The out parameters are filled as each part is read, so a failure can leave *name set and
  // *database untouched. The callers in this namespace and below give up on the half-filled
  // statement when an error comes back, and must go on doing so.
  auto n = p.ParseIdent();
  if (!n) return n.error();
  *name = std::move(*n);
  if (Error err = p.parseTokens({Token::ON})) return err;
  auto db = p.ParseIdent();
  if (!db) return db.error();
  *database = std::move(*db);
  return Error();
}

// "name ON db.rp": the dot must follow the database name directly.
Error parseNameOnPolicy(Parser& p, std::string* name, std::string* database, std::string* policy) {
  if (Error err = parseNameOn(p, name, database)) return err;
  // Scan returns blanks as tokens, so in "db .rp" the token read here is the space, and the error
  // names it. ParseIdent below skips blanks, which is why "db. rp" is accepted.
  const Lexeme dot = p.Scan();
  if (dot.tok != Token::DOT) return unexpected(dot, {"."});
  auto rp = p.ParseIdent();
  if (!rp) return rp.error();
  *policy = std::move(*rp);
  return Error();
}

// SHARD has been read: DURATION and a duration, where INF is refused.
Result<int64_t> parseShardDuration(Parser& p) {
  if (Error err = p.parseTokens({Token::DURATION})) return Fail(err);
  const Lexeme l = p.ScanIgnoreWhitespace();
  // INF has to be caught before ParseDuration, which would turn it into 0. A written 0s gets
  // through and yields that same 0.
  if (l.tok == Token::INF) return Fail(newMessageError("invalid duration INF for shard duration", l.pos));
  p.Unscan();
  return p.ParseDuration();
}

// A duration literal (INF is not one).
Result<int64_t> parseDurationLiteral(Parser& p) {
  // The token is read directly, not through Parser::ParseDuration, because that one accepts INF.
  // The free ParseDuration then converts the text, and its message is wrapped again to add the
  // literal's position.
  const Lexeme l = p.ScanIgnoreWhitespace();
  if (l.tok != Token::DURATIONVAL) return Fail(unexpected(l, {"duration"}));
  auto d = ParseDuration(l.lit);
  if (!d) return Fail(newMessageError(d.error().message(), l.pos));
  return *d;
}

}  // namespace

Result<std::shared_ptr<CreateDatabaseStatement>> Parser::parseCreateDatabaseStatement() {
  auto stmt = std::make_shared<CreateDatabaseStatement>();
  auto name = ParseIdent();
  if (!name) return Fail(name.error());
  stmt->Name = std::move(*name);
  // Without WITH the statement is complete: RetentionPolicyCreate stays false and the option
  // fields stay unset.
  if (!parseOptionalToken(Token::WITH)) return stmt;

  const Lexeme l = ScanIgnoreWhitespace();
  // At least one option must follow WITH. The blocks below take a missing keyword to mean an
  // absent option, so without this look ahead a bare WITH would be accepted.
  if (l.tok != Token::DURATION && l.tok != Token::NAME && l.tok != Token::REPLICATION && l.tok != Token::SHARD) {
    return Fail(unexpected(l, {"DURATION", "NAME", "REPLICATION", "SHARD"}));
  }
  Unscan();
  stmt->RetentionPolicyCreate = true;

  // The options in their fixed order, each at most once; one written out of
  // this order is left for the caller.
  if (parseOptionalToken(Token::DURATION)) {
    // INF is stored as 0, which stays distinct from an unset field, where no DURATION was written.
    auto d = ParseDuration();
    if (!d) return Fail(d.error());
    stmt->RetentionPolicyDuration = *d;
  }
  if (parseOptionalToken(Token::REPLICATION)) {
    auto n = ParseInt(kMinReplication, kMaxReplication);
    if (!n) return Fail(n.error());
    stmt->RetentionPolicyReplication = *n;
  }
  if (parseOptionalToken(Token::SHARD)) {
    // Here INF is taken, as 0.
    if (Error err = parseTokens({Token::DURATION})) return Fail(err);
    auto d = ParseDuration();
    if (!d) return Fail(d.error());
    stmt->RetentionPolicyShardGroupDuration = *d;
  }
  // NAME comes last, so "WITH NAME rp DURATION 1d" succeeds with just the name set, and DURATION
  // is the next token the caller sees.
  if (parseOptionalToken(Token::NAME)) {
    auto rp = ParseIdent();
    if (!rp) return Fail(rp.error());
    stmt->RetentionPolicyName = std::move(*rp);
  }
  return stmt;
}

Result<std::shared_ptr<DropDatabaseStatement>> Parser::parseDropDatabaseStatement() {
  return parseNamedStatement<DropDatabaseStatement>();
}

Result<std::shared_ptr<CreateRetentionPolicyStatement>> Parser::parseCreateRetentionPolicyStatement() {
  auto stmt = std::make_shared<CreateRetentionPolicyStatement>();
  if (Error err = parseNameOn(*this, &stmt->Name, &stmt->Database)) return Fail(err);
  // DURATION and REPLICATION are both required, in this order; SHARD DURATION and DEFAULT may be
  // left out.
  if (Error err = parseTokens({Token::DURATION})) return Fail(err);
  auto d = ParseDuration();
  if (!d) return Fail(d.error());
  stmt->Duration = *d;
  if (Error err = parseTokens({Token::REPLICATION})) return Fail(err);
  auto n = ParseInt(kMinReplication, kMaxReplication);
  if (!n) return Fail(n.error());
  stmt->Replication = *n;
  if (parseOptionalToken(Token::SHARD)) {
    auto shard = parseShardDuration(*this);
    if (!shard) return Fail(shard.error());
    stmt->ShardGroupDuration = *shard;
  }
  // Nothing is tried after DEFAULT, so in "DEFAULT SHARD DURATION 1h" the SHARD stays unread and
  // ShardGroupDuration is not set from it.
  stmt->Default = parseOptionalToken(Token::DEFAULT);
  return stmt;
}

Result<std::shared_ptr<AlterRetentionPolicyStatement>> Parser::parseAlterRetentionPolicyStatement() {
  auto stmt = std::make_shared<AlterRetentionPolicyStatement>();
  // The keyword DEFAULT names the policy called default.
  const Lexeme name = ScanIgnoreWhitespace();
  // DEFAULT arrives as a token of its own, not as IDENT, hence the scan by hand in place of
  // ParseIdent. The name is stored in lower case however the keyword was typed.
  if (name.tok == Token::DEFAULT) {
    stmt->Name = "default";
  } else if (name.tok == Token::IDENT) {
    stmt->Name = name.lit;
  } else {
    return Fail(unexpected(name, {"identifier"}));
  }
  if (Error err = parseTokens({Token::ON})) return Fail(err);
  auto db = ParseIdent();
  if (!db) return Fail(db.error());
  stmt->Database = std::move(*db);

  // The options in any order, each at most once.
  std::set<Token> seen;
  // Each pass reads one keyword and its value. A token that is no option returns from the loop
  // before the insert, so `seen` holds option keywords alone and the duplicate test cannot fire
  // for another token.
  for (;;) {
    const Lexeme l = ScanIgnoreWhitespace();
    // Tested before the value is read, so in "DURATION 1h DURATION 2h" the error points at the
    // second DURATION.
    if (seen.contains(l.tok)) return Fail(newMessageError(fmt::format("found duplicate {} option", String(l.tok)), l.pos));
    switch (l.tok) {
      case Token::DEFAULT: stmt->Default = true; break;
      case Token::DURATION: {
        auto d = ParseDuration();
        if (!d) return Fail(d.error());
        stmt->Duration = *d;
        break;
      }
      case Token::REPLICATION: {
        auto n = ParseInt(kMinReplication, kMaxReplication);
        if (!n) return Fail(n.error());
        stmt->Replication = *n;
        break;
      }
      case Token::SHARD: {
        auto d = parseShardDuration(*this);
        if (!d) return Fail(d.error());
        stmt->ShardGroupDuration = *d;
        break;
      }
      default:
        // An ALTER without options is an error. After at least one option the foreign token goes
        // back to the caller, like LIMIT in "DURATION 1h LIMIT 1".
        if (seen.empty()) return Fail(unexpected(l, {"DURATION", "REPLICATION", "SHARD", "DEFAULT"}));
        Unscan();
        return stmt;
    }
    seen.insert(l.tok);
  }
}

Result<std::shared_ptr<DropRetentionPolicyStatement>> Parser::parseDropRetentionPolicyStatement() {
  auto stmt = std::make_shared<DropRetentionPolicyStatement>();
  if (Error err = parseNameOn(*this, &stmt->Name, &stmt->Database)) return Fail(err);
  return stmt;
}

Result<std::shared_ptr<CreateContinuousQueryStatement>> Parser::parseCreateContinuousQueryStatement() {
  auto stmt = std::make_shared<CreateContinuousQueryStatement>();
  if (Error err = parseNameOn(*this, &stmt->Name, &stmt->Database)) return Fail(err);
  if (parseOptionalToken(Token::RESAMPLE)) {
    auto resample = parseResample();
    if (!resample) return Fail(resample.error());
    std::tie(stmt->ResampleEvery, stmt->ResampleFor) = *resample;
  }
  // SELECT is consumed here, so parseSelectStatement starts after the keyword. Its argument makes
  // INTO obligatory.
  if (Error err = parseTokens({Token::BEGIN, Token::SELECT})) return Fail(err);
  auto source = parseSelectStatement(targetRequirement::targetRequired);
  if (!source) return Fail(source.error());
  stmt->Source = std::move(*source);

  // An aggregate needs the windows of a GROUP BY time interval.
  if (!stmt->Source->IsRawQuery) {
    auto interval = stmt->Source->GroupByInterval();
    if (!interval || *interval == 0) {
      // The SELECT's reader left the token after it taken back; two more
      // take-backs reach the SELECT's last token, which the error reports.
      Unscan();
      Unscan();
      std::vector<std::string> expected{"GROUP BY time(...)"};
      // time(host) makes GroupByInterval fail, and that message is listed after the first entry. A
      // query that merely lacks the interval yields 0 and gets the one entry.
      if (!interval) expected.push_back(interval.error().message());
      return Fail(unexpected(ScanIgnoreWhitespace(), std::move(expected)));
    }
  }
  if (Error err = parseTokens({Token::END})) return Fail(err);
  // This has to come last, as it weighs the RESAMPLE durations against the interval of Source and
  // needs them all set.
  if (Error err = stmt->validate()) return Fail(err);
  return stmt;
}

// Returns EVERY and FOR in nanoseconds, with 0 for one not written. The order is fixed: in "FOR 5m
// EVERY 1m" the EVERY is left unread, and the caller then fails because it is not BEGIN.
Result<std::pair<int64_t, int64_t>> Parser::parseResample() {
  int64_t every = 0;
  int64_t for_ = 0;
  if (parseOptionalToken(Token::EVERY)) {
    auto d = parseDurationLiteral(*this);
    if (!d) return Fail(d.error());
    every = *d;
  }
  if (parseOptionalToken(Token::FOR)) {
    auto d = parseDurationLiteral(*this);
    if (!d) return Fail(d.error());
    for_ = *d;
  }
  // Since 0 also marks absence, EVERY 0s without a FOR lands here, and the error names the token
  // after it, not the 0s.
  if (every == 0 && for_ == 0) return Fail(unexpected(ScanIgnoreWhitespace(), {"EVERY", "FOR"}));
  return std::pair{every, for_};
}

Result<std::shared_ptr<DropContinuousQueryStatement>> Parser::parseDropContinuousQueryStatement() {
  auto stmt = std::make_shared<DropContinuousQueryStatement>();
  if (Error err = parseNameOn(*this, &stmt->Name, &stmt->Database)) return Fail(err);
  return stmt;
}

Result<std::shared_ptr<CreateSubscriptionStatement>> Parser::parseCreateSubscriptionStatement() {
  auto stmt = std::make_shared<CreateSubscriptionStatement>();
  if (Error err = parseNameOnPolicy(*this, &stmt->Name, &stmt->Database, &stmt->RetentionPolicy)) return Fail(err);
  if (Error err = parseTokens({Token::DESTINATIONS})) return Fail(err);
  const Lexeme mode = ScanIgnoreWhitespace();
  if (mode.tok != Token::ALL && mode.tok != Token::ANY) return Fail(unexpected(mode, {"ALL", "ANY"}));
  // The mode is stored in the keyword's own spelling, so "all" in the query becomes ALL.
  stmt->Mode = String(mode.tok);
  auto dests = parseStringList();
  if (!dests) return Fail(dests.error());
  stmt->Destinations = std::move(*dests);
  return stmt;
}

Result<std::shared_ptr<DropSubscriptionStatement>> Parser::parseDropSubscriptionStatement() {
  auto stmt = std::make_shared<DropSubscriptionStatement>();
  if (Error err = parseNameOnPolicy(*this, &stmt->Name, &stmt->Database, &stmt->RetentionPolicy)) return Fail(err);
  return stmt;
}

Result<std::shared_ptr<DropShardStatement>> Parser::parseDropShardStatement() {
  auto id = ParseUInt64();
  if (!id) return Fail(id.error());
  auto stmt = std::make_shared<DropShardStatement>();
  stmt->ID = *id;
  return stmt;
}

}  // namespace vorn::vornql
