// The user and privilege statements, KILL QUERY and EXPLAIN.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vornql/parser.h"

namespace vorn::vornql {
namespace {

// The found-expected error at a place where a password stands or may have
// been written by mistake: the token is shown as [REDACTED], since it may be
// the password itself, unless the text ended there.
Error unexpectedSecret(const Lexeme& l, std::vector<std::string> expected) {
  // The end of the text cannot be a password, so it is reported plainly as EOF.
  if (l.tok == Token::EOF_) return unexpected(l, std::move(expected));
  return newParseError("[REDACTED]", std::move(expected), l.pos);
}

// A password: a string literal.
Result<std::string> parsePassword(Parser& p) {
  Lexeme l = p.ScanIgnoreWhitespace();
  // Whatever stands here instead, quoted or not, is masked in the error.
  if (l.tok != Token::STRING) return Fail(unexpectedSecret(l, {"string"}));
  return std::move(l.lit);
}

// The rest of GRANT or REVOKE after the privilege: ON db <toward> user, or
// for all privileges <toward> user (administrator rights).
template <typename OnDatabase, typename Admin>
Result<StatementPtr> parsePrivilegeChange(Parser& p, Token toward) {
  // The privilege is read first because it decides which forms may follow: READ and WRITE need ON,
  // while ALL may also go straight to the user.
  auto priv = p.parsePrivilege();
  if (!priv) return Fail(priv.error());
  const Lexeme l = p.ScanIgnoreWhitespace();
  // ALL with ON stays a change on one database: "GRANT ALL ON db TO bob" gives an OnDatabase
  // statement with AllPrivileges, and "GRANT ALL TO bob" gives an Admin one.
  if (l.tok == Token::ON) {
    auto stmt = std::make_shared<OnDatabase>();
    stmt->Privilege = *priv;
    auto db = p.ParseIdent();
    if (!db) return Fail(db.error());
    stmt->On = std::move(*db);
    if (Error err = p.parseTokens({toward})) return Fail(err);
    auto user = p.ParseIdent();
    if (!user) return Fail(user.error());
    stmt->User = std::move(*user);
    return stmt;
  }
  // The privilege test keeps "GRANT READ TO bob" from being taken as a grant of administrator
  // rights; it fails below, expecting ON.
  if (l.tok == toward && *priv == Privilege::AllPrivileges) {
    auto stmt = std::make_shared<Admin>();
    auto user = p.ParseIdent();
    if (!user) return Fail(user.error());
    stmt->User = std::move(*user);
    return stmt;
  }
  // The toward keyword is offered only after ALL, the one privilege for which it would have been
  // accepted here.
  if (*priv == Privilege::AllPrivileges) return Fail(unexpected(l, {"ON", std::string(String(toward))}));
  return Fail(unexpected(l, {"ON"}));
}

}  // namespace

// Reads a name, WITH PASSWORD and a string, then optionally WITH ALL PRIVILEGES, which sets Admin.
Result<std::shared_ptr<CreateUserStatement>> Parser::parseCreateUserStatement() {
  auto stmt = std::make_shared<CreateUserStatement>();
  auto name = ParseIdent();
  if (!name) return Fail(name.error());
  stmt->Name = std::move(*name);
  // Must be set before parseTokens, whose errors go through unexpectedHere: in "CREATE USER bob
  // 'pw'" the string stands where WITH is expected and is shown as [REDACTED]. The flag is not
  // cleared here, so it also covers a stray string that ParseQuery finds after the statement.
  redactStrings_ = true;
  if (Error err = parseTokens({Token::WITH, Token::PASSWORD})) return Fail(err);
  auto password = parsePassword(*this);
  if (!password) return Fail(password.error());
  stmt->Password = std::move(*password);
  // Once this second WITH is read, ALL PRIVILEGES must follow; without it the token is put back
  // and Admin is not touched.
  if (parseOptionalToken(Token::WITH)) {
    if (Error err = parseTokens({Token::ALL, Token::PRIVILEGES})) return Fail(err);
    stmt->Admin = true;
  }
  return stmt;
}

Result<std::shared_ptr<DropUserStatement>> Parser::parseDropUserStatement() {
  return parseNamedStatement<DropUserStatement>();
}

Result<std::shared_ptr<SetPasswordUserStatement>> Parser::parseSetPasswordUserStatement() {
  auto stmt = std::make_shared<SetPasswordUserStatement>();
  auto name = ParseIdent();
  if (!name) return Fail(name.error());
  stmt->Name = std::move(*name);
  // Covers errors raised after this method returns, such as a second string where ParseQuery
  // expects a semicolon.
  redactStrings_ = true;
  // What stands in place of "=" may be the password written without it.
  const Lexeme eq = ScanIgnoreWhitespace();
  // parseTokens would mask only quoted tokens, and a password written without quotes may stand
  // here, so the stricter unexpectedSecret is used.
  if (eq.tok != Token::EQ) return Fail(unexpectedSecret(eq, {"="}));
  auto password = parsePassword(*this);
  if (!password) return Fail(password.error());
  stmt->Password = std::move(*password);
  return stmt;
}

Result<Privilege> Parser::parsePrivilege() {
  const Lexeme l = ScanIgnoreWhitespace();
  switch (l.tok) {
    case Token::READ: return Privilege::ReadPrivilege;
    case Token::WRITE: return Privilege::WritePrivilege;
    // The result is ignored because ALL and ALL PRIVILEGES mean the same.
    case Token::ALL: parseOptionalToken(Token::PRIVILEGES); return Privilege::AllPrivileges;
    default: return Fail(unexpected(l, {"READ", "WRITE", "ALL [PRIVILEGES]"}));
  }
}

Result<StatementPtr> Parser::parseGrantStatement() {
  return parsePrivilegeChange<GrantStatement, GrantAdminStatement>(*this, Token::TO);
}

Result<StatementPtr> Parser::parseRevokeStatement() {
  return parsePrivilegeChange<RevokeStatement, RevokeAdminStatement>(*this, Token::FROM);
}

// The query id may use the full unsigned 64-bit range. ON and a host are optional, but after ON a
// host must follow.
Result<std::shared_ptr<KillQueryStatement>> Parser::parseKillQueryStatement() {
  auto id = ParseUInt64();
  if (!id) return Fail(id.error());
  auto stmt = std::make_shared<KillQueryStatement>();
  stmt->QueryID = *id;
  if (parseOptionalToken(Token::ON)) {
    auto host = ParseIdent();
    if (!host) return Fail(host.error());
    stmt->Host = std::move(*host);
  }
  return stmt;
}

Result<std::shared_ptr<ExplainStatement>> Parser::parseExplainStatement() {
  const bool analyze = parseOptionalToken(Token::ANALYZE);
  // SELECT is consumed here, so parseSelectStatement starts with what follows that keyword.
  if (Error err = parseTokens({Token::SELECT})) return Fail(err);
  auto select = parseSelectStatement(targetRequirement::targetNotRequired);
  if (!select) return Fail(select.error());
  return std::make_shared<ExplainStatement>(std::move(*select), analyze);
}

}  // namespace vorn::vornql
